#include "ui/phone_setup_page.h"

#include "data/phone.h"
#include "data/signaling_client.h"
#include "ui/ui_services.h"

#include <QDesktopServices>
#include <QPointer>
#include <QUrl>

namespace tarvelo {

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

QCoro::Task<bool> PhoneSetupModel::_step(std::function<QCoro::Task<void>()> step)
{
    QPointer<PhoneSetupModel> self(this);
    _busy = true;
    _error.reset();
    emit changed();
    bool ok = false;
    std::optional<QString> error;
    try {
        co_await step();
        ok = true;
    } catch (const SignalingError& failure) {
        error = phoneErrorText(failure);
    } catch (const std::exception&) {
        error = QString::fromUtf8("Не получилось. Попробуйте ещё раз.");
    }
    if (!self)
        co_return false;
    _busy = false;
    _error = error;
    emit changed();
    co_return ok;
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
    auto pending = std::make_shared<bool>(false);
    const QString number = *phone;
    const bool ok = co_await _step([signaling, number, pending]() -> QCoro::Task<void> {
        const std::optional<QString> boundNow = co_await signaling->requestPhoneCode(number);
        *pending = !boundNow.has_value();
    });
    // "phone-bound" at once: the bound event closes the screen.
    if (!self || !ok || !*pending)
        co_return;
    _normalized = number;
    _codeSent = true;
    emit changed();
}

void PhoneSetupModel::confirm(const QString& code)
{
    confirmTask(code);
}

QCoro::Task<void> PhoneSetupModel::confirmTask(QString code)
{
    if (!_normalized)
        co_return;
    SignalingClient* signaling = UiServices::of(this).signaling;
    const QString number = *_normalized;
    const QString trimmed = code.trimmed();
    co_await _step([signaling, number, trimmed]() -> QCoro::Task<void> {
        co_await signaling->confirmPhoneCode(number, trimmed);
    });
}

void PhoneSetupModel::confirmVia(const QString& channel)
{
    confirmViaTask(channel);
}

QCoro::Task<void> PhoneSetupModel::confirmViaTask(QString channel)
{
    QPointer<PhoneSetupModel> self(this);
    SignalingClient* signaling = UiServices::of(this).signaling;
    auto link = std::make_shared<QString>();
    const bool ok = co_await _step([signaling, channel, link]() -> QCoro::Task<void> {
        *link = co_await signaling->requestPhoneLink(channel);
    });
    if (!self || !ok)
        co_return;
    const QUrl url(*link, QUrl::StrictMode);
    // Only web and Telegram links leave the application; anything else the server might send
    // (files, other handlers) is not opened.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("tg"))) {
        _error = QString::fromUtf8("Не получилось. Попробуйте ещё раз.");
        emit changed();
        co_return;
    }
    if (openUrl)
        openUrl(url);
    else
        QDesktopServices::openUrl(url); // its result is not used
    emit linkOpened(*link);
}

void PhoneSetupModel::changeNumber()
{
    _codeSent = false;
    _error.reset();
    emit changed();
}

} // namespace tarvelo
