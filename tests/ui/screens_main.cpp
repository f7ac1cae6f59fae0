// Qt Quick Test runner for the screens, on real services: a contact book and settings in a
// temporary directory, the identity in memory, and a signaling client connected to a real
// tarvelo-server on loopback (or, on request, one that never connects). A second installation,
// the "old device", sits on the same server for the transfer screens. The tests reach all of it
// through `bench`. Set TARVELO_GRAB_DIR to keep grabbed pictures (`grabDir`).
#include "../server/support.h"

#include "await.h"
#include "accessibility_probe.h"

#include "call/device_check.h"
#include "call/media_devices.h"
#include "client/client.h"
#include "data/contacts.h"
#include "async/detach.h"
#include "data/identity_store.h"
#include "data/invite.h"
#include "data/push.h"
#include "data/settings.h"
#include "data/signaling_client.h"
#include "data/transfer.h"
#include "data/update_checker.h"
#include "dev_tls.h"
#include "ui/components/qr_code.h"
#include "ui/models/camera_scanner.h"
#include "ui/theme/theme.h"
#include "ui/models/transfer_models.h"
#include "ui/shell/ui_root.h"

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtQuickTest>

#include <deque>
#include <memory>

using namespace tarvelo;
using namespace std::chrono_literals;

namespace {

Identity newIdentity()
{
    return Identity::fromSeed(Identity::newSeed());
}

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

} // namespace

// One installation: its own directory, keychain, and a client with settings, book, connection
// and transfer. `line` and `transfer` are its own connection and transfer wherever the client
// holds them (the screens may be given others for a while).
struct Installation {
    Installation(const Identity& id, const QString& origin) : client(id, AppSettings::open(dir.path()), &storage)
    {
        ::await(client.openStores());
        client.signaling = std::make_unique<SignalingClient>(client.identity, origin, testing::fastTimings());
        client.transfer = std::make_unique<IdentityTransfer>(client.identity, *client.signaling, *client.settings,
                                                             *client.identityStore);
        line = client.signaling.get();
        transfer = client.transfer.get();
    }

    QTemporaryDir dir;
    MemorySecureStorage storage;
    Client client;
    SignalingClient* line = nullptr;
    IdentityTransfer* transfer = nullptr;
};

class Bench : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString myAddress READ myAddress CONSTANT)
    Q_PROPERTY(QString myFingerprint READ myFingerprint CONSTANT)

public:
    Bench()
    {
        _tls = server::ensureDevTls(_tlsDir.filePath(QStringLiteral("tls")));
        qputenv("TARVELO_CA_FILE", _tls.caCertificate.toUtf8());
        _server = std::make_unique<testing::ServerProcess>(_tls.certificate, _tls.key);
        if (!_server->start())
            qFatal("tarvelo-server did not start: %s", _server->log().constData());
        me = std::make_unique<Installation>(newIdentity(), _server->origin());
        old = std::make_unique<Installation>(newIdentity(), _server->origin());
        Client& mine = me->client;
        _offline = std::make_unique<SignalingClient>(mine.identity, QStringLiteral("127.0.0.1:9"), testing::fastTimings());
        _offlineTransfer = std::make_unique<IdentityTransfer>(mine.identity, *_offline, *mine.settings, *mine.identityStore);
        detach(me->line->connect());
        detach(old->line->connect());
        QObject::connect(old->line, &SignalingClient::envelopeReceived, this, [this](const IncomingEnvelope& e) {
            if (e.kind == QLatin1String("transfer"))
                _oldInbox.push_back(e);
        });
        mine.updates = std::make_unique<UpdateChecker>(
            QStringLiteral("localhost:1"), QStringLiteral("1.4.0"), UpdateChecker::defaultTiming(),
            [](QUrl) -> QCoro::Task<QString> { co_return QString(); });
        mine.push = std::make_unique<PushService>();
        // The devices of a machine without a sound server (none is reachable at this address)
        // and, while a test says so, without a camera.
        qputenv("PULSE_SERVER", ("unix:" + _tlsDir.filePath(QStringLiteral("no-sound-server"))).toUtf8());
        mine.createDevices();
        ui = std::make_unique<UiRoot>(mine);
        ui->appVersion = QStringLiteral("1.4.0");
        ui->appBuild = QStringLiteral("27");
        ui->install();
    }

    QString myAddress() const { return text(me->client.identity.address()); }
    QString myFingerprint() const { return text(me->client.identity.humanFingerprint()); }

    // Both installations online.
    Q_INVOKABLE bool waitOnline()
    {
        return QTest::qWaitFor([&] {
            return me->line->state() == SignalingState::online && old->line->state() == SignalingState::online;
        }, 10000);
    }

    // Screens use a client that never reaches a server until this is called with true again.
    Q_INVOKABLE void useServer(bool online)
    {
        _useLine(online ? Line::server : Line::offline);
    }

    // An empty book, default settings, no phone.
    Q_INVOKABLE void reset()
    {
        for (const auto& contact : me->client.contacts->all())
            ::await(me->client.contacts->remove(contact.address));
        me->client.settings->update(QStringLiteral("Я"), QString::fromLatin1(defaultServerOrigin));
        me->client.settings->setPhone(std::nullopt);
        for (DeviceKind kind : {DeviceKind::microphone, DeviceKind::speaker, DeviceKind::camera})
            me->client.settings->setDevice(kind, std::nullopt);
        devices()->setTestCamera(true);
        devices()->check()->setListening(false);
        devices()->check()->setPreviewing(false);
        _oldInbox.clear();
        useServer(true);
    }

    // Somebody else: {address, boxAddress, uri, otherBoxUri (same signing key, another box key)}.
    Q_INVOKABLE QVariantMap newPerson(const QString& name)
    {
        const Identity person = newIdentity();
        const Identity other = newIdentity();
        const Invite invite = Invite::fromIdentity(person, name);
        Invite swapped = invite;
        swapped.boxAddress = text(other.boxAddress());
        return {{QStringLiteral("address"), invite.address},
                {QStringLiteral("boxAddress"), invite.boxAddress},
                {QStringLiteral("uri"), invite.toUri()},
                {QStringLiteral("otherBoxUri"), swapped.toUri()}};
    }

    // Stores a contact for the person; via "" leaves it unverified.
    Q_INVOKABLE QString addContact(const QVariantMap& person, const QString& name, const QString& phone,
                                   const QString& via)
    {
        Contact contact;
        contact.address = person.value(QStringLiteral("address")).toString();
        contact.boxAddress = person.value(QStringLiteral("boxAddress")).toString();
        contact.name = name;
        contact.addedAt = contact.updatedAt = LocalDateTime::now();
        if (!phone.isEmpty())
            contact.phone = phone;
        if (!via.isEmpty()) {
            contact.verifiedAt = LocalDateTime::now();
            contact.verifiedVia = via;
        }
        ::await(me->client.contacts->upsert(contact));
        return contact.address;
    }

    // Gives the contact a pending key change to another person's keys.
    Q_INVOKABLE void addPendingKey(const QString& address)
    {
        auto contact = me->client.contacts->byAddress(address);
        const Identity other = newIdentity();
        contact->pendingKey = PendingKeyChange{text(other.address()), text(other.boxAddress()), LocalDateTime::now()};
        ::await(me->client.contacts->upsert(*contact));
    }

    // While blocked, the book's file cannot be written: its writer's temporary path is taken.
    Q_INVOKABLE void blockContactWrites(bool blocked)
    {
        const QString path = me->dir.filePath(QStringLiteral("contacts.json.%1.tmp").arg(QCoreApplication::applicationPid()));
        if (blocked)
            QDir().mkpath(path);
        else
            QDir().rmdir(path);
    }

    // {exists, name, phone, verified, verifiedVia, count (records in the book)}.
    Q_INVOKABLE QVariantMap contact(const QString& address) const
    {
        const auto found = me->client.contacts->byAddress(address);
        QVariantMap out{{QStringLiteral("exists"), found.has_value()},
                        {QStringLiteral("count"), me->client.contacts->all().size()}};
        if (found) {
            out.insert(QStringLiteral("name"), found->name);
            out.insert(QStringLiteral("phone"), found->phone ? QVariant(*found->phone) : QVariant());
            out.insert(QStringLiteral("verified"), found->verifiedAt.has_value());
            out.insert(QStringLiteral("verifiedVia"), found->verifiedVia.value_or(QString()));
        }
        return out;
    }

    // Binds a fresh number to a fresh identity on the server: {phone, address}.
    Q_INVOKABLE QVariantMap bindPhoneElsewhere()
    {
        const Identity person = newIdentity();
        SignalingClient client(person, _server->origin(), testing::fastTimings());
        detach(client.connect());
        if (!QTest::qWaitFor([&] { return client.state() == SignalingState::online; }, 10000))
            return {}; // no phone: the test that asked fails on it
        const QString phone = _bind(client);
        return {{QStringLiteral("phone"), phone}, {QStringLiteral("address"), text(person.address())}};
    }

    // Binds a number to this installation on the server; returns it.
    Q_INVOKABLE QString bindMyPhone() { return _bind(*me->line); }

    // Drops this installation's number on the server; screens then use a connection that
    // logged in afterwards (a client reads the server's phone at login).
    Q_INVOKABLE bool unbindMyPhone()
    {
        ::await(me->line->unbindPhone());
        _useLine(Line::server);
        _fresh = std::make_unique<SignalingClient>(me->client.identity, _server->origin(), testing::fastTimings());
        detach(_fresh->connect());
        if (!QTest::qWaitFor([&] { return _fresh->state() == SignalingState::online; }, 10000))
            return false;
        _useLine(Line::fresh);
        return !me->client.signaling->serverKnowsPhone();
    }
    // A transfer offer of the old device, as its receive-by-QR screen shows it.
    Q_INVOKABLE QString oldDeviceOffer() const
    {
        return IdentityTransfer::offerFor(old->client.identity, IdentityTransfer::newToken());
    }

    // Binds a number to the old device (once); returns it.
    Q_INVOKABLE QString oldDevicePhone()
    {
        if (_oldPhone.isEmpty())
            _oldPhone = _bind(*old->line);
        return _oldPhone;
    }
    Q_INVOKABLE QString oldDeviceFingerprint() const { return text(old->client.identity.humanFingerprint()); }

    // The old device's transfer requests so far.
    Q_INVOKABLE bool oldDeviceGotRequest()
    {
        return QTest::qWaitFor([&] { return !_oldInbox.empty(); }, 10000);
    }

    // The old device answers the oldest request with a grant locked by the code.
    Q_INVOKABLE bool oldDeviceGrant(const QString& code)
    {
        if (!oldDeviceGotRequest())
            return false;
        const IncomingEnvelope envelope = _oldInbox.front();
        _oldInbox.pop_front();
        const TransferMessage message = ::await(old->transfer->read(envelope));
        if (!std::holds_alternative<TransferRequest>(message))
            return false;
        const Delivery delivery = ::await(old->transfer->grant(std::get<TransferRequest>(message), code));
        return delivery == Delivery::online;
    }

    // The old device sends its identity to the offer, optionally with another token.
    Q_INVOKABLE bool oldDeviceSend(const QString& offer, const QString& token = QString())
    {
        auto target = IdentityTransfer::parseOffer(offer);
        if (!target)
            return false;
        if (!token.isEmpty())
            target->token = token;
        old->client.settings->update(QStringLiteral("Старый телефон"));
        return ::await(old->transfer->send(*target)) == Delivery::online;
    }

    // The seed stored in this installation's keychain now belongs to the old device.
    Q_INVOKABLE bool adoptedOldIdentity() const
    {
        const auto stored = me->storage.items.value(QString::fromLatin1(IdentityStore::itemKey));
        return stored == text(b64(old->client.identity.seed()));
    }

    // Raises the request dialog over the item's window as the routing does, for a request
    // from the old device (online) or from a device that is not connected.
    Q_INVOKABLE void raiseDeviceRequest(QQuickItem* item, bool requesterOnline)
    {
        const Identity stranger = newIdentity();
        const Identity& from = requesterOnline ? old->client.identity : stranger;
        _requestFingerprint = text(from.humanFingerprint());
        TransferRequest request{text(from.address()), text(from.boxAddress())};
        _raise(item->window(), request);
    }
    // The request dialog raised over the item's window, if one is there.
    Q_INVOKABLE QObject* deviceRequestDialog(QQuickItem* item) const
    {
        return item->window()->contentItem()->findChild<QObject*>(QStringLiteral("deviceRequestDialog"));
    }
    Q_INVOKABLE int requestsDone() const { return _requestsDone; }
    Q_INVOKABLE QString requestFingerprint() const { return _requestFingerprint; }

    // The old device opens the grant it may have got from this installation with the code.
    Q_INVOKABLE bool oldDeviceReceivesGrant(const QString& code)
    {
        if (!QTest::qWaitFor([&] { return !_oldInbox.empty(); }, 10000))
            return false;
        const IncomingEnvelope envelope = _oldInbox.front();
        _oldInbox.pop_front();
        const TransferMessage message = ::await(old->transfer->read(envelope));
        if (!std::holds_alternative<TransferGrant>(message))
            return false;
        try {
            const IncomingIdentity incoming = ::await(old->transfer->unlock(std::get<TransferGrant>(message), code));
            return incoming.identity.address() == me->client.identity.address();
        } catch (const std::exception&) {
            return false;
        }
    }

    // What this item shows, as the window draws it.
    Q_INVOKABLE QImage pictureOf(QQuickItem* item) const
    {
        const QImage window = item->window()->grabWindow();
        const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        const qreal ratio = window.devicePixelRatio();
        return window.copy(QRectF(area.topLeft() * ratio, area.size() * ratio).toRect());
    }
    // The texts of the QR codes the item shows.
    Q_INVOKABLE QStringList codesIn(QQuickItem* item) const { return readQrCodes(pictureOf(item)); }
    // Shows the scanner what the item shows, as if the camera saw it.
    Q_INVOKABLE void showToScanner(QObject* scanner, QQuickItem* item) const
    {
        qobject_cast<CameraScanner*>(scanner)->reportPicture(pictureOf(item));
    }

    // What a screen reader gets for the item.
    Q_INVOKABLE QString accessibleName(QQuickItem* item) const { return a11y::accessibleName(item); }
    Q_INVOKABLE int accessibleRole(QQuickItem* item) const { return a11y::accessibleRole(item); }

    Q_INVOKABLE void setPhone(const QString& phone, const QString& via)
    {
        me->client.settings->setPhone(phone.isEmpty() ? std::nullopt : std::optional<QString>(phone),
                               via.isEmpty() ? std::nullopt : std::optional<QString>(via));
    }
    Q_INVOKABLE QString displayName() const { return me->client.settings->displayName(); }
    // No camera at all (test media stands in for one otherwise).
    Q_INVOKABLE void setCameraless(bool cameraless) { devices()->setTestCamera(!cameraless); }
    // A microphone chosen earlier and not plugged in now.
    Q_INVOKABLE void chooseAbsentMicrophone(const QString& name)
    {
        me->client.settings->setDevice(DeviceKind::microphone, ChosenDevice{QStringLiteral("pulsesrc:absent"), name});
    }
    Q_INVOKABLE QString serverOrigin() const { return me->client.settings->serverOrigin(); }
    Q_INVOKABLE QString storedPhone() const { return me->client.settings->phone().value_or(QString()); }
    Q_INVOKABLE void setDisplayName(const QString& name) { me->client.settings->update(name); }
    Q_INVOKABLE void emitProbe(const QString& nonce) { emit me->client.push->probes(nonce); }
    MediaDevices* devices() const { return me->client.devices.get(); }

    std::unique_ptr<Installation> me;
    std::unique_ptr<Installation> old;
    std::unique_ptr<UiRoot> ui;

private:
    QCoro::Task<void> _raise(QQuickWindow* window, TransferRequest request)
    {
        try {
            co_await showDeviceRequest(window, *me->transfer, std::move(request));
        } catch (const std::exception& error) {
            qWarning("device request failed: %s", error.what());
        }
        _requestsDone++;
    }

    QString _bind(SignalingClient& client)
    {
        const QString phone = QStringLiteral("+7913%1").arg(QRandomGenerator::global()->bounded(1000000, 9999999));
        const qsizetype from = _server->logSize();
        ::await(client.requestPhoneCode(phone));
        const auto code = _server->codeFor(phone, from);
        if (!code)
            return {};
        ::await(client.confirmPhoneCode(phone, *code));
        return phone;
    }

    QTemporaryDir _tlsDir;
    server::DevTlsFiles _tls;
    std::unique_ptr<testing::ServerProcess> _server;
    std::unique_ptr<SignalingClient> _offline;
    std::unique_ptr<IdentityTransfer> _offlineTransfer;
    std::unique_ptr<SignalingClient> _fresh;
    // Which connection (and transfer) my client holds for the screens; the others wait here.
    enum class Line { server, offline, fresh };
    Line _line = Line::server;

    void _useLine(Line line)
    {
        Client& mine = me->client;
        if (_line == Line::offline) {
            std::swap(mine.signaling, _offline);
            std::swap(mine.transfer, _offlineTransfer);
        } else if (_line == Line::fresh) {
            std::swap(mine.signaling, _fresh);
        }
        _line = line;
        if (line == Line::offline) {
            std::swap(mine.signaling, _offline);
            std::swap(mine.transfer, _offlineTransfer);
        } else if (line == Line::fresh) {
            std::swap(mine.signaling, _fresh);
        }
    }
    std::deque<IncomingEnvelope> _oldInbox;
    QString _oldPhone;
    QString _requestFingerprint;
    int _requestsDone = 0;
};

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable()
    {
        tarvelo::installTheme();
        a11y::enableAccessibility();
        _bench = std::make_unique<Bench>();
    }

    void qmlEngineAvailable(QQmlEngine* engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("grabDir"), qEnvironmentVariable("TARVELO_GRAB_DIR"));
        engine->rootContext()->setContextProperty(QStringLiteral("bench"), _bench.get());
    }

    void cleanupTestCase() { _bench.reset(); }

private:
    std::unique_ptr<Bench> _bench;
};

QUICK_TEST_MAIN_WITH_SETUP(tarvelo_screens, Setup)
#include "screens_main.moc"
