/*
 * Finds the notice object belonging to a QML object's engine, and passes each notice to listeners
 * and to the application shell.
 */
#include "ui/shell/notices.h"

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

void Notices::_emit(const QString& text, bool error, int durationMs)
{
    // Stored before the signal, which is also the change signal of the last property.
    _last = text;
    emit shown(text, error, durationMs);
    QQmlEngine* engine = qmlEngine(this);
    const int shellType = qmlTypeId("Tarvelo", 1, 0, "AppShell");
    // Without an engine or a registered shell, the signal is all there is.
    if (!engine || shellType < 0)
        return;
    if (QObject* shell = engine->singletonInstance<QObject*>(shellType))
        QMetaObject::invokeMethod(shell, "showMessage", Q_ARG(QString, text));
}

} // namespace tarvelo
