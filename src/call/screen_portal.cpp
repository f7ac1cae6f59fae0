#include "call/screen_portal.h"

#include "async/next_emission.h"

#include <QCoroDBusPendingCall>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <optional>

namespace tarvelo {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString screenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// SelectSources' bits and modes.
constexpr uint sourceMonitor = 1, sourceWindow = 2;
constexpr uint cursorEmbedded = 2;
constexpr uint persistWhileRunning = 1;
// Steps that ask the user nothing answer at once; one that does not has lost its portal.
constexpr std::chrono::seconds quickAnswer{30};

// The choice the portal last confirmed, so that the next share in this process skips its
// picker where the portal allows that (portal version 4 and later).
QString& restoreToken()
{
    static QString token;
    return token;
}

QString nextToken()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("tarvelo%1").arg(++counter);
}

// Where the portal announces the answer to the request of `token`: a path made of this
// connection's unique name (":1.42" → "1_42") and the token.
QString requestPath(const QDBusConnection& bus, const QString& token)
{
    QString sender = bus.baseService();
    sender.remove(0, sender.startsWith(QLatin1Char(':')) ? 1 : 0).replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("%1/request/%2/%3").arg(portalPath, sender, token);
}

QString errorText(const QDBusMessage& reply)
{
    return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
}

} // namespace

namespace detail {

// One portal request: its Response signal, listened to from before the call is made (the
// portal may answer before its reply to the call arrives).
class PortalRequest : public QObject {
    Q_OBJECT

public:
    PortalRequest(QDBusConnection bus, const QString& path) : _bus(std::move(bus)) { listen(path); }
    ~PortalRequest() override { _forget(); }

    // Portals older than the request path convention answer at the path their reply names.
    void listen(const QString& path)
    {
        if (path.isEmpty() || path == _path)
            return;
        _forget();
        _path = path;
        _bus.connect(portalService, _path, requestInterface, QStringLiteral("Response"), this,
                     SLOT(_onResponse(uint, QVariantMap)));
    }

    std::optional<uint> code;
    QVariantMap results;

signals:
    void responded();

private slots:
    void _onResponse(uint response, const QVariantMap& values)
    {
        if (code)
            return;
        code = response;
        results = values;
        emit responded();
    }

private:
    void _forget()
    {
        if (!_path.isEmpty())
            _bus.disconnect(portalService, _path, requestInterface, QStringLiteral("Response"), this,
                            SLOT(_onResponse(uint, QVariantMap)));
    }

    QDBusConnection _bus;
    QString _path;
};

} // namespace detail

namespace {

QCoro::Task<QDBusMessage> callPortal(QDBusConnection bus, const QString& path, const QString& interface,
                                     const QString& method, const QVariantList& arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, path, interface, method);
    call.setArguments(arguments);
    const QDBusMessage reply = co_await QDBusPendingCall(bus.asyncCall(call));
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw ScreenPortalError(errorText(reply).toStdString());
    co_return reply;
}

// A ScreenCast method that answers through a request: the Response's results. `interactive`
// steps wait for the user as long as it takes.
QCoro::Task<QVariantMap> request(QDBusConnection bus, const QString& method, QVariantList arguments,
                                 QVariantMap options, bool interactive = false)
{
    const QString token = nextToken();
    options.insert(QStringLiteral("handle_token"), token);
    detail::PortalRequest pending(bus, requestPath(bus, token));
    arguments.push_back(options);
    const QDBusMessage reply = co_await callPortal(bus, portalPath, screenCast, method, arguments);
    pending.listen(reply.arguments().value(0).value<QDBusObjectPath>().path());
    if (!pending.code) {
        const std::optional<std::chrono::milliseconds> limit =
            interactive ? std::nullopt : std::optional<std::chrono::milliseconds>(quickAnswer);
        if (!co_await nextEmission(&pending, &detail::PortalRequest::responded, limit))
            throw ScreenPortalError(method.toStdString() + ": the portal did not answer");
    }
    if (*pending.code == 1)
        throw ScreenPortalError(method.toStdString() + ": cancelled", true);
    if (*pending.code != 0)
        throw ScreenPortalError(method.toStdString() + ": refused by the portal");
    co_return pending.results;
}

// The node of the first of Start's streams, a(ua{sv}).
std::optional<quint32> firstStream(const QVariant& streams)
{
    if (!streams.canConvert<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument list = streams.value<QDBusArgument>();
    std::optional<quint32> first;
    list.beginArray();
    while (!list.atEnd()) {
        quint32 node = 0;
        QVariantMap properties;
        list.beginStructure();
        list >> node >> properties;
        list.endStructure();
        if (!first)
            first = node;
    }
    list.endArray();
    return first;
}

} // namespace

ScreenPortalSession::ScreenPortalSession(QDBusConnection bus) : _bus(std::move(bus)) {}

bool ScreenPortalSession::offeredOn(const QDBusConnection& bus)
{
    const QDBusConnectionInterface* names = bus.interface();
    return names
        && (names->isServiceRegistered(portalService).value()
            || names->activatableServiceNames().value().contains(portalService));
}

ScreenPortalSession::~ScreenPortalSession()
{
    if (_handle.isEmpty())
        return;
    _bus.disconnect(portalService, _handle, sessionInterface, QStringLiteral("Closed"), this, SLOT(_onClosed()));
    if (_open) {
        // Not waited for: the portal ends the cast whether or not anyone hears its reply.
        _bus.asyncCall(QDBusMessage::createMethodCall(portalService, _handle, sessionInterface, QStringLiteral("Close")));
    }
}

void ScreenPortalSession::_onClosed()
{
    if (!std::exchange(_open, false))
        return;
    emit closed();
}

QCoro::Task<std::unique_ptr<ScreenPortalSession>> ScreenPortalSession::open(QDBusConnection bus)
{
    if (!bus.isConnected())
        throw ScreenPortalError("no session bus");
    // What this portal offers (and whether there is one: the call starts it if need be).
    // (Arguments are built before each co_await: GCC 12 cannot keep initializer lists across one.)
    const QVariantList ofScreenCast{screenCast};
    const QDBusMessage about = co_await callPortal(bus, portalPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                   QStringLiteral("GetAll"), ofScreenCast);
    const QVariantMap properties = qdbus_cast<QVariantMap>(about.arguments().value(0));
    const uint version = properties.value(QStringLiteral("version")).toUInt();
    const uint sourceTypes = properties.value(QStringLiteral("AvailableSourceTypes"), sourceMonitor).toUInt();
    const uint cursorModes = properties.value(QStringLiteral("AvailableCursorModes")).toUInt();

    const QVariantMap sessionOptions{{QStringLiteral("session_handle_token"), nextToken()}};
    const QVariantMap created = co_await request(bus, QStringLiteral("CreateSession"), {}, sessionOptions);
    std::unique_ptr<ScreenPortalSession> session(new ScreenPortalSession(bus));
    session->_handle = created.value(QStringLiteral("session_handle")).toString();
    if (session->_handle.isEmpty())
        throw ScreenPortalError("CreateSession: no session");
    session->_open = true;
    bus.connect(portalService, session->_handle, sessionInterface, QStringLiteral("Closed"), session.get(),
                SLOT(_onClosed()));
    const QDBusObjectPath handle(session->_handle);

    const uint types = (sourceMonitor | sourceWindow) & sourceTypes;
    QVariantMap selection{{QStringLiteral("types"), types ? types : sourceMonitor}, {QStringLiteral("multiple"), false}};
    if (cursorModes & cursorEmbedded)
        selection.insert(QStringLiteral("cursor_mode"), cursorEmbedded);
    if (version >= 4) {
        selection.insert(QStringLiteral("persist_mode"), persistWhileRunning);
        if (!restoreToken().isEmpty())
            selection.insert(QStringLiteral("restore_token"), restoreToken());
    }
    const QVariantList ofSession{QVariant::fromValue(handle)};
    co_await request(bus, QStringLiteral("SelectSources"), ofSession, selection);

    // The portal's own picker: as long as the user takes. (No parent window: this process
    // has no handle the portal could place its dialog over.)
    const QVariantList startArguments{QVariant::fromValue(handle), QString()};
    const QVariantMap started = co_await request(bus, QStringLiteral("Start"), startArguments, {}, true);
    const std::optional<quint32> node = firstStream(started.value(QStringLiteral("streams")));
    if (!node)
        throw ScreenPortalError("Start: no stream");
    session->_node = *node;
    if (const QString token = started.value(QStringLiteral("restore_token")).toString(); !token.isEmpty())
        restoreToken() = token;

    const QVariantList remoteArguments{QVariant::fromValue(handle), QVariantMap()};
    const QDBusMessage remote =
        co_await callPortal(bus, portalPath, screenCast, QStringLiteral("OpenPipeWireRemote"), remoteArguments);
    session->_remote = qdbus_cast<QDBusUnixFileDescriptor>(remote.arguments().value(0));
    if (!session->_remote.isValid())
        throw ScreenPortalError("OpenPipeWireRemote: no PipeWire connection");
    // The portal may have ended the session while it was being set up.
    if (!session->_open)
        throw ScreenPortalError("the portal closed the session");
    co_return session;
}

} // namespace tarvelo

#include "screen_portal.moc"
