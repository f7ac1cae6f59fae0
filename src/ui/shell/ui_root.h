// What the screens of this module reach: the services of the client, and what only a window has
// (the screen stack and snack bar, the connection as the screens show it, the version).
#pragma once

#include "client/client.h"
#include "ui/models/connection_status.h"
#include "ui/shell/app_shell.h"

#include <QString>

namespace tarvelo {

// One per process, made by whoever composes the window (the application, a test runner) over
// its client, and installed before the first engine loads a screen. The module's QML
// singletons (`ContactBook`, `CallController`, `AppShell`, …; see qml_services.h) are the
// installed root's objects; the C++ of the screens finds them through `UiRoot::of(this)`.
// A test may leave the client's services it does not need unset.
class UiRoot {
public:
    // The client's calls (when made) take the name from its settings as it changes.
    explicit UiRoot(Client& client);
    ~UiRoot();
    UiRoot(const UiRoot&) = delete;
    UiRoot& operator=(const UiRoot&) = delete;

    // The root behind the QML singletons and `of`. The root must outlive every engine.
    void install();
    // The connection status follows the client's signaling connection from now on.
    void followSignaling();

    // The installed root, for an object made by a QML engine; throws std::logic_error for an
    // object of no engine, or when no root is installed.
    static UiRoot& of(const QObject* qmlObject);
    // The installed root; throws std::logic_error when there is none.
    static UiRoot& installed();

    Client& client;
    ConnectionStatus connection;
    AppShell shell;
    // The application's version information; empty while not known.
    QString appVersion;
    QString appBuild;
};

} // namespace tarvelo
