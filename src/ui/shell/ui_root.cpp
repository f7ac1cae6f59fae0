/*
 * Publishes one root per process through a plain pointer and wires the client's services together.
 * The constructor passes settings changes on to calls, and followSignaling() mirrors signaling
 * into `connection`. Lookups through of() and installed() throw until install() has run.
 */
#include "ui/shell/ui_root.h"

#include <QQmlEngine>

#include <stdexcept>

namespace tarvelo {

namespace {

UiRoot* installedRoot = nullptr;

ConnectionStatus::State statusOf(SignalingState state)
{
    switch (state) {
    case SignalingState::online: return ConnectionStatus::State::online;
    case SignalingState::connecting: return ConnectionStatus::State::connecting;
    // Offline leaves the switch, so a value outside the enum also reads as offline.
    case SignalingState::offline: break;
    }
    return ConnectionStatus::State::offline;
}

} // namespace

UiRoot::UiRoot(Client& client_) : client(client_)
{
    // A name given on the first start or changed in the settings goes with the next call.
    if (client.settings && client.calls) {
        // With the calls object as context, the connection ends when either side is destroyed. The
        // lambda holds the client, not this root.
        QObject::connect(client.settings.get(), &AppSettings::changed, client.calls.get(),
                         [&client_] { client_.calls->setDisplayName(client_.settings->displayName()); });
    }
}

UiRoot::~UiRoot()
{
    // A root that a later install() replaced must not clear its successor.
    if (installedRoot == this)
        installedRoot = nullptr;
}

void UiRoot::install()
{
    installedRoot = this;
}

void UiRoot::followSignaling()
{
    // Unlike the constructor, this requires its service to be set.
    SignalingClient& signaling = *client.signaling;
    const auto sync = [this, &signaling] {
        connection.setState(statusOf(signaling.state()));
        // -1 means no latency is known.
        connection.setLatencyMicros(signaling.latency() ? signaling.latency()->count() : -1);
        connection.setServerKnowsPhone(signaling.serverKnowsPhone());
    };
    QObject::connect(&signaling, &SignalingClient::changed, &connection, sync);
    QObject::connect(&signaling, &SignalingClient::presenceChanged, &connection,
                     [this, &signaling] { connection.setOnlineContacts(signaling.onlineContacts()); });
    connection.reconnect = [&signaling] { signaling.reconnectNow(); };
    connection.measure = [&signaling] { signaling.measureLatency(); };
    // Signals report only later changes, so the present state is copied once here.
    sync();
    connection.setOnlineContacts(signaling.onlineContacts());
}

UiRoot& UiRoot::of(const QObject* qmlObject)
{
    // The engine is only checked for; it does not select a root.
    if (!qmlEngine(qmlObject))
        throw std::logic_error("no services registered for this engine");
    return installed();
}

UiRoot& UiRoot::installed()
{
    if (!installedRoot)
        throw std::logic_error("no services registered for this engine");
    return *installedRoot;
}

} // namespace tarvelo
