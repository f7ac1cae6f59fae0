/*
 * Drives phone confirmation: a code is requested for a number and then confirmed, or a link for a
 * chosen channel is opened outside the application. Each action is a detached task that clears the
 * old error, awaits the signaling request through screenTask and ends by storing the error and
 * emitting changed. Confirming a code needs the number kept by an earlier request, while the link
 * needs none. Success of the binding is announced by bound(), which comes from the signaling
 * client's phoneBound and not from these tasks.
 */
#include "ui/models/phone_setup_model.h"
#include "async/detach.h"

#include "wire/phone.h"
#include "data/signaling_client.h"
#include "ui/models/screen_task.h"
#include "ui/shell/ui_root.h"

#include <QDesktopServices>
#include <QPointer>
#include <QUrl>

namespace tarvelo {

namespace {
constexpr auto failedText = "Не получилось. Попробуйте ещё раз.";
} // namespace

QString phoneErrorText(const SignalingError& error)
{
    static const QHash<QString, QString> texts{
        {QString::fromUtf8("bad-phone"), QString::fromUtf8("Такого номера не бывает — проверьте, что он записан целиком.")},
        {QString::fromUtf8("sms-too-often"), QString::fromUtf8("Код на этот номер уже отправляли. Подождите немного.")},
        {QString::fromUtf8("sms-quota"), QString::fromUtf8("На сегодня попытки закончились. Попробуйте завтра.")},
        {QString::fromUtf8("sms-failed"), QString::fromUtf8("SMS не ушло. Проверьте номер или попробуйте позже.")},
        {QString::fromUtf8("wrong-code"), QString::fromUtf8("Код не совпал.")},
        {QString::fromUtf8("code-expired"), QString::fromUtf8("Код устарел — запросите новый.")},
        {QString::fromUtf8("channel-unavailable"), QString::fromUtf8("Этот способ пока не настроен на сервере.")},
        {QString::fromUtf8("offline"), QString::fromUtf8("Нет связи с сервером.")},
        {QString::fromUtf8("timeout"), QString::fromUtf8("Сервер не ответил. Попробуйте ещё раз.")},
    };
    // A code missing from the table shows the error's own message.
    return texts.value(error.code, error.message);
}

// Compares with the ASCII digits only, so digits of other scripts are dropped along with letters:
// "+7 (9a0)" becomes "+7 (90)".
QString filterPhoneInput(const QString& text)
{
    QString kept;
    kept.reserve(text.size());
    for (const QChar c : text)
        if ((c >= u'0' && c <= u'9') || c == u'+' || c.isSpace() || c == u'(' || c == u')' || c == u'-')
            kept += c;
    return kept;
}

QString PhoneSetupModel::sentTo() const
{
    return _normalized ? prettyPhone(*_normalized) : QString();
}

bool PhoneSetupModel::telegram() const
{
    return UiRoot::of(this).client.signaling->verifyVia().contains(QString::fromUtf8("telegram"));
}

bool PhoneSetupModel::max() const
{
    return UiRoot::of(this).client.signaling->verifyVia().contains(QString::fromUtf8("max"));
}

void PhoneSetupModel::componentComplete()
{
    // Connected here because UiRoot::of() needs an object that an engine has created.
    _waitingForBinding = connect(UiRoot::of(this).client.signaling.get(), &SignalingClient::phoneBound, this,
                                 [this](const PhoneBinding&) { emit bound(); });
}

FailureText PhoneSetupModel::_failureText()
{
    return FailureText{QString::fromUtf8(failedText), phoneErrorText};
}

// Called without an error too: that clears the old one, and the signal also announces the state
// the task set just before.
void PhoneSetupModel::_end(std::optional<QString> error)
{
    _error = std::move(error);
    emit changed();
}

void PhoneSetupModel::requestCode(const QString& phoneText)
{
    detach(requestCodeTask(phoneText));
}

// Takes the text by value because the coroutine can outlive the caller's string once it suspends.
QCoro::Task<void> PhoneSetupModel::requestCodeTask(QString phoneText)
{
    const auto phone = normalizePhone(phoneText);
    if (!phone) {
        _error = QString::fromUtf8("Проверьте номер: похоже, он записан не полностью.");
        emit changed();
        co_return;
    }
    SignalingClient* signaling = UiRoot::of(this).client.signaling.get();
    const QString number = *phone;
    _error.reset();
    QCoro::Task<ScreenOutcome<std::optional<QString>>> running =
        screenTask(this, _busy, &PhoneSetupModel::changed, signaling->requestPhoneCode(number), _failureText());
    const ScreenOutcome<std::optional<QString>> sent = co_await std::move(running);
    // The model may be destroyed during the wait; from here on no member may be touched in that
    // case.
    if (sent.modelGone)
        co_return;
    // "phone-bound" at once: the bound event closes the screen.
    if (sent.value && !sent.value->has_value()) {
        // The outcome is an optional inside an optional: the outer one is empty when the request
        // gave no value, the inner one when a code is still to be entered. The number is kept only
        // now, so a failed request leaves the earlier one in place.
        _normalized = number;
        _codeSent = true;
    }
    _end(sent.error);
}

void PhoneSetupModel::confirm(const QString& code)
{
    detach(confirmTask(code));
}

QCoro::Task<void> PhoneSetupModel::confirmTask(QString code)
{
    // Until a code has been sent there is no number to confirm it against.
    if (!_normalized)
        co_return;
    SignalingClient* signaling = UiRoot::of(this).client.signaling.get();
    const QString number = *_normalized;
    const QString trimmed = code.trimmed();
    _error.reset();
    QCoro::Task<ScreenOutcome<QString>> running =
        screenTask(this, _busy, &PhoneSetupModel::changed, signaling->confirmPhoneCode(number, trimmed), _failureText());
    const ScreenOutcome<QString> confirmed = co_await std::move(running);
    if (!confirmed.modelGone)
        _end(confirmed.error);
}

void PhoneSetupModel::confirmVia(const QString& channel)
{
    detach(confirmViaTask(channel));
}

QCoro::Task<void> PhoneSetupModel::confirmViaTask(QString channel)
{
    SignalingClient* signaling = UiRoot::of(this).client.signaling.get();
    _error.reset();
    QCoro::Task<ScreenOutcome<QString>> running =
        screenTask(this, _busy, &PhoneSetupModel::changed, signaling->requestPhoneLink(channel), _failureText());
    const ScreenOutcome<QString> asked = co_await std::move(running);
    if (asked.modelGone)
        co_return;
    // Ends the request first, so a failure is shown and a success clears the error before the link
    // is examined.
    _end(asked.error);
    if (asked.error)
        co_return;
    const QString link = *asked.value;
    // Strict mode makes a malformed link invalid instead of having Qt correct it.
    const QUrl url(link, QUrl::StrictMode);
    // Only web and Telegram links leave the application; anything else the server might send
    // (files, other handlers) is not opened.
    const QString scheme = url.scheme().toLower();
    // A plain http link is refused as well and ends in the general failure text, without
    // linkOpened().
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("tg"))) {
        _error = QString::fromUtf8(failedText);
        emit changed();
        co_return;
    }
    if (openUrl)
        openUrl(url);
    else
        QDesktopServices::openUrl(url); // its result is not used
    emit linkOpened(link);
}

void PhoneSetupModel::changeNumber()
{
    // Only the step goes back; _normalized keeps the former number until another code is sent.
    _codeSent = false;
    _error.reset();
    emit changed();
}

} // namespace tarvelo
