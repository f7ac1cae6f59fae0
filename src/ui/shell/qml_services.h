// The services of the installed UiRoot, declared to QML as singletons of the Tarvelo module
// under their own type names (`ContactBook.all()`, `CallController.call`, `AppShell.open(…)`),
// so qmllint knows every one of them. Each singleton is the installed root's object; a service
// the root's client does not have is null. A new service gets one declaration here, in the same
// form, and its member in Client (or UiRoot).
#pragma once

#include "ui/shell/ui_root.h"

#include "call/call_controller.h"
#include "call/media_devices.h"
#include "data/call_log.h"
#include "data/contacts.h"
#include "data/settings.h"
#include "data/update_checker.h"
#include "ui/models/connection_status.h"
#include "ui/shell/app_shell.h"

#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

namespace tarvelo {

namespace qml {

// The engine never owns a service.
template <typename T>
T* service(T* object)
{
    if (object)
        QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    return object;
}

} // namespace qml

// The profile's settings.
struct AppSettingsSingleton {
    Q_GADGET
    QML_FOREIGN(tarvelo::AppSettings)
    QML_NAMED_ELEMENT(AppSettings)
    QML_SINGLETON

public:
    static AppSettings* create(QQmlEngine*, QJSEngine*)
    {
        UiRoot& root = UiRoot::installed();
        return qml::service(root.client.settings.get());
    }
};

// The contact book.
struct ContactBookSingleton {
    Q_GADGET
    QML_FOREIGN(tarvelo::ContactBook)
    QML_NAMED_ELEMENT(ContactBook)
    QML_SINGLETON

public:
    static ContactBook* create(QQmlEngine*, QJSEngine*)
    {
        UiRoot& root = UiRoot::installed();
        return qml::service(root.client.contacts.get());
    }
};

// The call log.
struct CallLogSingleton {
    Q_GADGET
    QML_FOREIGN(tarvelo::CallLog)
    QML_NAMED_ELEMENT(CallLog)
    QML_SINGLETON

public:
    static CallLog* create(QQmlEngine*, QJSEngine*)
    {
        UiRoot& root = UiRoot::installed();
        return qml::service(root.client.callLog.get());
    }
};

// Update checks.
struct UpdateCheckerSingleton {
    Q_GADGET
    QML_FOREIGN(tarvelo::UpdateChecker)
    QML_NAMED_ELEMENT(UpdateChecker)
    QML_SINGLETON

public:
    static UpdateChecker* create(QQmlEngine*, QJSEngine*)
    {
        UiRoot& root = UiRoot::installed();
        return qml::service(root.client.updates.get());
    }
};

// Calls.
struct CallControllerSingleton {
    Q_GADGET
    QML_FOREIGN(tarvelo::CallController)
    QML_NAMED_ELEMENT(CallController)
    QML_SINGLETON

public:
    static CallController* create(QQmlEngine*, QJSEngine*)
    {
        UiRoot& root = UiRoot::installed();
        return qml::service(root.client.calls.get());
    }
};

// The machine's microphones, speakers and cameras, and the ones chosen.
struct MediaDevicesSingleton {
    Q_GADGET
    QML_FOREIGN(tarvelo::MediaDevices)
    QML_NAMED_ELEMENT(MediaDevices)
    QML_SINGLETON

public:
    static MediaDevices* create(QQmlEngine*, QJSEngine*)
    {
        UiRoot& root = UiRoot::installed();
        return qml::service(root.client.devices.get());
    }
};

// The connection as the screens show it.
struct ConnectionStatusSingleton {
    Q_GADGET
    QML_FOREIGN(tarvelo::ConnectionStatus)
    QML_NAMED_ELEMENT(ConnectionStatus)
    QML_SINGLETON

public:
    static ConnectionStatus* create(QQmlEngine*, QJSEngine*)
    {
        UiRoot& root = UiRoot::installed();
        return qml::service(&root.connection);
    }
};

// The screen stack and the snack bar.
struct AppShellSingleton {
    Q_GADGET
    QML_FOREIGN(tarvelo::AppShell)
    QML_NAMED_ELEMENT(AppShell)
    QML_SINGLETON

public:
    static AppShell* create(QQmlEngine*, QJSEngine*)
    {
        UiRoot& root = UiRoot::installed();
        return qml::service(&root.shell);
    }
};

} // namespace tarvelo
