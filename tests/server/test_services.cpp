// The services that ride on the signaling connection, against a real tarvelo-server: the
// contacts vault between two profiles of one identity, identity transfer both ways, and the
// update checker on the server's version document.
#include "support.h"

#include "await.h"

#include "core/errors.h"
#include "data/phone_book_match.h"
#include "data/contacts.h"
#include "data/contacts_sync.h"
#include "data/identity_store.h"
#include "data/settings.h"
#include "data/transfer.h"
#include "data/update_checker.h"
#include "dev_tls.h"

#include <QRandomGenerator>
#include <QSignalSpy>

#include <memory>

using namespace tarvelo;
using namespace testing;
using namespace std::chrono_literals;

namespace {

// A new random identity for each call keeps the tests apart on the shared server: each has its own
// address and its own vault.
Identity newIdentity()
{
    return Identity::fromSeed(Identity::newSeed());
}

// Both times are set to the same moment, as for a contact that was never edited.
Contact contactOf(const Identity& identity, const QString& name)
{
    Contact contact;
    contact.address = QString::fromStdString(identity.address());
    contact.boxAddress = QString::fromStdString(identity.boxAddress());
    contact.name = name;
    contact.addedAt = contact.updatedAt = LocalDateTime::now();
    return contact;
}

// Sorted, so the comparisons do not depend on the order in which a book keeps its contacts.
QStringList names(const ContactBook& book)
{
    QStringList out;
    for (const auto& contact : book.all())
        out << contact.name;
    out.sort();
    return out;
}

// Longer than a burst of three writes takes on a busy machine (each is written to disk before
// it counts), so the burst is one upload.
constexpr auto syncDebounce = std::chrono::milliseconds(500);

// One installation: its own directory, keychain and connection.
struct Device {
    // Members are built in the order they are declared, not in the order written here: the
    // directory must exist before the settings and contacts open in it, and the client before the
    // sync and transfer that use it. Keep that order when adding a member.
    Device(const Identity& id, const QString& origin)
        : identity(id), settings(AppSettings::open(dir.path())), identityStore(storage),
          contacts(::await(ContactBook::open(dir.path()))),
          client(std::make_unique<SignalingClient>(identity, origin, fastTimings())),
          sync(*contacts, identity, *client, syncDebounce), transfer(identity, *client, *settings, identityStore)
    {
        const Key32& seed = identity.seed();
        // Stores the seed where IdentityStore looks for it, so the device's keychain and its
        // connection stand for the same identity.
        storage.items.insert(QString::fromLatin1(IdentityStore::itemKey), QString::fromStdString(b64(seed)));
        // Attached before connect(), so no envelope is missed. The handler captures `this`, so a
        // Device must stay where it was constructed.
        QObject::connect(client.get(), &SignalingClient::envelopeReceived,
                         [this](const IncomingEnvelope& envelope) { inbox.push_back(envelope); });
        client->connect();
    }
    // Returns false after ten seconds without a login. Tests check this before they send anything
    // to the device.
    bool online() const { return QTest::qWaitFor([&] { return client->state() == SignalingState::online; }, 10000); }

    Identity identity;
    QTemporaryDir dir;
    std::unique_ptr<AppSettings> settings;
    MemorySecureStorage storage;
    IdentityStore identityStore;
    std::unique_ptr<ContactBook> contacts;
    std::unique_ptr<SignalingClient> client;
    ContactsSync sync;
    IdentityTransfer transfer;
    // Envelopes in order of arrival; nextEnvelope() removes the ones it hands out.
    std::vector<IncomingEnvelope> inbox;
};

// The oldest envelope of a kind that reached a device and was not taken yet.
std::optional<IncomingEnvelope> nextEnvelope(std::vector<IncomingEnvelope>& inbox, const QString& kind, int ms = 10000)
{
    // Stays empty if the wait runs out, so callers check the result before using it.
    std::optional<IncomingEnvelope> found;
    (void)QTest::qWaitFor([&] { // the answer is `found`
        // Goes from the front, so the earliest match wins, and envelopes of other kinds stay in
        // the inbox for a later call.
        for (auto it = inbox.begin(); it != inbox.end(); ++it) {
            if (it->kind == kind) {
                found = *it;
                // The erase invalidates the iterator, so the search has to end right here.
                inbox.erase(it);
                return true;
            }
        }
        return false;
    }, ms);
    return found;
}

// Turns the outcome of an action into text that QCOMPARE can show: the message of a FormatError,
// or a fixed mark for a failed authentication or for no error at all. Other exceptions pass
// through and fail the test.
QString formatErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const FormatError& e) {
        return QString::fromUtf8(e.what());
    } catch (const AuthenticationError&) {
        return QStringLiteral("<authentication>");
    }
    return QStringLiteral("<no error>");
}

} // namespace

// The tests share one server process, and each Device stands for a separate installation with its
// own files, keychain and connection. Two devices reach each other only through the server: by the
// vault when they have the same identity, by envelopes when they do not.
class ServicesTest : public QObject {
    Q_OBJECT

    QTemporaryDir _tlsDir;
    server::DevTlsFiles _tls;
    std::unique_ptr<ServerProcess> _server;

private slots:
    void initTestCase()
    {
        _tls = server::ensureDevTls(_tlsDir.filePath(QStringLiteral("tls")));
        qputenv("TARVELO_CA_FILE", _tls.caCertificate.toUtf8());
        _server = std::make_unique<ServerProcess>(_tls.certificate, _tls.key);
        QVERIFY2(_server->start(), _server->log().constData());
    }

    // Takes two installations of one identity through upload, download, a burst of edits, a
    // removal and a conflict. The steps build on one another, since each starts from the books and
    // the vault version the last one left.
    void vaultConvergesBetweenTwoDevices()
    {
        const Identity me = newIdentity();
        const Identity anna = newIdentity(), boris = newIdentity();
        Device first(me, _server->origin()), second(me, _server->origin());
        QVERIFY(first.online() && second.online());

        ::await(first.contacts->upsert(contactOf(anna, QStringLiteral("Анна"))));
        ::await(first.contacts->upsert(contactOf(boris, QStringLiteral("Борис"))));
        first.sync.start();
        // The version has to be above 0 as well: a sync that has not begun its first upload must
        // not pass for a finished one.
        QTRY_VERIFY_WITH_TIMEOUT(!first.sync.dirty() && !first.sync.running() && first.sync.version() > 0, 5000);

        // The second device starts with an empty book and gets both contacts from the vault.
        second.sync.start();
        QTRY_COMPARE_WITH_TIMEOUT(names(*second.contacts), (QStringList{"Анна", "Борис"}), 5000);

        // A burst of changes makes one upload once the debounce has passed.
        const qint64 before = second.sync.version();
        for (int i = 0; i < 3; ++i)
            ::await(second.contacts->upsert(contactOf(newIdentity(), QStringLiteral("Гость %1").arg(i))));
        QTRY_VERIFY_WITH_TIMEOUT(!second.sync.dirty() && !second.sync.running(), 5000);
        // If the version was 1 before the burst, it must be 2 after it; an upload for each write
        // would have made it 4.
        QCOMPARE(second.sync.version(), before + 1);
        // Clears the guests away, so that the lists compared further down hold only the named
        // contacts.
        for (const auto& contact : second.contacts->all()) {
            if (contact.name.startsWith(QStringLiteral("Гость")))
                ::await(second.contacts->remove(contact.address));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!second.sync.dirty() && !second.sync.running(), 5000);

        // A removal on the second device reaches the first.
        ::await(second.contacts->remove(contactOf(boris, {}).address));
        QTRY_VERIFY_WITH_TIMEOUT(!second.sync.dirty() && !second.sync.running(), 5000);
        ::await(first.sync.sync());
        // One sync brings over both kinds of removal: Boris is gone, and none of the guests
        // appears either.
        QCOMPARE(names(*first.contacts), QStringList{"Анна"});

        // A conflict: both change the book against the same version; the second upload merges.
        const Identity vera = newIdentity(), gleb = newIdentity();
        ::await(first.contacts->upsert(contactOf(vera, QStringLiteral("Вера"))));
        ::await(second.contacts->upsert(contactOf(gleb, QStringLiteral("Глеб"))));
        // Waits until both automatic uploads have gone through. The explicit syncs after it then
        // fetch what the other side added, whichever of the two was first.
        QTRY_VERIFY_WITH_TIMEOUT(!first.sync.dirty() && !second.sync.dirty(), 5000);
        ::await(first.sync.sync());
        ::await(second.sync.sync());
        QCOMPARE(names(*first.contacts), (QStringList{"Анна", "Вера", "Глеб"}));
        QCOMPARE(names(*second.contacts), (QStringList{"Анна", "Вера", "Глеб"}));
    }

    // On a platform without a phone book the match must end in a plain "unsupported" report and
    // leave the contacts alone.
    void phoneBookMatchIsUnsupportedHere()
    {
        Device device(newIdentity(), _server->origin());
        PhoneBookMatch phoneBookMatch(*device.client);
        QSignalSpy changed(&phoneBookMatch, &PhoneBookMatch::changed);
        phoneBookMatch.startAutoMatch();
        // Called twice, and before the connection is up. The single `changed` signal counted below
        // shows that the second call adds no report.
        phoneBookMatch.startAutoMatch();
        QVERIFY(device.online());
        const PhoneBookReport report = ::await(phoneBookMatch.match());
        QCOMPARE(int(report.outcome), int(PhoneBookOutcome::unsupported));
        // One comparison covers all three counts.
        QCOMPARE(report.scanned + report.matched + report.added, 0);
        QCOMPARE(changed.count(), 1);
        QVERIFY(device.contacts->all().isEmpty());
    }

    void vaultOfAnotherIdentityDoesNotOpen()
    {
        // Two identities must get different vault keys. The second half of the test checks that
        // one identity gets the same key each time, which is what lets its other devices read the
        // vault.
        QCOMPARE(ContactsSync::vaultKey(newIdentity()).secretKey() == ContactsSync::vaultKey(newIdentity()).secretKey(), false);
        const Identity me = newIdentity();
        QVERIFY(ContactsSync::vaultKey(me).secretKey() == ContactsSync::vaultKey(me).secretKey());
    }

    // The new device shows an offer that contains a one-time token, the old device reads it and
    // sends its identity, and the new device opens the parcel with the same token. Both start with
    // identities of their own, so the final address can only have come through the transfer.
    void transferByQrCode()
    {
        Device oldDevice(newIdentity(), _server->origin()), newDevice(newIdentity(), _server->origin());
        QVERIFY(oldDevice.online() && newDevice.online());
        oldDevice.settings->update(QStringLiteral("Старый телефон"));
        oldDevice.settings->setPhone(QStringLiteral("+79131234567"), QStringLiteral("code"));

        const QString token = IdentityTransfer::newToken();
        QCOMPARE(token.size(), 22);
        // The spaces and the newline around the offer stand for pasted text; parseOffer() has to
        // accept them.
        const auto target = IdentityTransfer::parseOffer(QStringLiteral("  ") + newDevice.transfer.offer(token) + QStringLiteral("\n"));
        QVERIFY(target);
        // The old device sees the fingerprint of the device it is about to send to, so a person
        // can compare the two screens.
        QCOMPARE(target->fingerprint(), QString::fromStdString(newDevice.identity.humanFingerprint()));

        QCOMPARE(::await(oldDevice.transfer.send(*target)), Delivery::online);
        const auto envelope = nextEnvelope(newDevice.inbox, QStringLiteral("transfer"));
        QVERIFY(envelope);
        // Opening with another token is refused and spoils nothing: the same envelope opens with
        // the right token in the next step.
        QCOMPARE(formatErrorOf([&] { ::await(newDevice.transfer.open(*envelope, IdentityTransfer::newToken())); }),
                 QStringLiteral("Пропуск не совпал"));
        const IncomingIdentity incoming = ::await(newDevice.transfer.open(*envelope, token));
        QCOMPARE(incoming.identity.address(), oldDevice.identity.address());
        QCOMPARE(incoming.displayName, QStringLiteral("Старый телефон"));

        ::await(newDevice.transfer.adopt(incoming));
        // The next start of the receiving profile runs on the received identity.
        const Identity restarted = ::await(IdentityStore(newDevice.storage).loadOrCreate());
        QCOMPARE(restarted.address(), oldDevice.identity.address());
        // Reads the settings again from the directory, which shows that adopt() saved them and did
        // not only change the object in memory.
        auto reopened = AppSettings::open(newDevice.dir.path());
        QCOMPARE(reopened->displayName(), QStringLiteral("Старый телефон"));
        QCOMPARE(reopened->phone().value_or(QString()), QStringLiteral("+79131234567"));
        QCOMPARE(reopened->phoneVia().value_or(QString()), QStringLiteral("code"));
    }

    void transferByPhoneWithCode()
    {
        Device oldDevice(newIdentity(), _server->origin()), newDevice(newIdentity(), _server->origin());
        QVERIFY(oldDevice.online() && newDevice.online());
        // Bind a number to the old identity through the development code sender.
        const QString phone = QStringLiteral("+7913%1").arg(QRandomGenerator::global()->bounded(1000000, 9999999));
        // Remembers the end of the log before the code is requested, so codeFor() searches only
        // what this request adds.
        const qsizetype from = _server->logSize();
        ::await(oldDevice.client->requestPhoneCode(phone));
        const auto code = _server->codeFor(phone, from);
        QVERIFY(code);
        ::await(oldDevice.client->confirmPhoneCode(phone, *code));

        // The same call has three outcomes, decided by who holds the number: the caller's own
        // address, nobody, or another identity. Only the last one sends a request.
        QCOMPARE(::await(oldDevice.transfer.requestByPhone(phone)), RequestOutcome::alreadyThisDevice);
        QCOMPARE(::await(newDevice.transfer.requestByPhone(QStringLiteral("+79990000001"))), RequestOutcome::notRegistered);
        QCOMPARE(::await(newDevice.transfer.requestByPhone(phone)), RequestOutcome::sent);

        const auto requestEnvelope = nextEnvelope(oldDevice.inbox, QStringLiteral("transfer"));
        QVERIFY(requestEnvelope);
        const auto message = ::await(oldDevice.transfer.read(*requestEnvelope));
        // Checked before std::get, which throws when the message is of another type.
        QVERIFY(std::holds_alternative<TransferRequest>(message));
        const auto request = std::get<TransferRequest>(message);
        QCOMPARE(request.fingerprint(), QString::fromStdString(newDevice.identity.humanFingerprint()));

        const QString confirmation = IdentityTransfer::newCode();
        // The code is made to be read aloud and typed: two groups of three digits, such as "123
        // 456".
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{3} \\d{3}$")).match(confirmation).hasMatch());
        QCOMPARE(::await(oldDevice.transfer.grant(request, confirmation)), Delivery::online);

        const auto grantEnvelope = nextEnvelope(newDevice.inbox, QStringLiteral("transfer"));
        QVERIFY(grantEnvelope);
        const auto grantMessage = ::await(newDevice.transfer.read(*grantEnvelope));
        QVERIFY(std::holds_alternative<TransferGrant>(grantMessage));
        const auto grant = std::get<TransferGrant>(grantMessage);

        // A wrong code fails; the same grant then opens with the right one, typed without the space.
        const QString wrong = confirmation == QStringLiteral("000 000") ? QStringLiteral("000 001") : QStringLiteral("000 000");
        // The wrong code is chosen so that it can never equal the real one, even if that happens
        // to be "000 000".
        QCOMPARE(formatErrorOf([&] { ::await(newDevice.transfer.unlock(grant, wrong)); }), QStringLiteral("<authentication>"));
        QString typed = confirmation;
        // "123 456" becomes "123456"; unlock() must treat the two as the same code.
        typed.remove(QLatin1Char(' '));
        const IncomingIdentity incoming = ::await(newDevice.transfer.unlock(grant, typed));
        QCOMPARE(incoming.identity.address(), oldDevice.identity.address());
        // The number was bound on the server through the client and never stored in the old
        // device's settings, so the parcel has no phone to pass on.
        QCOMPARE(incoming.phone.value_or(QString()), QString());
    }

    void seedMustBelongToTheSender()
    {
        // A device that forwards somebody else's seed is refused.
        Device liar(newIdentity(), _server->origin()), receiver(newIdentity(), _server->origin());
        QVERIFY(liar.online() && receiver.online());
        const Identity stolen = newIdentity();
        // The transfer is built with the stolen identity but sends over the liar's connection. The
        // parcel therefore holds a seed whose address differs from the sender stamped by the
        // server, and that mismatch is what open() has to catch.
        IdentityTransfer forger(stolen, *liar.client, *liar.settings, liar.identityStore);
        const QString token = IdentityTransfer::newToken();
        QCOMPARE(::await(forger.send(*IdentityTransfer::parseOffer(receiver.transfer.offer(token)))), Delivery::online);
        const auto envelope = nextEnvelope(receiver.inbox, QStringLiteral("transfer"));
        QVERIFY(envelope);
        // The token is the right one here, so the refusal comes from comparing the seed with the
        // sender.
        QCOMPARE(formatErrorOf([&] { ::await(receiver.transfer.open(*envelope, token)); }),
                 QStringLiteral("Ключ не от того, кто прислал посылку"));
        // Without an ephemeral key nothing is opened.
        IncomingEnvelope bare = *envelope;
        bare.epk.reset();
        QCOMPARE(formatErrorOf([&] { ::await(receiver.transfer.open(bare, token)); }),
                 QStringLiteral("В посылке нет эфемерного ключа"));
    }

    void updateVerdictsFromTheServer()
    {
        QFile version(_server->dataDir() + QStringLiteral("/data/version.json"));
        QVERIFY(version.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The entry is written under the name of the platform the test runs on, so the checker
        // finds it anywhere. The spaces around the notes are there to be trimmed.
        version.write(QStringLiteral(R"({"%1": {"latest": "2.0.0", "blocking": true, "notes": " Обновите "}})")
                          .arg(updatePlatform()).toUtf8());
        // Written out before the first check asks the server for it.
        version.close();
        UpdateChecker old(_server->origin(), QStringLiteral("1.9.9"));
        // 1.9.9 is older than 2.0.0 and the entry is marked as blocking, so the verdict is
        // `blocked` and not merely an available update.
        const UpdateInfo blocked = ::await(old.check());
        QCOMPARE(int(blocked.verdict), int(UpdateVerdict::blocked));
        QCOMPARE(blocked.notes.value_or(QString()), QStringLiteral("Обновите"));
        UpdateChecker fresh(_server->origin(), QStringLiteral("2.0.0"));
        // An installation that already has the latest version is current, although the same entry
        // says blocking.
        QCOMPARE(int(::await(fresh.check()).verdict), int(UpdateVerdict::current));

        // A server that stops answering: the gate opens after the start-up wait, the verdict is unknown.
        UpdateChecker::Timing timing;
        // Much shorter than the two network timeouts, so start() returns while the check is still
        // under way.
        timing.startWait = 200ms;
        timing.connectTimeout = 1000ms;
        timing.responseTimeout = 1500ms;
        UpdateChecker frozen(_server->origin(), QStringLiteral("1.9.9"), timing);
        _server->pause();
        ::await(frozen.start());
        // The gate is open although no answer has come: a silent server may delay the start by the
        // short wait, but not prevent it.
        QVERIFY(frozen.checkedOnce());
        // The two timeouts add up to 2.5 seconds, so five are enough for the check to give up.
        QTRY_VERIFY_WITH_TIMEOUT(frozen.info().has_value(), 5000);
        // Resumed only once the verdict is in. A late answer would otherwise turn `unknown` into
        // `blocked`, as 1.9.9 is an outdated version here too.
        _server->resume();
        QCOMPARE(int(frozen.info()->verdict), int(UpdateVerdict::unknown));
    }
};

QTEST_GUILESS_MAIN(ServicesTest)
#include "test_services.moc"
