/*
 * Keeps the screen stack and the current snack bar text, and turns calls from elsewhere into
 * signals that whoever owns the screens acts on. It also hides the window's popups for a call and
 * reopens the dialogs among them afterwards.
 */
#include "ui/shell/app_shell.h"

#include <QQuickWindow>

#include <utility>

namespace tarvelo {

void AppShell::setStack(QQuickItem* stack)
{
    if (stack == _stack)
        return;
    _stack = stack;
    emit changed();
}

void AppShell::showMessage(const QString& text)
{
    _message = text;
    emit changed();
    // Emitted even when the text is unchanged, so repeating a message shows it again.
    emit messageRequested(text);
}

void AppShell::messageHidden()
{
    if (_message.isEmpty())
        return;
    _message.clear();
    emit changed();
}

bool AppShell::open(const QString& screen, const QVariantMap& properties)
{
    if (!_stack)
        return false;
    emit openRequested(screen, properties);
    return true;
}

void AppShell::setDialogsAside()
{
    QQuickWindow* window = _stack ? _stack->window() : nullptr;
    if (!window)
        return;
    // Popups belong to the item (or window) that declares them, wherever they are drawn.
    QList<QObject*> found = window->findChildren<QObject*>();
    found += window->contentItem()->findChildren<QObject*>();
    for (QObject* object : std::as_const(found)) {
        if (!object->inherits("QQuickPopup") || !object->property("visible").toBool())
            continue;
        // The contains check keeps a dialog listed once if both searches, or a second call, find
        // it still visible.
        if (object->inherits("QQuickDialog") && !_setAside.contains(object))
            _setAside.append(object);
        object->setProperty("visible", false);
    }
}

void AppShell::bringDialogsBack()
{
    // The list is emptied before anything reopens, so a second call does nothing.
    const auto dialogs = std::exchange(_setAside, {});
    for (const QPointer<QObject>& dialog : dialogs) {
        if (dialog)
            dialog->setProperty("visible", true);
    }
}

} // namespace tarvelo
