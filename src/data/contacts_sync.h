#pragma once

#include "core/crypto/envelope.h"
#include "core/crypto/identity.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <optional>

namespace tarvelo {

class ContactBook;
class SignalingClient;

// Keeps the contact book and the server's sealed, versioned copy of it (the contacts vault)
// in step: a pass on every transition to online and a few seconds after local changes.
class ContactsSync : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY changed)

public:
    static constexpr std::chrono::milliseconds defaultDebounce{3000};

    ContactsSync(ContactBook& contacts, const Identity& identity, SignalingClient& signaling,
                 std::chrono::milliseconds debounce = defaultDebounce);

    void start();
    // One pass. Never fails towards its caller; a pass asked for while one runs is dropped.
    QCoro::Task<void> sync();

    bool running() const { return _running; }
    bool dirty() const { return _dirty; }
    qint64 version() const { return _version; }

    // The vault key: HKDF-SHA-256 of the seed, empty salt, info "tarvelo-vault-v1".
    static AeadKey vaultKey(const Identity& identity);

signals:
    void changed();

private:
    void _onLocalChange();
    QCoro::Task<bool> _pass();
    QCoro::Task<void> _push();
    const AeadKey& _vaultKey();

    ContactBook& _contacts;
    const Identity& _identity;
    SignalingClient& _signaling;
    QTimer _pending;
    std::optional<AeadKey> _key;
    qint64 _version = 0;
    bool _running = false;
    bool _dirty = false;
    bool _started = false;
    // Counts local changes, so that a change made while a pass uploads stays dirty.
    quint64 _changes = 0;
};

} // namespace tarvelo
