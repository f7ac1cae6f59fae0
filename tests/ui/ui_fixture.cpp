/*
 * Puts two call controllers on one fake network for the screen tests: mine, inside a real client
 * with its stores and UI root, and a peer's that the tests drive by hand. The constructor builds
 * both sides, registerForQml exposes them, and the remaining methods either put data into the
 * stores and the connection status or act as the peer. Call operations are started without waiting
 * for them, so a test follows their progress through myState and peerState. Media comes from fake
 * engines kept per party, and the methods that touch media act on the latest one. reset returns my
 * side to its starting data between tests.
 */
#include "ui_fixture.h"

#include "../await.h"

#include "async/detach.h"
#include "data/invite.h"
#include "ui/models/call_quality.h"
#include "ui/models/screen_sharing.h"

#include <QFile>
#include <QPainter>
#include <QFileInfo>
#include <QQmlEngine>
#include <QtQml>

#include <sodium.h>

namespace tarvelo::testing {

namespace {

Identity freshIdentity()
{
    const Key32 seed = Identity::newSeed();
    return Identity::fromSeed(ByteView(seed.data(), seed.size()));
}

// A desktop of the screen and three windows, the last without a picture; each picture drawn
// as a few bars of its own colours (a page of text, a terminal, the screen holding both).
class DrawnScreens : public ScreenCatalogue {
public:
    bool available() const override { return true; }
    std::vector<ScreenChoice> choices() override
    {
        return {{QStringLiteral("Весь экран"), ScreenTarget{}},
                {QStringLiteral("Отчёт за квартал — Редактор"), ScreenTarget{QString(), 0x1a00007}},
                {QStringLiteral("Терминал"), ScreenTarget{QString(), 0x1c00003}},
                {QStringLiteral("Окно без картинки"), ScreenTarget{QString(), 0x1e00005}}};
    }
    // The 16:9 picture is fitted inside the bound: a bound of 320×320 gives 320×180. The window
    // without a picture yields a null image, and a target that is neither of the two drawn windows
    // gets the whole screen.
    QImage thumbnail(const ScreenTarget& target, QSize bound) override
    {
        if (target.window == 0x1e00005)
            return {};
        // QImage leaves new pixels uninitialised, so each branch below starts by filling the whole
        // picture.
        QImage picture(QSize(1280, 720).scaled(bound, Qt::KeepAspectRatio), QImage::Format_RGB32);
        QPainter painter(&picture);
        const auto lines = [&](QRectF area, QColor paper, QColor ink) {
            painter.fillRect(area, paper);
            // Eight bars start at 10% to 80% of the height, one every 10%. Bars 2 and 5 are half
            // the area's width and the others 80%, which looks like paragraphs with short last
            // lines.
            for (int line = 0; line < 8; ++line)
                painter.fillRect(QRectF(area.x() + area.width() * 0.08, area.y() + area.height() * (0.1 + line * 0.1),
                                        area.width() * (line % 3 == 2 ? 0.5 : 0.8), area.height() * 0.04),
                                 ink);
        };
        const QRectF whole(QPointF(0, 0), QSizeF(picture.size()));
        const QColor page("#FAFAFA"), text("#455A64"), terminal("#263238"), green("#66BB6A");
        if (target.window == 0x1a00007)
            lines(whole, page, text);
        else if (target.window == 0x1c00003)
            lines(whole, terminal, green);
        else {
            painter.fillRect(whole, QColor("#1565C0"));
            lines(QRectF(whole.width() * 0.05, whole.height() * 0.1, whole.width() * 0.55, whole.height() * 0.7), page, text);
            // Drawn after the page, so the terminal covers it where they overlap, between 50% and
            // 60% of the width.
            lines(QRectF(whole.width() * 0.5, whole.height() * 0.35, whole.width() * 0.45, whole.height() * 0.55), terminal, green);
        }
        return picture;
    }
};

} // namespace

// One side of a call: its keys, its place on the network and the engines built for it. The engine
// factory captures this object's address, so a Party has to stay where it was created; the fixture
// holds each through a pointer.
struct UiFixture::Party {
    explicit Party(FakeNetwork& network)
        : identity(freshIdentity()), signaling(network, QString::fromStdString(identity.address()))
    {
        network.attach(signaling);
    }

    // A fake engine for every call, kept for the test to drive.
    CallController::EngineFactory engineFactory()
    {
        // Engines are numbered in order of creation, "AA:1" and then "AA:2". The list is not
        // emptied between calls or by reset, so its last element is the most recent engine, even
        // after its call has ended.
        return [this](const QList<IceServer>&) {
            auto engine = std::make_shared<FakeEngine>(QStringLiteral("AA:%1").arg(engines.size() + 1));
            engines.push_back(engine);
            return engine;
        };
    }

    // This side as a contact in someone else's book, under whatever name that book gives it. It is
    // unverified until the caller fills in the verification fields.
    Contact card(const QString& name) const
    {
        Contact contact;
        contact.address = QString::fromStdString(identity.address());
        contact.boxAddress = QString::fromStdString(identity.boxAddress());
        contact.name = name;
        contact.addedAt = contact.updatedAt = LocalDateTime::now();
        return contact;
    }

    // Has to be declared before signaling, whose initialiser reads the address from it.
    Identity identity;
    FakeSignaling signaling;
    FakePlatform platform;
    std::vector<std::shared_ptr<FakeEngine>> engines;
    // The peer's own controller; mine is my client's.
    std::unique_ptr<CallController> ownController;
    // Does not own: it points to ownController for the peer and to the client's controller for me.
    // Set by the fixture's constructor, and null until then.
    CallController* controller = nullptr;
};

// The state as its enum key, so that QML tests can compare text; "none" means there is no call
// object at all, which differs from a call that has ended but is not yet dismissed.
static QString stateText(const CallController& controller)
{
    const ActiveCall* call = controller.callObject();
    if (!call)
        return QStringLiteral("none");
    return QString::fromLatin1(QMetaEnum::fromType<CallState>().valueToKey(int(call->state())));
}

// The peer keeps its own book and log in a directory of its own.
static QTemporaryDir peerDir;
// Declared after the directory, so at process exit the book and the log are destroyed before the
// directory is removed.
static std::unique_ptr<ContactBook> peerContacts;
static std::unique_ptr<CallLog> peerLog;

UiFixture::UiFixture()
{
    peerContacts = await(ContactBook::open(peerDir.path()));
    peerLog = await(CallLog::open(peerDir.path()));
    _me = std::make_unique<Party>(_network);
    _peer = std::make_unique<Party>(_network);

    _client = std::make_unique<Client>(_me->identity, AppSettings::open(_dir.path()));
    // A stored name makes this a returning user's profile; forgetSettings takes it back to a first
    // start.
    _client->settings->update(QStringLiteral("Я"));
    await(_client->openStores());
    _client->updates = std::make_unique<UpdateChecker>(QStringLiteral("localhost:1"), QStringLiteral("1.0.0"),
                                                       UpdateChecker::Timing{}, [this](QUrl) -> QCoro::Task<QString> {
                                                           // Read at each fetch, so a test can change the
                                                           // answer after the checker is built. An empty
                                                           // document stands for an unreachable server: the
                                                           // exception reaches whoever awaits the task.
                                                           if (_versionDocument.isEmpty())
                                                               throw std::runtime_error("unreachable");
                                                           co_return QString(_versionDocument); // a copy: QCoro moves from what co_return names
                                                       });
    _client->createCalls(_me->signaling, _me->platform, _me->engineFactory());
    _me->controller = _client->calls.get();

    _peer->ownController = std::make_unique<CallController>(*peerContacts, QStringLiteral("Борис"), _peer->identity,
                                                            *peerLog, _peer->signaling, _peer->engineFactory(),
                                                            _peer->platform);
    _peer->controller = _peer->ownController.get();
    // The peer knows me as "Анна", while my own settings say "Я" and the peer calls itself
    // "Борис"; the different names show which source a screen took its text from.
    await(peerContacts->upsert(_me->card(QStringLiteral("Анна"))));

    _root = std::make_unique<UiRoot>(*_client);
    // A request to reconnect is only counted, as no real connection stands behind the status.
    _root->connection.reconnect = [this] { ++_reconnects; };
}

// Defined here because destroying the Party pointers needs the complete type, which exists only in
// this file.
UiFixture::~UiFixture() = default;

void UiFixture::registerForQml()
{
    _root->install();
    // Without this the QML engine may treat the fixture as its own and garbage-collect it.
    QJSEngine::setObjectOwnership(this, QJSEngine::CppOwnership);
}

CallController* UiFixture::controller() const { return _me->controller; }

QString UiFixture::peerAddress() const { return QString::fromStdString(_peer->identity.address()); }

// Clears the calls of both sides but the data of mine only: the peer's book keeps "Анна" and its
// log keeps its entries, and engines and extra update checkers stay too.
void UiFixture::reset()
{
    for (auto* party : {_me.get(), _peer.get()}) {
        // A running call has to end before it can be dismissed. This also comes before the log is
        // cleared, so an entry written by hanging up does not leak into the next test.
        if (party->controller->busy())
            await(party->controller->hangUp());
        party->controller->dismissEndedCall();
    }
    ContactBook& contacts = *_client->contacts;
    for (const Contact& contact : contacts.all())
        await(contacts.remove(contact.address));
    await(_client->callLog->clear());
    ConnectionStatus& connection = _root->connection;
    connection.setState(ConnectionStatus::State::offline);
    connection.setLatencyMicros(-1);
    connection.setServerKnowsPhone(false);
    connection.setOnlineContacts({});
    _client->settings->setPhone(std::nullopt);
    // The file check covers a test that called forgetSettings: update writes the settings again.
    // Otherwise an unchanged name causes no write.
    if (_client->settings->displayName() != QStringLiteral("Я") || !settingsStored())
        _client->settings->update(QStringLiteral("Я"));
    _reconnects = 0;
    _versionDocument.clear();
    // Delivers what the changes above have queued, so that it does not arrive in the middle of the
    // next test.
    QCoreApplication::processEvents();
}

void UiFixture::forgetSettings()
{
    _client->settings->update(QString());
    // Removed after the update, which would otherwise bring the file back.
    QFile::remove(_client->settings->filePath());
}

QString UiFixture::displayName() const { return _client->settings->displayName(); }

// The name held by the call controller, as opposed to the one in the settings; comparing the two
// shows whether a rename reached the controller.
QString UiFixture::offeredName() const { return _me->controller->displayName(); }

bool UiFixture::settingsStored() const { return QFileInfo::exists(_client->settings->filePath()); }

// Each call creates new keys, so two contacts with the same name are still separate entries. The
// keys are not attached to the network, so nobody answers at the returned address; use knowPeer
// for a contact that can be called.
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
    // The contact keeps its current address, and the new keys only wait beside it as a pending
    // change.
    if (keyChange) {
        const Identity next = freshIdentity();
        contact.pendingKey = PendingKeyChange{QString::fromStdString(next.address()),
                                              QString::fromStdString(next.boxAddress()), LocalDateTime::now()};
    }
    await(_client->contacts->upsert(contact));
    return contact.address;
}

// Saves the peer under its real address, so calls to and from it match this contact. Until then
// the peer is a stranger to my book.
void UiFixture::knowPeer(const QString& name, bool verified)
{
    Contact contact = _peer->card(name);
    if (verified) {
        contact.verifiedAt = LocalDateTime::now();
        contact.verifiedVia = QStringLiteral("qr");
    }
    await(_client->contacts->upsert(contact));
}

QString UiFixture::peerInvite(const QString& name) const
{
    return Invite::fromIdentity(_peer->identity, name).toUri();
}

// False for an address that is not in the book, as well as for an unverified contact.
bool UiFixture::isVerified(const QString& address) const
{
    const auto contact = _client->contacts->byAddress(address);
    return contact && contact->verifiedAt;
}

bool UiFixture::hasPendingKey(const QString& address) const
{
    const auto contact = _client->contacts->byAddress(address);
    return contact && contact->pendingKey;
}

// Name and address are stored as given and need not match a contact. An unknown outcome name
// becomes "failed", and the start lies whole 24-hour steps back: daysAgo of 2 is 48 hours ago.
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
    await(_client->callLog->record(entry));
}

// Any state other than "online" and "connecting" means offline. A latency of -1 is the value reset
// uses. The set of online contacts is left as it was.
void UiFixture::setConnection(const QString& state, int latencyMicros, bool serverKnowsPhone)
{
    ConnectionStatus& connection = _root->connection;
    connection.setState(state == QLatin1String("online")       ? ConnectionStatus::State::online
                         : state == QLatin1String("connecting") ? ConnectionStatus::State::connecting
                                                                : ConnectionStatus::State::offline);
    connection.setLatencyMicros(latencyMicros);
    connection.setServerKnowsPhone(serverKnowsPhone);
}

void UiFixture::setOnline(const QStringList& addresses)
{
    _root->connection.setOnlineContacts(QSet<QString>(addresses.begin(), addresses.end()));
}

void UiFixture::setPhone(const QString& phone)
{
    // An empty string clears the phone instead of storing an empty number.
    _client->settings->setPhone(phone.isEmpty() ? std::nullopt : std::optional(phone), QStringLiteral("code"));
}

void UiFixture::peerCalls(bool video)
{
    // Started the way the screens start controller operations: not waited for.
    detach(_peer->controller->placeCall(_me->card(QStringLiteral("Анна")), video));
}

void UiFixture::callPeer(bool video)
{
    const auto contact = _client->contacts->byAddress(peerAddress());
    // A saved contact is called with its stored data; otherwise the card has an empty name, which
    // is a call to someone outside the book.
    const Contact target = contact ? *contact : _peer->card(QString());
    detach(_me->controller->placeCall(target, video));
}

void UiFixture::peerAccepts() { detach(_peer->controller->accept()); }
void UiFixture::peerDeclines() { detach(_peer->controller->decline()); }
void UiFixture::peerHangsUp() { detach(_peer->controller->hangUp()); }
void UiFixture::peerTogglesCamera() { detach(_peer->controller->toggleCamera()); }
void UiFixture::toggleMyCamera() { detach(_me->controller->toggleCamera()); }

void UiFixture::connectEngines()
{
    // Reports on the latest engine of each side and skips a side that has none, so call it once
    // both engines exist.
    for (auto* party : {_me.get(), _peer.get()})
        if (!party->engines.empty())
            party->engines.back()->report(PeerConnectionState::connected);
}

QString UiFixture::myState() const { return stateText(*_me->controller); }
QString UiFixture::peerState() const { return stateText(*_peer->controller); }
int UiFixture::myCameraSwitches() const { return _me->engines.empty() ? 0 : _me->engines.back()->cameraSwitches; }

QCoro::Task<std::optional<CallStats>> ScriptedStats::read()
{
    // The counters are running totals, and a restart sets them to zero before this reading is
    // added. With 100 packets and 5 lost per reading, the totals received are 95, then 190; a
    // restart at the third reading gives 95 again. Loss sent and round trip are current values and
    // do not add up.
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

// Does nothing when the object is not a CallQuality. Receive loss has to be 0 to 100, because the
// unsigned subtraction in read would wrap beyond that.
void UiFixture::scriptQuality(QObject* quality, int receiveLossPercent, double sendLossPercent, double roundTripMs)
{
    auto* model = qobject_cast<CallQuality*>(quality);
    if (!model)
        return;
    auto script = std::make_shared<ScriptedStats>();
    // With 100 packets per reading the percentage is also the packet count: 5% means 95 received
    // and 5 lost.
    script->packetsPerReading = 100;
    script->lostPerReading = quint64(receiveLossPercent);
    script->sentLoss = sendLossPercent / 100.0;
    script->roundTripMs = roundTripMs;
    // The reader shares ownership of the script, which keeps its totals alive between readings
    // after this method returns.
    model->setReader([script] { return script->read(); });
    model->setTiming({std::chrono::milliseconds(50)});
}

void UiFixture::fakeScreens(QObject* sharing)
{
    if (auto* model = qobject_cast<ScreenSharing*>(sharing))
        model->setCatalogue(std::make_shared<DrawnScreens>());
}

bool UiFixture::myScreenShown() const { return !_me->engines.empty() && _me->engines.back()->screenShown; }

// -1 when nothing is shown. A double is the number type of QML and holds a window id such as
// 0x1a00007 (27262983) exactly.
double UiFixture::myShownWindow() const
{
    return myScreenShown() ? double(_me->engines.back()->shownScreen.window) : -1;
}

// Set on the latest engine only: without an engine nothing happens, and an engine built later is
// not affected.
void UiFixture::refuseScreens(bool refuse)
{
    if (!_me->engines.empty())
        _me->engines.back()->failScreen = refuse;
}

void UiFixture::closeSharedWindow()
{
    if (!_me->engines.empty())
        _me->engines.back()->endScreenShare();
}

UpdateChecker* UiFixture::newUpdateChecker(const QString& document)
{
    // Shared with the client's own checker and those made earlier, so a new document changes what
    // they fetch next as well.
    _versionDocument = document;
    UpdateChecker::Timing timing;
    timing.startWait = std::chrono::milliseconds(50);
    auto checker = std::make_unique<UpdateChecker>(QStringLiteral("localhost:1"), QStringLiteral("1.0.0"), timing,
                                                   [this](QUrl) -> QCoro::Task<QString> {
                                                       if (_versionDocument.isEmpty())
                                                           throw std::runtime_error("unreachable");
                                                       co_return QString(_versionDocument); // a copy: QCoro moves from what co_return names
                                                   });
    // The fixture owns the checker through the list below; the QML engine must not delete it too.
    QJSEngine::setObjectOwnership(checker.get(), QJSEngine::CppOwnership);
    _checkers.push_back(std::move(checker));
    return _checkers.back().get();
}

} // namespace tarvelo::testing
