/*
 * Converts between hex text, bytes and JSON text, so the core tests can write values readably and
 * get legible output when a comparison fails.
 */
#pragma once

#include "core/codec.h"
#include "core/json.h"

#include <QByteArray>
#include <QString>

inline tarvelo::Bytes fromHex(const char* hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    return {raw.begin(), raw.end()};
}

inline QString toHex(tarvelo::ByteView bytes)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())).toHex());
}

inline QString dumped(const tarvelo::Json& json)
{
    return QString::fromStdString(json.dump());
}
