#pragma once

// Real stores over a temporary directory, the connection status set by hand, and two call
// controllers ("me" and a peer) joined by the in-process fake network, for the screen tests.
// My services are a Client with what the screens need (settings, stores, an update checker,
// calls); the runner installs the UI root over it, and the tests drive the world through
// `fixture`.
#include "../call/fake_call_parts.h"
#include "accessibility_probe.h"

#include "call/call_controller.h"
#include "call/call_engine.h"
#include "client/client.h"
#include "data/call_log.h"
#include "data/contacts.h"
#include "data/settings.h"
#include "data/update_checker.h"
#include "ui/shell/ui_root.h"

#include <QTemporaryDir>

#include <memory>

namespace tarvelo::testing {

// Engine counters that grow on every reading: `bytesPerReading` each way and
// `packetsPerReading` expected in, `lostPerReading` of them lost; the peer reports `sentLoss`
// (0…1) of ours lost and the round trip. From reading `restartAt` on they count from zero
// again, as a fresh peer connection after an ICE restart does.
struct ScriptedStats {
    quint64 bytesPerReading = 5000;
    quint64 packetsPerReading = 50;
    quint64 lostPerReading = 0;
    double sentLoss = 0;
    double roundTripMs = 40;
    int restartAt = 0;
    int readings = 0;
    CallStats now;

    QCoro::Task<std::optional<CallStats>> read();
};

class UiFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(tarvelo::ContactBook* contacts READ contacts CONSTANT)
    Q_PROPERTY(tarvelo::CallLog* log READ log CONSTANT)
    Q_PROPERTY(tarvelo::CallController* controller READ controller CONSTANT)
    Q_PROPERTY(QString peerAddress READ peerAddress CONSTANT)

public:
    UiFixture();
    ~UiFixture() override;

    // Makes my services the ones QML and the screens reach.
    void registerForQml();

    ContactBook* contacts() const { return _client->contacts.get(); }
    AppSettings* settings() const { return _client->settings.get(); }
    CallLog* log() const { return _client->callLog.get(); }
    CallController* controller() const;
    QString peerAddress() const;

    // Back to an empty world: no contacts, no calls, no records, offline, no phone.
    Q_INVOKABLE void reset();

    // Adds a contact with fresh keys and returns its address.
    Q_INVOKABLE QString addContact(const QString& name, bool verified = false, bool keyChange = false,
                                   const QString& phone = {});
    // The peer of the fake network, in my book under `name`.
    Q_INVOKABLE void knowPeer(const QString& name, bool verified = false);
    // What a screen reader gets for the item.
    Q_INVOKABLE QString accessibleName(QQuickItem* item) const { return a11y::accessibleName(item); }
    Q_INVOKABLE int accessibleRole(QQuickItem* item) const { return a11y::accessibleRole(item); }

    // The peer's invite link under `name`.
    Q_INVOKABLE QString peerInvite(const QString& name) const;
    Q_INVOKABLE bool isVerified(const QString& address) const;
    Q_INVOKABLE bool hasPendingKey(const QString& address) const;

    // A record in my call log; `daysAgo` days before now.
    Q_INVOKABLE void record(const QString& outcome, bool incoming, bool video, const QString& name,
                            const QString& address, int daysAgo = 0, int seconds = 0);

    Q_INVOKABLE void setConnection(const QString& state, int latencyMicros = -1, bool serverKnowsPhone = false);
    Q_INVOKABLE void setOnline(const QStringList& addresses);
    Q_INVOKABLE int pings() const { return _root->connection.pings(); }
    Q_INVOKABLE int reconnects() const { return _reconnects; }
    Q_INVOKABLE void setPhone(const QString& phone);
    // The profile as on its first start: no name, no settings file (reset brings both back).
    Q_INVOKABLE void forgetSettings();
    Q_INVOKABLE QString displayName() const;
    // The name my next call's offer carries.
    Q_INVOKABLE QString offeredName() const;
    Q_INVOKABLE bool settingsStored() const;
    Q_INVOKABLE QString shellMessage() const { return _root->shell.message(); }
    Q_INVOKABLE void showMessage(const QString& text) { _root->shell.showMessage(text); }

    // Calls. The peer rings me, or answers / declines / hangs up my call; the engines connect.
    Q_INVOKABLE void peerCalls(bool video);
    Q_INVOKABLE void callPeer(bool video);
    Q_INVOKABLE void peerAccepts();
    Q_INVOKABLE void peerDeclines();
    Q_INVOKABLE void peerHangsUp();
    Q_INVOKABLE void peerTogglesCamera();
    Q_INVOKABLE void toggleMyCamera();
    Q_INVOKABLE void connectEngines();
    Q_INVOKABLE QString myState() const;
    Q_INVOKABLE QString peerState() const;
    Q_INVOKABLE int myCameraSwitches() const;
    // The call screen's quality model (a CallQuality) reads steady counters from here on,
    // every 50 ms: `receiveLossPercent` of what comes in lost, the peer reporting
    // `sendLossPercent` of ours lost, and this round trip.
    Q_INVOKABLE void scriptQuality(QObject* quality, int receiveLossPercent, double sendLossPercent, double roundTripMs);

    // The call screen's sharing model (a ScreenSharing) lists a desktop of the test's own: the
    // whole screen and two windows with drawn pictures, and a third window with none. My engine
    // says what it was asked to show; `closeSharedWindow` ends the showing as a closed window does.
    Q_INVOKABLE void fakeScreens(QObject* sharing);
    Q_INVOKABLE bool myScreenShown() const;
    // The window my engine shows (0: the whole screen, -1: nothing shown).
    Q_INVOKABLE double myShownWindow() const;
    Q_INVOKABLE void refuseScreens(bool refuse);
    Q_INVOKABLE void closeSharedWindow();

    // A fresh update checker answering with `document` (a JSON text; "" fails the request),
    // not yet checked.
    Q_INVOKABLE tarvelo::UpdateChecker* newUpdateChecker(const QString& document);
    Q_INVOKABLE void setVersionDocument(const QString& document) { _versionDocument = document; }

private:
    struct Party;
    QTemporaryDir _dir;
    FakeNetwork _network;
    std::unique_ptr<Party> _me, _peer;
    // Goes before my party: my calls run over its parts.
    std::unique_ptr<Client> _client;
    std::unique_ptr<UiRoot> _root;
    std::vector<std::unique_ptr<UpdateChecker>> _checkers;
    QString _versionDocument;
    int _reconnects = 0;
};

} // namespace tarvelo::testing
