/*
 * Finds the Notices singleton of the QML engine behind an object, and throws std::logic_error if
 * the engine, type or instance is missing.
 */
#include "ui/notices.h"

#include <QQmlEngine>

#include <stdexcept>

namespace tarvelo {

Notices& Notices::of(const QObject* qmlObject)
{
    QQmlEngine* engine = qmlEngine(qmlObject);
    const int typeId = qmlTypeId("Tarvelo", 1, 0, "Notices");
    Notices* notices = engine && typeId >= 0 ? engine->singletonInstance<Notices*>(typeId) : nullptr;
    if (!notices)
        throw std::logic_error("no Notices singleton for this object");
    return *notices;
}

} // namespace tarvelo
