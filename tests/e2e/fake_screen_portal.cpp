// A desktop portal of the tests' own with only its ScreenCast interface, on the session bus it
// is started on: what the user "picks" is the PipeWire node given on the command line, and the
// PipeWire connection it hands out is one to the PipeWire daemon of the test
// ($XDG_RUNTIME_DIR/pipewire-0).
//
//   fake_screen_portal --node ID [--cancel] [--close-after SECONDS]
//
// --cancel answers Start as a user who closed the picker; --close-after ends the cast from the
// desktop's side that long after it started. Every call is logged on stdout, one line each.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QTimer>

#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString root = QStringLiteral("/org/freedesktop/portal/desktop");
const QString screenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");

struct StreamSize {
    int width = 0, height = 0;
};
struct Stream {
    uint node = 0;
    QVariantMap properties;
};

// The order of the fields between beginStructure() and endStructure() sets the D-Bus type, here
// two integers, (ii). The reading operator has to take them in the same order.
QDBusArgument& operator<<(QDBusArgument& out, const StreamSize& size)
{
    out.beginStructure();
    out << size.width << size.height;
    out.endStructure();
    return out;
}
// This program only sends sizes, but qDBusRegisterMetaType needs both directions to exist.
const QDBusArgument& operator>>(const QDBusArgument& in, StreamSize& size)
{
    in.beginStructure();
    in >> size.width >> size.height;
    in.endStructure();
    return in;
}
// Goes out as (ua{sv}): the node number, then a map of named properties.
QDBusArgument& operator<<(QDBusArgument& out, const Stream& stream)
{
    out.beginStructure();
    out << stream.node << stream.properties;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Stream& stream)
{
    in.beginStructure();
    in >> stream.node >> stream.properties;
    in.endStructure();
    return in;
}

} // namespace

// The macro specialises a Qt template and must stand at global scope, which is why the unnamed
// namespace is closed above and opened again below.
Q_DECLARE_METATYPE(StreamSize)
Q_DECLARE_METATYPE(Stream)

namespace {

void say(const QString& line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    // Output into a pipe is buffered in blocks, so without the flush a program waiting for a line
    // such as READY might not see it in time.
    std::fflush(stdout);
}

// A new connection to the test's PipeWire daemon; -1 when there is none.
int pipeWireConnection()
{
    // PIPEWIRE_REMOTE replaces the socket name when it is set and not empty. With
    // XDG_RUNTIME_DIR=/run/user/1000 and no such variable, the path is /run/user/1000/pipewire-0.
    const QByteArray path = qgetenv("XDG_RUNTIME_DIR") + "/" + (qEnvironmentVariableIsEmpty("PIPEWIRE_REMOTE") ? QByteArray("pipewire-0") : qgetenv("PIPEWIRE_REMOTE"));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, to leave room for the closing zero byte: with a sun_path of 108
    // bytes, the longest path is 107. The zero itself comes from the empty initialiser of address.
    if (size_t(path.size()) >= sizeof(address.sun_path))
        return -1;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// One object answers for the whole tree below root, because the paths of sessions and requests are
// made up while it runs and cannot be registered beforehand. It remembers only the session created
// last.
class Portal : public QDBusVirtualObject {
public:
    uint node = 0;
    bool cancel = false;
    int closeAfterSeconds = 0;

    QString introspect(const QString&) const override { return QString(); }

    // Returning true tells Qt that the message was dealt with; after false, Qt answers the caller
    // with an error itself. So a branch that returns true sends its own reply first.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        QDBusConnection bus = connection;
        const QString member = message.member();
        const QVariantList in = message.arguments();
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
            // Get passes the interface name first and the property name second, hence in.value(1)
            // below. It answers with a single variant, GetAll with the whole map.
            const QVariantMap properties{{QStringLiteral("version"), uint(4)},
                                         {QStringLiteral("AvailableSourceTypes"), uint(1 | 2)},
                                         {QStringLiteral("AvailableCursorModes"), uint(1 | 2 | 4)}};
            if (member == QLatin1String("GetAll"))
                bus.send(message.createReply(QVariant(properties)));
            else if (member == QLatin1String("Get"))
                bus.send(message.createReply(QVariant::fromValue(QDBusVariant(properties.value(in.value(1).toString())))));
            else
                return false;
            return true;
        }
        if (message.interface() == QLatin1String("org.freedesktop.portal.Session") && member == QLatin1String("Close")) {
            say(QStringLiteral("Close %1").arg(message.path()));
            bus.send(message.createReply());
            return true;
        }
        if (message.interface() != screenCast)
            return false;
        // The options are the last argument of the ScreenCast calls handled here. Without
        // arguments the index is -1, for which value() gives an empty variant, and so an empty
        // map.
        const QVariantMap options = qdbus_cast<QVariantMap>(in.value(in.size() - 1));
        // Turns the caller's unique bus name into a path element: ":1.42" becomes "1_42". By the
        // portal convention, a client can work out the request path in the same way and listen for
        // the Response before it makes the call.
        const QString sender = message.service().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString request = QStringLiteral("%1/request/%2/%3").arg(root, sender, options.value(QStringLiteral("handle_token")).toString());
        // This call gets the descriptor directly in its reply, without a Response signal, so it is
        // finished before the common ending below.
        if (member == QLatin1String("OpenPipeWireRemote")) {
            const int fd = pipeWireConnection();
            say(QStringLiteral("OpenPipeWireRemote %1").arg(fd >= 0 ? QStringLiteral("connected") : QStringLiteral("failed")));
            if (fd < 0) {
                bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.Failed"), QStringLiteral("no PipeWire")));
                return true;
            }
            bus.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fd))));
            // QDBusUnixFileDescriptor holds a duplicate, so closing ours does not harm the reply;
            // leaving it open would leak one descriptor per call.
            close(fd);
            return true;
        }
        // Zero reports success; Start changes it to 1 when the user is to have cancelled, and then
        // results stays empty.
        uint response = 0;
        QVariantMap results;
        if (member == QLatin1String("CreateSession")) {
            // Kept for the Closed signal that Start may schedule later; a further CreateSession
            // replaces it.
            session = QStringLiteral("%1/session/%2/%3").arg(root, sender, options.value(QStringLiteral("session_handle_token")).toString());
            results.insert(QStringLiteral("session_handle"), session);
            say(QStringLiteral("CreateSession %1").arg(session));
        } else if (member == QLatin1String("SelectSources")) {
            say(QStringLiteral("SelectSources types=%1 cursor_mode=%2 multiple=%3 persist_mode=%4")
                    .arg(options.value(QStringLiteral("types")).toUInt())
                    .arg(options.value(QStringLiteral("cursor_mode")).toUInt())
                    .arg(options.value(QStringLiteral("multiple")).toBool() ? QStringLiteral("true") : QStringLiteral("false"))
                    .arg(options.value(QStringLiteral("persist_mode")).toUInt()));
        } else if (member == QLatin1String("Start")) {
            say(QStringLiteral("Start %1").arg(cancel ? QStringLiteral("cancelled") : QStringLiteral("node %1").arg(node)));
            if (cancel) {
                response = 1;
            } else {
                Stream stream{node, {{QStringLiteral("size"), QVariant::fromValue(StreamSize{640, 360})},
                                     {QStringLiteral("source_type"), uint(2)}}};
                results.insert(QStringLiteral("streams"), QVariant::fromValue(QList<Stream>{stream}));
                results.insert(QStringLiteral("restore_token"), QStringLiteral("fake-restore-token"));
                if (closeAfterSeconds > 0) {
                    // Copied now, since another CreateSession could change the member before the
                    // timer fires.
                    const QString closing = session;
                    QTimer::singleShot(closeAfterSeconds * 1000, [bus, closing]() mutable {
                        say(QStringLiteral("Closed %1").arg(closing));
                        QDBusMessage closed = QDBusMessage::createSignal(closing, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"));
                        closed << QVariantMap();
                        bus.send(closed);
                    });
                }
            }
        } else {
            // Unknown methods leave here, before a request path is answered or a Response sent.
            return false;
        }
        // The reply with the request path goes out first and the Response signal second, on the
        // same connection, so the client learns the path before the outcome arrives.
        bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QDBusMessage answer = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        answer << response << results;
        bus.send(answer);
        return true;
    }

private:
    QString session;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // All three types have to be known to Qt D-Bus before the first Start is answered, the list as
    // well as its elements; otherwise the streams could not be put into a message.
    qDBusRegisterMetaType<StreamSize>();
    qDBusRegisterMetaType<Stream>();
    qDBusRegisterMetaType<QList<Stream>>();
    Portal portal;
    const QStringList arguments = app.arguments();
    const auto value = [&](const char* name) {
        const qsizetype at = arguments.lastIndexOf(QLatin1String(name)); // the last one counts
        // An option that is absent, or last with nothing after it, gives an empty text, which the
        // conversions below turn into 0. For --close-after that means the cast is never ended from
        // this side.
        return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
    };
    portal.node = value("--node").toUInt();
    portal.cancel = arguments.contains(QStringLiteral("--cancel"));
    portal.closeAfterSeconds = value("--close-after").toInt();
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object is registered before the name, so a client that sees the name appear finds
    // something behind it. SubPath also brings in messages for the session paths below root.
    if (!bus.registerVirtualObject(root, &portal, QDBusConnection::SubPath) || !bus.registerService(service)) {
        std::fprintf(stderr, "cannot serve %s: %s\n", qPrintable(service), qPrintable(bus.lastError().message()));
        return 1;
    }
    // Printed only once both registrations have succeeded, so whoever started the program can wait
    // for this line before making calls.
    say(QStringLiteral("READY"));
    return app.exec();
}
