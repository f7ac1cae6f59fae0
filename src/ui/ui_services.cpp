#include "ui/ui_services.h"

#include "data/contacts.h"
#include "data/settings.h"
#include "data/signaling_client.h"
#include "data/update_checker.h"

#include <QQmlEngine>

#include <stdexcept>

namespace tarvelo {

namespace {
int servicesTypeId = -1;
} // namespace

UiServices& UiServices::of(const QObject* qmlObject)
{
    QQmlEngine* engine = qmlEngine(qmlObject);
    if (!engine || servicesTypeId < 0)
        throw std::logic_error("no services registered for this engine");
    auto* services = engine->singletonInstance<UiServices*>(servicesTypeId);
    if (!services)
        throw std::logic_error("no services registered for this engine");
    return *services;
}

QObject* UiServices::settingsObject() const { return settings; }
QObject* UiServices::contactsObject() const { return contacts; }
QObject* UiServices::signalingObject() const { return signaling; }
QObject* UiServices::updatesObject() const { return updates; }

void registerUiServices(UiServices* services)
{
    QQmlEngine::setObjectOwnership(services, QQmlEngine::CppOwnership);
    servicesTypeId = qmlRegisterSingletonInstance("Tarvelo", 1, 0, "Services", services);
}

} // namespace tarvelo
