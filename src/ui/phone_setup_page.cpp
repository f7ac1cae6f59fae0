/*
 * Binds a phone number through a code sent to it or through a link opened in another application.
 * Each task raises the busy state with _begin(), calls the signaling client, turns failures into
 * text for the user and finishes with _end(). Success is not announced by the confirming tasks:
 * the client's phoneBound signal, relayed as bound(), does that for every route. confirmTask()
 * depends on the number that an earlier requestCodeTask() stored.
 */
#include "ui/phone_setup_page.h"

#include "wire/phone.h"
#include "data/signaling_client.h"
#include "ui/ui_services.h"

#include <QDesktopServices>
#include <QPointer>
#include <QUrl>

namespace tarvelo {

namespace {
constexpr auto failedText = "Не получилось. Попробуйте ещё раз.";
} // namespace

// Known error codes get their own text, for example "wrong-code" gives "Код не совпал."; an
// unlisted code falls back to the message carried by the error.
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
    return texts.value(error.code, error.message);
}

// Keeps ASCII digits, plus, whitespace, parentheses and hyphens in their order, so "+7 (900) 12a"
// becomes "+7 (900) 12". It only filters characters; whether the number is complete is decided by
// normalizePhone() on request.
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
    return UiServices::of(this).signaling->verifyVia().contains(QString::fromUtf8("telegram"));
}

bool PhoneSetupModel::max() const
{
    return UiServices::of(this).signaling->verifyVia().contains(QString::fromUtf8("max"));
}

void PhoneSetupModel::componentComplete()
{
    _waitingForBinding = connect(UiServices::of(this).signaling, &SignalingClient::phoneBound, this,
                                 [this](const PhoneBinding&) { emit bound(); });
}

// Must be matched by _end() on each path where the model survives, or the screen stays busy.
void PhoneSetupModel::_begin()
{
    _busy = true;
    _error.reset();
    emit changed();
}

// An empty error means success and clears any earlier text.
void PhoneSetupModel::_end(std::optional<QString> error)
{
    _busy = false;
    _error = std::move(error);
    emit changed();
}

void PhoneSetupModel::requestCode(const QString& phoneText)
{
    requestCodeTask(phoneText);
}

QCoro::Task<void> PhoneSetupModel::requestCodeTask(QString phoneText)
{
    const auto phone = normalizePhone(phoneText);
    if (!phone) {
        _error = QString::fromUtf8("Проверьте номер: похоже, он записан не полностью.");
        emit changed();
        co_return;
    }
    QPointer<PhoneSetupModel> self(this);
    SignalingClient* signaling = UiServices::of(this).signaling;
    const QString number = *phone;
    _begin();
    std::optional<QString> error;
    bool pending = false;
    try {
        const std::optional<QString> boundNow = co_await signaling->requestPhoneCode(number);
        // A returned value means the number was bound at once; an empty one means a code is on its
        // way and must be entered.
        pending = !boundNow.has_value();
    } catch (const SignalingError& failure) {
        error = phoneErrorText(failure);
    } catch (const std::exception&) {
        error = QString::fromUtf8(failedText);
    }
    if (!self)
        co_return;
    // "phone-bound" at once: the bound event closes the screen.
    if (pending) {
        // Stored only once a code is pending, so a failed request leaves the previous number and
        // step as they were. confirmTask() sends this normalized number, not the typed text.
        _normalized = number;
        _codeSent = true;
    }
    _end(error);
}

void PhoneSetupModel::confirm(const QString& code)
{
    confirmTask(code);
}

QCoro::Task<void> PhoneSetupModel::confirmTask(QString code)
{
    if (!_normalized)
        co_return;
    QPointer<PhoneSetupModel> self(this);
    SignalingClient* signaling = UiServices::of(this).signaling;
    const QString number = *_normalized;
    const QString trimmed = code.trimmed();
    _begin();
    std::optional<QString> error;
    try {
        co_await signaling->confirmPhoneCode(number, trimmed);
    } catch (const SignalingError& failure) {
        error = phoneErrorText(failure);
    } catch (const std::exception&) {
        error = QString::fromUtf8(failedText);
    }
    if (self)
        _end(error);
}

void PhoneSetupModel::confirmVia(const QString& channel)
{
    confirmViaTask(channel);
}

// Asks the server for a link for the channel and opens it. The binding itself finishes elsewhere
// and comes back through phoneBound.
QCoro::Task<void> PhoneSetupModel::confirmViaTask(QString channel)
{
    QPointer<PhoneSetupModel> self(this);
    SignalingClient* signaling = UiServices::of(this).signaling;
    _begin();
    std::optional<QString> error;
    QString link;
    try {
        link = co_await signaling->requestPhoneLink(channel);
    } catch (const SignalingError& failure) {
        error = phoneErrorText(failure);
    } catch (const std::exception&) {
        error = QString::fromUtf8(failedText);
    }
    if (!self)
        co_return;
    _end(error);
    if (error)
        co_return;
    const QUrl url(link, QUrl::StrictMode);
    // Only web and Telegram links leave the application; anything else the server might send
    // (files, other handlers) is not opened.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("tg"))) {
        _error = QString::fromUtf8(failedText);
        emit changed();
        co_return;
    }
    // When openUrl is set it replaces the desktop handler.
    if (openUrl)
        openUrl(url);
    else
        QDesktopServices::openUrl(url); // its result is not used
    emit linkOpened(link);
}

// Returns to number entry but keeps _normalized, so sentTo() gives the old number until another
// request is accepted.
void PhoneSetupModel::changeNumber()
{
    _codeSent = false;
    _error.reset();
    emit changed();
}

} // namespace tarvelo
