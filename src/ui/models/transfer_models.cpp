/*
 * Moves an identity between two devices: IdentityTransfer does the exchange, while the models and
 * one dialog keep its steps in order. On the old device a request opens a dialog, and consent
 * sends a grant made with a fresh code; an identity can also be sent straight to a given target.
 * On the new device one model asks by phone number, waits for the grant and unlocks it with the
 * typed code. The other offers a token, opens the package that arrives and adopts it once
 * accepted. Both receivers listen for envelopes of kind transfer.
 */
#include "ui/models/transfer_models.h"
#include "async/detach.h"

#include "wire/phone.h"
#include "ui/shell/notices.h"
#include "ui/models/screen_task.h"
#include "ui/shell/ui_root.h"

#include "async/next_emission.h"
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

namespace tarvelo {

namespace {

// The identity the old device granted, unlocked with the code and taken over.
QCoro::Task<void> unlockAndAdopt(IdentityTransfer& transfer, TransferGrant grant, QString code)
{
    // Both steps form one task, so screenTask reports them as one. A throw from unlocking ends it
    // before anything is adopted.
    QCoro::Task<IncomingIdentity> unlocking = transfer.unlock(std::move(grant), std::move(code));
    IncomingIdentity incoming = co_await std::move(unlocking);
    QCoro::Task<void> adopting = transfer.adopt(std::move(incoming));
    co_await std::move(adopting);
}

} // namespace

QCoro::Task<void> showDeviceRequest(QQuickWindow* window, IdentityTransfer& transfer, TransferRequest request)
{
    QQmlEngine* engine = window ? qmlEngine(window) : nullptr;
    if (!engine && window)
        engine = qmlEngine(window->contentItem()->childItems().value(0));
    if (!engine)
        throw std::logic_error("showDeviceRequest needs a window of a QML engine");
    const QString code = IdentityTransfer::newCode();
    // The coroutine owns the decision; the dialog gets only a pointer to it and answers through
    // it.
    auto decision = std::make_unique<DeviceRequestDecision>(code, request.fingerprint());
    QQmlComponent component(engine, QUrl(QString::fromUtf8("qrc:/qt/qml/Tarvelo/screens/DeviceRequestDialog.qml")));
    QPointer<QObject> dialog = component.createWithInitialProperties(
        {{QString::fromUtf8("parent"), QVariant::fromValue<QObject*>(window->contentItem())},
         {QString::fromUtf8("decision"), QVariant::fromValue<QObject*>(decision.get())}});
    if (!dialog)
        throw std::logic_error(component.errorString().toStdString());
    // C++ ownership keeps the QML garbage collector from deleting the dialog during the wait; the
    // parent deletes it if the window goes first.
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    dialog->setParent(window->contentItem());
    QMetaObject::invokeMethod(dialog, "open");
    // An answer given while opening has already emitted its signal, and waiting for it now would
    // not end.
    if (!decision->consent)
        co_await nextEmission(decision.get(), &DeviceRequestDecision::decided);
    const bool consent = decision->consent.value_or(false);
    // Looked up while the dialog still exists, since it is scheduled for deletion on the next
    // line.
    QPointer<Notices> notices = &Notices::of(dialog);
    dialog->deleteLater();
    if (!consent)
        co_return;
    // The grant uses the very code the dialog was given, which the user must type on the new
    // device.
    const Delivery delivery = co_await transfer.grant(std::move(request), code);
    if (!notices)
        co_return;
    if (delivery == Delivery::unreachable)
        notices->show(QString::fromUtf8("Новое устройство не на связи"));
    else
        notices->show(QString::fromUtf8("Отправлено. Введите код на новом устройстве."));
}

void SendIdentityModel::send(const QVariantMap& target)
{
    // Only the address is required; an absent boxAddress or token is passed on as an empty string.
    if (target.value(QString::fromUtf8("address")).toString().isEmpty())
        return;
    sendTask(TransferTarget{target.value(QString::fromUtf8("address")).toString(),
                            target.value(QString::fromUtf8("boxAddress")).toString(),
                            target.value(QString::fromUtf8("token")).toString()});
}

QCoro::Task<void> SendIdentityModel::sendTask(TransferTarget target)
{
    QPointer<SendIdentityModel> self(this);
    IdentityTransfer& transfer = *UiRoot::of(this).client.transfer;
    Delivery delivery;
    try {
        delivery = co_await transfer.send(std::move(target));
    } catch (const std::exception&) {
        // A failure while sealing or sending ends the flow without a notice.
        co_return;
    }
    if (self)
        emit self->sent(delivery == Delivery::online);
}

ReceiveIdentityModel::ReceiveIdentityModel(QObject* parent) : QObject(parent) {}

QString ReceiveIdentityModel::step() const
{
    switch (_step) {
    case Step::phone:
        return QString::fromUtf8("phone");
    case Step::waiting:
        return QString::fromUtf8("waiting");
    case Step::code:
        break;
    }
    return QString::fromUtf8("code");
}

void ReceiveIdentityModel::_listen()
{
    if (_waiting)
        return;
    SignalingClient* signaling = UiRoot::of(this).client.signaling.get();
    _waiting = connect(signaling, &SignalingClient::envelopeReceived, this, [this](const IncomingEnvelope& envelope) {
        if (envelope.kind == QLatin1String("transfer") && !_grant)
            detach(onEnvelope(envelope));
    });
}

QCoro::Task<void> ReceiveIdentityModel::onEnvelope(IncomingEnvelope envelope)
{
    QPointer<ReceiveIdentityModel> self(this);
    TransferMessage message;
    try {
        message = co_await UiRoot::of(this).client.transfer->read(std::move(envelope));
    } catch (const std::exception&) {
        // An envelope without an ephemeral key: dropped without a message.
        co_return;
    }
    // Tested again because two envelopes may be read at once: both passed the listener while no
    // grant was held, and the first to finish wins.
    if (!self || _grant || !std::holds_alternative<TransferGrant>(message))
        co_return;
    _grant = std::get<TransferGrant>(std::move(message));
    // Set from whichever step the screen is in, so a grant that arrives after back() still leads
    // to the code.
    _step = Step::code;
    _error.reset();
    emit changed();
}

void ReceiveIdentityModel::requestConfirmation(const QString& phoneText)
{
    detach(requestTask(phoneText));
}

QCoro::Task<void> ReceiveIdentityModel::requestTask(QString phoneText)
{
    const auto phone = normalizePhone(phoneText);
    if (!phone) {
        _error = QString::fromUtf8("Проверьте номер: похоже, он записан не полностью.");
        emit changed();
        co_return;
    }
    IdentityTransfer& transfer = *UiRoot::of(this).client.transfer;
    _error.reset();
    // No text is given for refusals, so a refusal by the server shows the same text as a lost
    // connection.
    QCoro::Task<ScreenOutcome<RequestOutcome>> running =
        screenTask(this, _busy, &ReceiveIdentityModel::changed, transfer.requestByPhone(*phone),
                   FailureText{QString::fromUtf8("Не получилось спросить сервер. Проверьте связь.")});
    const ScreenOutcome<RequestOutcome> asked = co_await std::move(running);
    if (asked.modelGone)
        co_return;
    if (!asked.value) {
        _error = asked.error;
    } else {
        // Only sent moves the step; the other outcomes leave it as it is and just set the error.
        switch (*asked.value) {
        case RequestOutcome::sent:
            // A grant may already have moved the screen on to the code.
            if (_step != Step::code)
                _step = Step::waiting;
            break;
        case RequestOutcome::notRegistered:
            _error = QString::fromUtf8("По этому номеру никто не зарегистрирован. Проверьте номер или перенесите личность по QR-коду.");
            break;
        case RequestOutcome::alreadyThisDevice:
            _error = QString::fromUtf8("Это номер самого этого устройства — переносить нечего.");
            break;
        case RequestOutcome::unreachable:
            _error = QString::fromUtf8("Прежнее устройство не отозвалось. Откройте на нём приложение и попробуйте снова.");
            break;
        }
    }
    emit changed();
}

void ReceiveIdentityModel::back()
{
    // The code step has no way back. Leaving the waiting step does not disconnect the listener
    // either.
    if (_step != Step::waiting)
        return;
    _step = Step::phone;
    emit changed();
}

void ReceiveIdentityModel::enter(const QString& code)
{
    detach(enterTask(code));
}

QCoro::Task<void> ReceiveIdentityModel::enterTask(QString code)
{
    // Needs a grant and no task under way. _busy also stays set after a success, so a second code
    // is then ignored.
    if (!_grant || _busy)
        co_return;
    IdentityTransfer& transfer = *UiRoot::of(this).client.transfer;
    // A copy goes to the task, so the stored grant survives a wrong code and the user can try
    // again.
    const TransferGrant grant = *_grant;
    _error.reset();
    QCoro::Task<ScreenOutcome<void>> running =
        screenTask(this, _busy, &ReceiveIdentityModel::changed, unlockAndAdopt(transfer, grant, std::move(code)),
                   FailureText{QString::fromUtf8("Код не подошёл. Посмотрите его ещё раз на прежнем устройстве.")});
    const ScreenOutcome<void> entered = co_await std::move(running);
    if (entered.modelGone)
        co_return;
    if (entered.value) {
        // Stays busy: the new identity takes effect after a restart.
        _busy = true;
        emit adopted();
        co_return;
    }
    _error = entered.error;
    emit changed();
}

// One token per model: offer() builds the offer from it and onEnvelope() opens the package with
// it, so both must see the same value.
ReceiveByQrModel::ReceiveByQrModel(QObject* parent) : QObject(parent), _token(IdentityTransfer::newToken()) {}

QString ReceiveByQrModel::offer() const
{
    return UiRoot::of(this).client.transfer->offer(_token);
}

void ReceiveByQrModel::_listen()
{
    if (_waiting)
        return;
    SignalingClient* signaling = UiRoot::of(this).client.signaling.get();
    _waiting = connect(signaling, &SignalingClient::envelopeReceived, this, [this](const IncomingEnvelope& envelope) {
        // Packages that arrive while one is handled are ignored, not queued.
        if (envelope.kind == QLatin1String("transfer") && !_busy)
            detach(onEnvelope(envelope));
    });
}

QCoro::Task<void> ReceiveByQrModel::onEnvelope(IncomingEnvelope envelope)
{
    QPointer<ReceiveByQrModel> self(this);
    IdentityTransfer& transfer = *UiRoot::of(this).client.transfer;
    // Set before the first wait, so the listener ignores other packages from here until refuse()
    // or _fail() clears it.
    _busy = true;
    emit changed();
    std::optional<IncomingIdentity> incoming;
    try {
        incoming = co_await transfer.open(std::move(envelope), _token);
    } catch (const std::exception&) {
    }
    if (!self)
        co_return;
    if (!incoming) {
        _fail();
        co_return;
    }
    _incoming = std::move(incoming);
    // The package is only held until the user answers: accept() adopts it, refuse() drops it.
    emit arrived(QString::fromStdString(_incoming->identity.humanFingerprint()));
}

void ReceiveByQrModel::refuse()
{
    _incoming.reset();
    _busy = false;
    emit changed();
}

void ReceiveByQrModel::accept()
{
    detach(acceptTask());
}

QCoro::Task<void> ReceiveByQrModel::acceptTask()
{
    if (!_incoming)
        co_return;
    QPointer<ReceiveByQrModel> self(this);
    IdentityTransfer& transfer = *UiRoot::of(this).client.transfer;
    IncomingIdentity incoming = std::move(*_incoming);
    // Emptied before the wait, so a second accept() during it finds nothing and returns.
    _incoming.reset();
    try {
        co_await transfer.adopt(std::move(incoming));
    } catch (const std::exception&) {
        if (self)
            _fail();
        co_return;
    }
    // _busy stays set after success, so the listener takes no further package.
    if (self)
        emit adopted();
}

void ReceiveByQrModel::_fail()
{
    _busy = false;
    _error = QString::fromUtf8("Посылка не принята: она не от того устройства, которому вы показали код.");
    emit changed();
}

} // namespace tarvelo
