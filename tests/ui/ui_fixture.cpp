#include "ui_fixture.h"

#include "../await.h"

#include "data/invite.h"
#include "ui/call_quality.h"

#include <QQmlEngine>
#include <QtQml>

#include <sodium.h>

namespace tarvelo::testing {

namespace {

template <typename Make>
void run(Make make)
{
    // Started the way the screens start controller operations: not waited for.
    [](Make m) -> QCoro::Task<void> { co_await m(); }(std::move(make));
}

Identity freshIdentity()
{
    const Key32 seed = Identity::newSeed();
    return Identity::fromSeed(ByteView(seed.data(), seed.size()));
}

} // namespace

struct UiFixture::Party {
    Party(FakeNetwork& network, ContactBook& contacts, CallLog& log, const QString& name)
        : identity(freshIdentity()), signaling(network, QString::fromStdString(identity.address()))
    {
        network.attach(signaling);
        controller = std::make_unique<CallController>(
            contacts, name, identity, log, signaling,
            [this](const QList<IceServer>&) {
                auto engine = std::make_shared<FakeEngine>(QStringLiteral("AA:%1").arg(engines.size() + 1));
                engines.push_back(engine);
                return engine;
            },
            platform);
    }

    Contact card(const QString& name) const
    {
        Contact contact;
        contact.address = QString::fromStdString(identity.address());
        contact.boxAddress = QString::fromStdString(identity.boxAddress());
        contact.name = name;
        contact.addedAt = contact.updatedAt = LocalDateTime::now();
        return contact;
    }

    Identity identity;
    FakeSignaling signaling;
    FakePlatform platform;
    std::vector<std::shared_ptr<FakeEngine>> engines;
    std::unique_ptr<CallController> controller;
};

static QString stateText(const CallController& controller)
{
    const ActiveCall* call = controller.callObject();
    if (!call)
        return QStringLiteral("none");
    return QString::fromLatin1(QMetaEnum::fromType<CallState>().valueToKey(int(call->state())));
}

// The peer keeps its own book and log in a directory of its own.
static QTemporaryDir peerDir;
static std::unique_ptr<ContactBook> peerContacts;
static std::unique_ptr<CallLog> peerLog;

UiFixture::UiFixture()
{
    _settings = AppSettings::open(_dir.path());
    _contacts = await(ContactBook::open(_dir.path()));
    _log = await(CallLog::open(_dir.path()));
    peerContacts = await(ContactBook::open(peerDir.path()));
    peerLog = await(CallLog::open(peerDir.path()));
    _me = std::make_unique<Party>(_network, *_contacts, *_log, QStringLiteral("Я"));
    _peer = std::make_unique<Party>(_network, *peerContacts, *peerLog, QStringLiteral("Борис"));
    await(peerContacts->upsert(_me->card(QStringLiteral("Анна"))));
    _updates = std::make_unique<UpdateChecker>(QStringLiteral("localhost:1"), QStringLiteral("1.0.0"),
                                               UpdateChecker::Timing{}, [this](QUrl) -> QCoro::Task<QString> {
                                                   if (_versionDocument.isEmpty())
                                                       throw std::runtime_error("unreachable");
                                                   co_return QString(_versionDocument); // a copy: QCoro moves from what co_return names
                                               });
    _connection.reconnect = [this] { ++_reconnects; };
}

UiFixture::~UiFixture() = default;

void UiFixture::registerForQml()
{
    _services.settings = _settings.get();
    _services.contacts = _contacts.get();
    _services.callLog = _log.get();
    _services.updates = _updates.get();
    _services.calls = _me->controller.get();
    _services.connection = &_connection;
    _services.shell = &_shell;
    registerUiServices(&_services);
    QJSEngine::setObjectOwnership(this, QJSEngine::CppOwnership);
}

CallController* UiFixture::controller() const { return _me->controller.get(); }

QString UiFixture::peerAddress() const { return QString::fromStdString(_peer->identity.address()); }

void UiFixture::reset()
{
    for (auto* party : {_me.get(), _peer.get()}) {
        if (party->controller->busy())
            await(party->controller->hangUp());
        party->controller->dismissEndedCall();
    }
    for (const Contact& contact : _contacts->all())
        await(_contacts->remove(contact.address));
    await(_log->clear());
    _connection.setState(ConnectionStatus::State::offline);
    _connection.setLatencyMicros(-1);
    _connection.setServerKnowsPhone(false);
    _connection.setOnlineContacts({});
    _settings->setPhone(std::nullopt);
    _reconnects = 0;
    _versionDocument.clear();
    QCoreApplication::processEvents();
}

QString UiFixture::addContact(const QString& name, bool verified, bool keyChange, const QString& phone)
{
    const Identity keys = freshIdentity();
    Contact contact;
    contact.address = QString::fromStdString(keys.address());
    contact.boxAddress = QString::fromStdString(keys.boxAddress());
    contact.name = name;
    contact.addedAt = contact.updatedAt = LocalDateTime::now();
    if (!phone.isEmpty())
        contact.phone = phone;
    if (verified) {
        contact.verifiedAt = LocalDateTime::now();
        contact.verifiedVia = QStringLiteral("qr");
    }
    if (keyChange) {
        const Identity next = freshIdentity();
        contact.pendingKey = PendingKeyChange{QString::fromStdString(next.address()),
                                              QString::fromStdString(next.boxAddress()), LocalDateTime::now()};
    }
    await(_contacts->upsert(contact));
    return contact.address;
}

void UiFixture::knowPeer(const QString& name, bool verified)
{
    Contact contact = _peer->card(name);
    if (verified) {
        contact.verifiedAt = LocalDateTime::now();
        contact.verifiedVia = QStringLiteral("qr");
    }
    await(_contacts->upsert(contact));
}

QString UiFixture::peerInvite(const QString& name) const
{
    return Invite::fromIdentity(_peer->identity, name).toUri();
}

bool UiFixture::isVerified(const QString& address) const
{
    const auto contact = _contacts->byAddress(address);
    return contact && contact->verifiedAt;
}

bool UiFixture::hasPendingKey(const QString& address) const
{
    const auto contact = _contacts->byAddress(address);
    return contact && contact->pendingKey;
}

void UiFixture::record(const QString& outcome, bool incoming, bool video, const QString& name, const QString& address,
                       int daysAgo, int seconds)
{
    CallLogEntry entry;
    entry.callId = QString::number(QRandomGenerator::global()->generate64());
    entry.peerAddress = address;
    entry.peerName = name;
    entry.incoming = incoming;
    entry.video = video;
    entry.outcome = callOutcomeFromName(outcome).value_or(CallOutcome::failed);
    entry.startedAt = LocalDateTime::now() - std::chrono::hours(24) * daysAgo;
    entry.duration = std::chrono::seconds(seconds);
    await(_log->record(entry));
}

void UiFixture::setConnection(const QString& state, int latencyMicros, bool serverKnowsPhone)
{
    _connection.setState(state == QLatin1String("online")       ? ConnectionStatus::State::online
                         : state == QLatin1String("connecting") ? ConnectionStatus::State::connecting
                                                                : ConnectionStatus::State::offline);
    _connection.setLatencyMicros(latencyMicros);
    _connection.setServerKnowsPhone(serverKnowsPhone);
}

void UiFixture::setOnline(const QStringList& addresses)
{
    _connection.setOnlineContacts(QSet<QString>(addresses.begin(), addresses.end()));
}

void UiFixture::setPhone(const QString& phone)
{
    _settings->setPhone(phone.isEmpty() ? std::nullopt : std::optional(phone), QStringLiteral("code"));
}

void UiFixture::peerCalls(bool video)
{
    run([this, video] { return _peer->controller->placeCall(_me->card(QStringLiteral("Анна")), video); });
}

void UiFixture::callPeer(bool video)
{
    const auto contact = _contacts->byAddress(peerAddress());
    const Contact target = contact ? *contact : _peer->card(QString());
    run([this, target, video] { return _me->controller->placeCall(target, video); });
}

void UiFixture::peerAccepts() { run([this] { return _peer->controller->accept(); }); }
void UiFixture::peerDeclines() { run([this] { return _peer->controller->decline(); }); }
void UiFixture::peerHangsUp() { run([this] { return _peer->controller->hangUp(); }); }

void UiFixture::connectEngines()
{
    for (auto* party : {_me.get(), _peer.get()})
        if (!party->engines.empty())
            party->engines.back()->report(PeerConnectionState::connected);
}

QString UiFixture::myState() const { return stateText(*_me->controller); }
QString UiFixture::peerState() const { return stateText(*_peer->controller); }
int UiFixture::myCameraSwitches() const { return _me->engines.empty() ? 0 : _me->engines.back()->cameraSwitches; }

QCoro::Task<std::optional<CallStats>> ScriptedStats::read()
{
    if (++readings == restartAt)
        now = CallStats{};
    now.bytesSent += bytesPerReading;
    now.bytesReceived += bytesPerReading;
    now.packetsReceived += packetsPerReading - lostPerReading;
    now.packetsLost += lostPerReading;
    now.sentFractionLost = sentLoss;
    now.roundTripMs = roundTripMs;
    co_return now;
}

void UiFixture::scriptQuality(QObject* quality, int receiveLossPercent, double sendLossPercent, double roundTripMs)
{
    auto* model = qobject_cast<CallQuality*>(quality);
    if (!model)
        return;
    auto script = std::make_shared<ScriptedStats>();
    script->packetsPerReading = 100;
    script->lostPerReading = quint64(receiveLossPercent);
    script->sentLoss = sendLossPercent / 100.0;
    script->roundTripMs = roundTripMs;
    model->setReader([script] { return script->read(); });
    model->setTiming({std::chrono::milliseconds(50)});
}

UpdateChecker* UiFixture::newUpdateChecker(const QString& document)
{
    _versionDocument = document;
    UpdateChecker::Timing timing;
    timing.startWait = std::chrono::milliseconds(50);
    auto checker = std::make_unique<UpdateChecker>(QStringLiteral("localhost:1"), QStringLiteral("1.0.0"), timing,
                                                   [this](QUrl) -> QCoro::Task<QString> {
                                                       if (_versionDocument.isEmpty())
                                                           throw std::runtime_error("unreachable");
                                                       co_return QString(_versionDocument); // a copy: QCoro moves from what co_return names
                                                   });
    QJSEngine::setObjectOwnership(checker.get(), QJSEngine::CppOwnership);
    _checkers.push_back(std::move(checker));
    return _checkers.back().get();
}

} // namespace tarvelo::testing
