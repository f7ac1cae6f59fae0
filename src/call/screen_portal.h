#pragma once

// The desktop portal's screen cast (org.freedesktop.portal.ScreenCast), the way a Wayland
// session lets an application read its screen: the portal shows its own picker of screens and
// windows, and what the user chose arrives as a PipeWire node behind a PipeWire connection
// that the portal opens for this process only.
#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

#include <memory>
#include <stdexcept>

namespace tarvelo {

// Why the portal gave no screen. `cancelled`: the user closed its picker without choosing.
class ScreenPortalError : public std::runtime_error {
public:
    ScreenPortalError(const std::string& what, bool cancelled = false)
        : std::runtime_error(what), _cancelled(cancelled)
    {
    }
    bool cancelled() const { return _cancelled; }

private:
    bool _cancelled;
};

// One screen cast of the portal, from the user's choice until it is closed. The PipeWire
// connection (`remote`) is this object's: `pipewiresrc` reads a duplicate of it.
class ScreenPortalSession : public QObject {
    Q_OBJECT

public:
    // Asks the portal for a screen or window: CreateSession, SelectSources (a monitor or a
    // window, the cursor drawn into the picture, the choice kept for the next time while this
    // process runs), Start (the portal's picker; waits as long as the user does), then
    // OpenPipeWireRemote. ScreenPortalError when the session has no portal, the user cancels,
    // or the portal refuses.
    static QCoro::Task<std::unique_ptr<ScreenPortalSession>> open(QDBusConnection bus = QDBusConnection::sessionBus());
    // Closes the portal's session (the desktop stops its "screen is shared" indicator).
    ~ScreenPortalSession() override;

    // Whether `bus` has the desktop portal, running or to be started on the first call.
    static bool offeredOn(const QDBusConnection& bus);

    int remoteFd() const { return _remote.fileDescriptor(); }
    quint32 node() const { return _node; }

signals:
    // The portal ended the session (the user stopped it from the desktop, or the source went
    // away).
    void closed();

private slots:
    void _onClosed();

private:
    explicit ScreenPortalSession(QDBusConnection bus);

    QDBusConnection _bus;
    QString _handle;
    QDBusUnixFileDescriptor _remote;
    quint32 _node = 0;
    bool _open = false;
};

} // namespace tarvelo
