/*
 * Publishes the application's C++ services to QML and leads C++ code back to them.
 * registerUiServices registers the services that are set, then the registry itself, whose type id
 * it keeps in a process-wide variable; UiServices::of uses that id to fetch the registry from an
 * object's engine.
 */
#include "ui/ui_services.h"

#include "call/call_controller.h"
#include "call/media_devices.h"
#include "data/address_book.h"
#include "data/call_log.h"
#include "data/contacts.h"
#include "data/contacts_sync.h"
#include "data/push.h"
#include "data/settings.h"
#include "data/signaling_client.h"
#include "data/transfer.h"
#include "data/update_checker.h"
#include "ui/app_shell.h"
#include "ui/connection_status.h"

#include <QQmlEngine>

#include <stdexcept>

namespace tarvelo {

namespace {

int servicesTypeId = -1;

template <typename T>
void registerByType(const char* typeName, T* service)
{
    // An unset service is skipped, so its type name gets no instance here.
    if (!service)
        return;
    // The engine must not delete an object that C++ owns.
    QQmlEngine::setObjectOwnership(service, QQmlEngine::CppOwnership);
    qmlRegisterSingletonInstance("Tarvelo", 1, 0, typeName, service);
}

} // namespace

UiServices& UiServices::of(const QObject* qmlObject)
{
    QQmlEngine* engine = qmlEngine(qmlObject);
    // A null engine means the object belongs to no QML engine; a negative id means
    // registerUiServices has not run.
    if (!engine || servicesTypeId < 0)
        throw std::logic_error("no services registered for this engine");
    auto* services = engine->singletonInstance<UiServices*>(servicesTypeId);
    if (!services)
        throw std::logic_error("no services registered for this engine");
    return *services;
}

void registerUiServices(UiServices* services)
{
    registerByType("AppSettings", services->settings);
    registerByType("ContactBook", services->contacts);
    registerByType("CallLog", services->callLog);
    registerByType("SignalingClient", services->signaling);
    registerByType("UpdateChecker", services->updates);
    registerByType("CallController", services->calls);
    registerByType("MediaDevices", services->devices);
    registerByType("PushService", services->push);
    registerByType("AddressBookSync", services->addressBook);
    registerByType("ContactsSync", services->contactsSync);
    registerByType("IdentityTransfer", services->transfer);
    registerByType("ConnectionStatus", services->connection);
    registerByType("AppShell", services->shell);
    QQmlEngine::setObjectOwnership(services, QQmlEngine::CppOwnership);
    // Stored last, so UiServices::of starts to work only after the services are registered.
    servicesTypeId = qmlRegisterSingletonInstance("Tarvelo", 1, 0, "Services", services);
}

} // namespace tarvelo
