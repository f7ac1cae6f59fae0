/*
 * Holds the current screen stack and snack bar text, and turns requests to open a screen or show a
 * message into signals that whoever draws the screens carries out.
 */
#include "ui/shell/app_shell.h"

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

} // namespace tarvelo
