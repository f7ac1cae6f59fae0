/*
 * Runs passes that fetch the sealed vault copy, merge it into the contact book and upload the book
 * when either side lacks something known to this object. Going online starts a pass at once, while
 * local changes start one through the _pending timer. _running admits one pass at a time, and
 * _dirty carries changes not yet uploaded over to the next pass. start() must be called before the
 * signals have any effect.
 */
#include "data/contacts_sync.h"

#include "core/hkdf.h"
#include "data/contacts.h"
#include "data/signaling_client.h"

#include <sodium.h>

namespace tarvelo {

ContactsSync::ContactsSync(ContactBook& contacts, const Identity& identity, SignalingClient& signaling,
                           std::chrono::milliseconds debounce)
    : _contacts(contacts), _identity(identity), _signaling(signaling)
{
    _pending.setSingleShot(true);
    _pending.setInterval(debounce);
    connect(&_pending, &QTimer::timeout, this, [this] { sync(); });
}

AeadKey ContactsSync::vaultKey(const Identity& identity)
{
    Bytes key = hkdfSha256(identity.seed(), {}, asBytes("tarvelo-vault-v1"));
    AeadKey aead(key);
    sodium_memzero(key.data(), key.size());
    return aead;
}

const AeadKey& ContactsSync::_vaultKey()
{
    if (!_key)
        _key = vaultKey(_identity);
    return *_key;
}

void ContactsSync::start()
{
    if (_started)
        return;
    _started = true;
    connect(&_signaling, &SignalingClient::stateChanged, this, [this](SignalingState state) {
        if (state == SignalingState::online)
            sync();
    });
    connect(&_contacts, &ContactBook::changed, this, &ContactsSync::_onLocalChange);
    // A client that is already online sends no further transition, so the first pass is started
    // here.
    if (_signaling.state() == SignalingState::online)
        sync();
}

void ContactsSync::_onLocalChange()
{
    _dirty = true;
    ++_changes;
    // Restarts the running timer, so a burst of edits leads to one pass, a full interval after the
    // last of them.
    _pending.start();
}

QCoro::Task<void> ContactsSync::sync()
{
    if (_running || _signaling.state() != SignalingState::online)
        co_return;
    _running = true;
    // A merge that alters the book also emits changed() and raises _changes. _dirty then stays
    // set, and the timer starts one more pass to settle it.
    const quint64 changesBefore = _changes;
    bool completed = false;
    try {
        completed = co_await _pass();
    } catch (...) {
        // A failed pass is silent; the book stays dirty, so the next pass uploads.
    }
    // A change made while the pass ran may not be in what it uploaded: keep it for the next pass.
    if (completed && _changes == changesBefore)
        _dirty = false;
    _running = false;
    emit changed();
}

QCoro::Task<bool> ContactsSync::_pass()
{
    const VaultRecord record = co_await _signaling.vaultGet();
    _version = record.version;
    bool upload = _dirty || !record.blob;
    if (record.blob) {
        // An exception from opening or merging leaves the pass before _push, so the vault keeps
        // its content.
        const Json stored = _vaultKey().open(record.blob->toStdString());
        if (co_await _contacts.merge(stored))
            upload = true;
    }
    if (upload)
        co_await _push();
    co_return true;
}

QCoro::Task<void> ContactsSync::_push()
{
    QString blob = QString::fromStdString(_vaultKey().seal(_contacts.snapshot()));
    VaultPutResult result = co_await _signaling.vaultPut(_version, blob);
    // Another device wrote first. Say this put was based on version 4 and the result reports 5:
    // the returned blob is merged, and the combined book is sealed again and put on top of 5.
    if (result.conflict && result.blob) {
        const Json stored = _vaultKey().open(result.blob->toStdString());
        co_await _contacts.merge(stored);
        _version = result.version;
        blob = QString::fromStdString(_vaultKey().seal(_contacts.snapshot()));
        result = co_await _signaling.vaultPut(_version, blob);
    }
    _version = result.version;
}

} // namespace tarvelo
