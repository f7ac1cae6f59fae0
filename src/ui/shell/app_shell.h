// The application's screen stack and snack bar, for code that has no screen of its own. The
// shell installs its stack and its snack bar here when it is created.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>

namespace tarvelo {

class AppShell : public QObject {
    Q_OBJECT
    // The screen stack (a StackView), set by the shell; null until a screen exists.
    Q_PROPERTY(QQuickItem* stack READ stack WRITE setStack NOTIFY changed)
    // The text of the snack bar shown at the moment ("" when none).
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    explicit AppShell(QObject* parent = nullptr) : QObject(parent) {}

    QQuickItem* stack() const { return _stack; }
    void setStack(QQuickItem* stack);
    bool hasScreen() const { return _stack != nullptr; }
    QString message() const { return _message; }

    // Hides the snack bar shown at the moment, if any, and shows a floating one with the text.
    Q_INVOKABLE void showMessage(const QString& text);
    // The snack bar went away (timed out or dismissed).
    Q_INVOKABLE void messageHidden();
    // Pushes a screen of the Tarvelo module ("CallLogPage", …) onto the stack, with properties.
    // False when there is no stack yet.
    Q_INVOKABLE bool open(const QString& screen, const QVariantMap& properties = {});
    // A call may be near: the user has a call button under the pointer or the keyboard, or a
    // screen that places calls open. Whoever composes the window readies the call engine then
    // (the first call would otherwise wait for it).
    Q_INVOKABLE void expectCall() { emit callExpected(); }
    // A call comes in front of everything: every open popup of the window goes away, and the
    // dialogs among them (not menus or tooltips) are remembered as they were.
    Q_INVOKABLE void setDialogsAside();
    // The call has gone: the dialogs set aside open again where they still exist.
    Q_INVOKABLE void bringDialogsBack();

signals:
    void changed();
    // Asks the shell to show a snack bar (the previous one is replaced).
    void messageRequested(const QString& text);
    void openRequested(const QString& screen, const QVariantMap& properties);
    void callExpected();

private:
    QPointer<QQuickItem> _stack;
    QString _message;
    QList<QPointer<QObject>> _setAside;
};

} // namespace tarvelo
