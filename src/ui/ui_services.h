// The services the screens of this module reach, handed over once by the composition root.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

class QQmlEngine;

namespace tarvelo {

class AppSettings;
class CallController;
class ContactBook;
class Identity;
class IdentityTransfer;
class PushService;
class SignalingClient;
class UpdateChecker;

// The application's service registry for the screens of this module. The composition root
// fills one instance and registers it with `registerUiServices` before QML loads; screen
// helpers find it through `UiServices::of(this)`. QML reads the change-notifying services
// from its properties (`Services.settings.displayName`, `Services.signaling.stateName`, ...).
class UiServices : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Services)
    QML_UNCREATABLE("Registered by the application")
    Q_PROPERTY(QObject* settings READ settingsObject CONSTANT)
    Q_PROPERTY(QObject* contacts READ contactsObject CONSTANT)
    Q_PROPERTY(QObject* signaling READ signalingObject CONSTANT)
    Q_PROPERTY(QObject* updates READ updatesObject CONSTANT)
    Q_PROPERTY(QString appVersion MEMBER appVersion CONSTANT)
    Q_PROPERTY(QString appBuild MEMBER appBuild CONSTANT)

public:
    explicit UiServices(QObject* parent = nullptr) : QObject(parent) {}

    const Identity* identity = nullptr;
    AppSettings* settings = nullptr;
    ContactBook* contacts = nullptr;
    SignalingClient* signaling = nullptr;
    IdentityTransfer* transfer = nullptr;
    PushService* push = nullptr;
    UpdateChecker* updates = nullptr;
    CallController* calls = nullptr;
    // The application's version information; empty while not known.
    QString appVersion;
    QString appBuild;

    // The registry of the engine that created the object; throws std::logic_error when the
    // composition root registered none.
    static UiServices& of(const QObject* qmlObject);

private:
    QObject* settingsObject() const;
    QObject* contactsObject() const;
    QObject* signalingObject() const;
    QObject* updatesObject() const;
};

// Makes `services` the `Services` singleton of the Tarvelo module for every engine created
// afterwards. Call once, before the first engine loads a screen.
void registerUiServices(UiServices* services);

} // namespace tarvelo
