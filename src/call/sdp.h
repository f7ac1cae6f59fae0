#pragma once
// placeholder until the engine's sdp module lands
#include <QRegularExpression>
#include <QString>
#include <QStringList>
namespace tarvelo {
using DtlsFingerprints = QStringList;
inline DtlsFingerprints dtlsFingerprints(const QString& sdp) {
    QStringList out;
    for (QString line : sdp.split(QRegularExpression(QStringLiteral("\r?\n")))) {
        line = line.trimmed();
        if (line.size() <= 14 || !line.toLower().startsWith(QLatin1String("a=fingerprint:"))) continue;
        const QString value = line.mid(14).trimmed().toLower();
        if (!value.isEmpty() && !out.contains(value)) out << value;
    }
    return out;
}
inline bool sameDtlsPeer(const DtlsFingerprints& known, const QString& sdp) {
    const auto now = dtlsFingerprints(sdp);
    if (known.isEmpty() || now.isEmpty()) return false;
    for (const auto& f : now) if (!known.contains(f)) return false;
    return true;
}
}
