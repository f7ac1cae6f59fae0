// The services the screens of this module reach, handed over once by the composition root.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tarvelo {

class AddressBookSync;
class AppSettings;
class AppShell;
class CallController;
class CallLog;
class ConnectionStatus;
class ContactBook;
class ContactsSync;
class Identity;
class MediaDevices;
class IdentityTransfer;
class PushService;
class SignalingClient;
class UpdateChecker;

// The application's service registry. The composition root fills one instance and registers it
// with `registerUiServices` before QML loads. QML finds each service by its type
// (`ContactBook.all()`, `CallController.call`, …); C++ helpers of the screens find them through
// `UiServices::of(this)`. A test may leave the services it does not need unset.
class UiServices : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Services)
    QML_UNCREATABLE("Registered by the application")

public:
    explicit UiServices(QObject* parent = nullptr) : QObject(parent) {}

    const Identity* identity = nullptr;
    AppSettings* settings = nullptr;
    ContactBook* contacts = nullptr;
    CallLog* callLog = nullptr;
    SignalingClient* signaling = nullptr;
    UpdateChecker* updates = nullptr;
    CallController* calls = nullptr;
    MediaDevices* devices = nullptr;
    PushService* push = nullptr;
    AddressBookSync* addressBook = nullptr;
    ContactsSync* contactsSync = nullptr;
    IdentityTransfer* transfer = nullptr;
    ConnectionStatus* connection = nullptr;
    AppShell* shell = nullptr;
    // The application's version information; empty while not known.
    QString appVersion;
    QString appBuild;

    // The registry of the engine that created the object; throws std::logic_error when the
    // composition root registered none.
    static UiServices& of(const QObject* qmlObject);
};

// Makes every service set in `services` the singleton instance of its own type in the Tarvelo
// module, and `services` the registry behind `UiServices::of`. Call once per process, before
// the first engine loads a screen; the objects must outlive every engine.
void registerUiServices(UiServices* services);

} // namespace tarvelo
