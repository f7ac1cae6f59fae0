// Moving the identity between two profiles or devices without the UI.
#include "session.h"

#include "core/errors.h"
#include "wire/phone.h"
#include "data/transfer.h"

#include "async/next_emission.h"

#include <deque>

namespace tarvelo::cli {

namespace {

// Collects "transfer" envelopes from the moment it exists, so none is missed while we wait.
class TransferInbox : public QObject {
    Q_OBJECT

public:
    // The connection uses this object as its context, so Qt drops it when the inbox is destroyed
    // and the lambda cannot run with a dangling pointer. Envelopes that came before construction
    // are not seen, so each command builds the inbox before doing anything that could bring an
    // answer.
    explicit TransferInbox(SignalingClient& client)
    {
        connect(&client, &SignalingClient::envelopeReceived, this, [this](const IncomingEnvelope& envelope) {
            if (envelope.kind == QLatin1String("transfer")) {
                // Queued before the signal goes out, so a waiter resumed by arrived() finds the
                // envelope already there.
                _queue.push_back(envelope);
                emit arrived();
            }
        });
    }

    // Hands out envelopes in order of arrival, one per call. If two arrive while the caller is
    // busy with an earlier one, the next two calls return them without waiting.
    QCoro::Task<IncomingEnvelope> next()
    {
        // Checked again after each wake-up, so front() is not reached with an empty queue.
        while (_queue.empty())
            co_await nextEmission(this, &TransferInbox::arrived);
        // Copied, because pop_front() destroys the element that front() refers to.
        IncomingEnvelope envelope = _queue.front();
        _queue.pop_front();
        co_return envelope;
    }

signals:
    void arrived();

private:
    std::deque<IncomingEnvelope> _queue;
};

QString deliveryText(Delivery delivery)
{
    switch (delivery) {
    case Delivery::online:
        return QStringLiteral("доставлено");
    case Delivery::pushed:
        return QStringLiteral("устройство разбужено push-уведомлением");
    case Delivery::timeout:
        return QStringLiteral("сервер не подтвердил доставку");
    case Delivery::unreachable:
        return QStringLiteral("устройство недоступно");
    }
    // Reached only by a value outside the four enumerators. With no default case above, compilers
    // can warn when a new enumerator is left out.
    return {};
}

// Last step of both receiving ways: 0 means the identity was adopted, 1 that the user declined.
// The parameters are references, so the caller's objects must outlive the task; both callers await
// it at once.
QCoro::Task<int> adoptIfConfirmed(Session& session, IdentityTransfer& transfer, const IncomingIdentity& incoming,
                                  const QStringList& arguments)
{
    out() << "Получена личность с отпечатком " << QString::fromStdString(incoming.identity.humanFingerprint())
          << (incoming.displayName.isEmpty() ? QString() : QStringLiteral(" («%1»)").arg(incoming.displayName)) << '\n';
    // Asked after the fingerprint is printed, so the output shows which identity came in even when
    // "--yes" answers the question.
    if (!co_await confirm(arguments, QStringLiteral("Заменить личность этого профиля?"))) {
        out() << "Отменено\n";
        co_return 1;
    }
    QCoro::Task<void> adopting = transfer.adopt(incoming);
    // An exception from adopt() leaves the coroutine here, so the success message below is printed
    // only after adopt() has finished.
    co_await std::move(adopting);
    out() << "Личность сохранена. Она вступит в силу при следующем запуске.\n";
    co_return 0;
    Q_UNUSED(session);
}

} // namespace

// New device, QR way: show the offer and wait for the package.
QCoro::Task<int> transferReceive(const CommandContext& context)
{
    auto session = co_await Session::open(context.profile);
    // Must come before client->transfer is dereferenced on the next line; the other transfer
    // commands keep the same order.
    session->client->createTransfer();
    IdentityTransfer& transfer = *session->client->transfer;
    // Exists before the offer is printed, so a package sent right after the scan is queued.
    // Declared after the session, it is also destroyed before it.
    TransferInbox inbox(*session->client->signaling);
    // The same token goes into the offer and into open() below, which ties an incoming package to
    // this run's offer.
    const QString token = IdentityTransfer::newToken();
    out() << "Передайте старому устройству этот текст (или QR-код с ним):\n" << transfer.offer(token) << '\n';
    // The stream is buffered and the wait below has no time limit; without the flush the user
    // might not see the offer.
    out().flush();
    std::optional<IncomingIdentity> incoming;
    // A package that fails with one of the two caught errors is reported and the wait goes on, so
    // a stray one does not end the command. Other exceptions do end it.
    while (!incoming) {
        const IncomingEnvelope envelope = co_await inbox.next();
        try {
            incoming = co_await transfer.open(envelope, token);
        } catch (const FormatError& error) {
            err() << "Посылка отклонена: " << error.what() << '\n';
        } catch (const AuthenticationError&) {
            err() << "Посылка не открылась этим устройством\n";
        }
    }
    const int code = co_await adoptIfConfirmed(*session, transfer, *incoming, context.arguments);
    co_return code;
}

// Old device, QR way: send the identity to the device whose offer was scanned.
QCoro::Task<int> transferSend(const CommandContext& context)
{
    // Exit codes in these commands: 2 for a missing or unusable argument, 1 for a refusal or
    // failure, 0 for success.
    if (context.arguments.isEmpty()) {
        err() << "Укажите текст предложения: tarvelo-cli transfer-send 'tarvelo://transfer?…' [--yes]\n";
        co_return 2;
    }
    // The offer has to be the first argument, with "--yes" after it. It is parsed before the
    // session opens, so a bad offer fails without a connection.
    const auto target = IdentityTransfer::parseOffer(context.arguments.first());
    if (!target) {
        err() << "Это не предложение переноса Tarvelo\n";
        co_return 1;
    }
    auto session = co_await Session::open(context.profile);
    session->client->createTransfer();
    IdentityTransfer& transfer = *session->client->transfer;
    out() << "Новое устройство: " << target->fingerprint() << '\n';
    if (!co_await confirm(context.arguments, QStringLiteral("Отправить ему вашу личность?"))) {
        out() << "Отменено\n";
        co_return 1;
    }
    const Delivery delivery = co_await transfer.send(*target);
    out() << "Посылка: " << deliveryText(delivery) << '\n';
    out().flush();
    // A device woken by push counts as success, like one that is online. An unconfirmed delivery
    // (timeout) returns 1, as an unreachable device does.
    co_return delivery == Delivery::online || delivery == Delivery::pushed ? 0 : 1;
}

// New device, phone way: ask the owner of the number, then unlock the grant with its code.
QCoro::Task<int> transferRequest(const CommandContext& context)
{
    // value(0) gives an empty string when there is no argument, so a missing number and a
    // malformed one are both left to normalizePhone().
    const auto phone = normalizePhone(context.arguments.value(0));
    if (!phone) {
        err() << "Укажите номер телефона старого устройства: tarvelo-cli transfer-request +79131234567\n";
        co_return 2;
    }
    auto session = co_await Session::open(context.profile);
    session->client->createTransfer();
    IdentityTransfer& transfer = *session->client->transfer;
    // Listening starts before the request is sent, so even an immediate grant is caught.
    TransferInbox inbox(*session->client->signaling);
    switch (co_await transfer.requestByPhone(*phone)) {
    case RequestOutcome::notRegistered:
        err() << "Этот номер не привязан ни к одной личности\n";
        co_return 1;
    case RequestOutcome::alreadyThisDevice:
        err() << "Этот номер привязан к этому же устройству\n";
        co_return 1;
    case RequestOutcome::unreachable:
        err() << "Старое устройство недоступно\n";
        co_return 1;
    case RequestOutcome::sent:
        break;
    }
    out() << "Запрос отправлен. Разрешите вход на старом устройстве и введите показанный там код.\n";
    out().flush();
    std::optional<TransferGrant> grant;
    // Messages of other types are dropped. The grant is copied out because the message lives only
    // for one pass of the loop.
    while (!grant) {
        const auto message = co_await transfer.read(co_await inbox.next());
        if (const auto* g = std::get_if<TransferGrant>(&message))
            grant = *g;
    }
    // Five tries in all, and "--code" supplies only the first. With a wrong "--code 123456", try 0
    // uses it and tries 1 to 4 ask on the terminal; without the option all five ask.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::optional<QString> code = optionValue(context.arguments, QStringLiteral("--code"));
        if (!code || attempt > 0) {
            out() << "Код: ";
            code = co_await readLine();
            if (!code)
                co_return 1;
        }
        // Stays empty after a wrong code, which leads to the next try. A FormatError is treated as
        // final and ends the command instead.
        std::optional<IncomingIdentity> incoming;
        bool refused = false;
        try {
            incoming = co_await transfer.unlock(*grant, *code);
        } catch (const AuthenticationError&) {
            err() << "Код не подошёл\n";
        } catch (const FormatError& error) {
            err() << "Разрешение отклонено: " << error.what() << '\n';
            refused = true;
        }
        if (refused)
            co_return 1;
        if (incoming) {
            const int result = co_await adoptIfConfirmed(*session, transfer, *incoming, context.arguments);
            co_return result;
        }
    }
    co_return 1;
}

// Old device, phone way: wait for a request, show the code, grant.
QCoro::Task<int> transferGrant(const CommandContext& context)
{
    auto session = co_await Session::open(context.profile);
    session->client->createTransfer();
    IdentityTransfer& transfer = *session->client->transfer;
    TransferInbox inbox(*session->client->signaling);
    out() << "Ждём запрос от нового устройства…\n";
    out().flush();
    while (true) {
        const auto message = co_await transfer.read(co_await inbox.next());
        // Points into message, which therefore has to stay alive until grant() below has finished.
        // It is null for other message types, and those are skipped.
        const auto* request = std::get_if<TransferRequest>(&message);
        if (!request)
            continue;
        // Made anew for each request but printed only after the user agrees; a refusal ends the
        // command without showing it.
        const QString code = IdentityTransfer::newCode();
        out() << "Устройство " << request->fingerprint() << " просит вашу личность.\n";
        if (!co_await confirm(context.arguments, QStringLiteral("Впустить его?"))) {
            out() << "Отказано\n";
            co_return 1;
        }
        out() << "Код для нового устройства: " << code << '\n';
        // The code should be on the screen before the grant goes out, since the new device asks
        // for it as soon as the grant arrives.
        out().flush();
        const Delivery delivery = co_await transfer.grant(*request, code);
        out() << "Разрешение: " << deliveryText(delivery) << '\n';
        co_return delivery == Delivery::online || delivery == Delivery::pushed ? 0 : 1;
    }
}

// Binds a phone number to this identity with the one-time code.
QCoro::Task<int> bindPhone(const CommandContext& context)
{
    const auto phone = normalizePhone(context.arguments.value(0));
    if (!phone) {
        err() << "Укажите номер телефона: tarvelo-cli phone +79131234567\n";
        co_return 2;
    }
    auto session = co_await Session::open(context.profile);
    co_await session->client->signaling->requestPhoneCode(*phone);
    out() << "Код отправлен на " << prettyPhone(*phone) << ". Код: ";
    const auto code = co_await readLine();
    if (!code)
        co_return 1;
    // There is one try: end of input returns 1 above, and an exception here skips setPhone(), so
    // the settings take the number only after the confirmation.
    const QString via = co_await session->client->signaling->confirmPhoneCode(*phone, *code);
    session->client->settings->setPhone(*phone, via);
    out() << "Номер " << prettyPhone(*phone) << " подтверждён\n";
    co_return 0;
}

} // namespace tarvelo::cli

#include "transfer_commands.moc"
