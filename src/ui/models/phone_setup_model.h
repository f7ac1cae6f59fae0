// The phone setup screen's C++: the SMS code flow, the messenger links and the bound event.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace tarvelo {

class SignalingError;
struct FailureText;

// The text shown for a failed server step: the explanation of a known code, else the
// error's own message.
QString phoneErrorText(const SignalingError& error);

// Drops every character a phone field does not take: all but ASCII digits, "+", white space,
// "(", ")" and "-".
QString filterPhoneInput(const QString& text);

class PhoneSetupModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool codeSent READ codeSent NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString sentTo READ sentTo NOTIFY changed)
    Q_PROPERTY(bool telegram READ telegram CONSTANT)
    Q_PROPERTY(bool max READ max CONSTANT)

public:
    using QObject::QObject;

    bool codeSent() const { return _codeSent; }
    bool busy() const { return _busy; }
    QString error() const { return _error.value_or(QString()); }
    QString sentTo() const;
    bool telegram() const;
    bool max() const;

    void classBegin() override {}
    void componentComplete() override;

    Q_INVOKABLE void requestCode(const QString& phoneText);
    Q_INVOKABLE void confirm(const QString& code);
    Q_INVOKABLE void confirmVia(const QString& channel);
    Q_INVOKABLE void changeNumber();
    Q_INVOKABLE QString filterPhone(const QString& text) const { return filterPhoneInput(text); }

    QCoro::Task<void> requestCodeTask(QString phoneText);
    QCoro::Task<void> confirmTask(QString code);
    QCoro::Task<void> confirmViaTask(QString channel);

    // Opens a confirmation link; the desktop's URL opener unless a test replaces it.
    std::function<void(const QUrl&)> openUrl;

signals:
    void changed();
    // The server reported the number bound: the screen closes with true.
    void bound();
    void linkOpened(const QString& url);

private:
    // The common frame of every server step: busy while it runs, its error shown after.
    static FailureText _failureText();
    void _end(std::optional<QString> error);

    bool _codeSent = false;
    bool _busy = false;
    std::optional<QString> _error;
    std::optional<QString> _normalized;
    QMetaObject::Connection _waitingForBinding;
};

} // namespace tarvelo
