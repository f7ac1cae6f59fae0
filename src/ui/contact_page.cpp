/*
 * Shows one contact and acts on it. The model keeps the address and looks the record up in the
 * book on each property read, so the book stays the single source and its change signal is passed
 * on as `changed`. Verification takes two calls: beginVerification notes which identity is
 * expected, finishVerification compares a scanned invite with it. Storage and call tasks are
 * started without waiting.
 */
#include "ui/contact_page.h"

#include "call/call_controller.h"
#include "wire/phone.h"
#include "ui/ui_services.h"

#include <QPointer>

namespace tarvelo {

namespace {

// Started and not awaited: the call screen reports how the call goes.
QCoro::Task<void> placeDetached(CallController* calls, Contact contact, bool video)
{
    // The contact is a by-value parameter, so it lives in the coroutine frame after call() has
    // returned. Nobody awaits the task, so there is no one to hand an exception to.
    try {
        co_await calls->placeCall(std::move(contact), video);
    } catch (const std::exception&) {
    }
}

// Stored without waiting; the book notifies at once, the file write follows and its failure
// leaves the verification in the book until the next write.
QCoro::Task<void> markVerifiedDetached(ContactBook* book, QString address)
{
    try {
        co_await book->markVerified(std::move(address), QString::fromUtf8("qr"));
    } catch (const std::exception&) {
    }
}

} // namespace

void ContactModel::setAddress(const QString& address)
{
    if (address == _address)
        return;
    _address = address;
    _follow();
    emit changed();
}

void ContactModel::_follow()
{
    // One connection is enough: it does not depend on the address, and a second would emit
    // `changed` twice per book change.
    if (_bookChanges)
        return;
    try {
        ContactBook* book = UiServices::of(this).contacts;
        _bookChanges = connect(book, &ContactBook::changed, this, &ContactModel::changed);
    } catch (const std::logic_error&) {
        // Not created by an engine yet: the first read connects.
    }
}

std::optional<Contact> ContactModel::_contact() const
{
    if (_address.isEmpty())
        return std::nullopt;
    // The getters are const, yet the first read may have to make the connection that setAddress
    // could not.
    const_cast<ContactModel*>(this)->_follow();
    return UiServices::of(this).contacts->byAddress(_address);
}

QString ContactModel::name() const
{
    const auto contact = _contact();
    return contact ? contact->name : QString();
}

QString ContactModel::phone() const
{
    const auto contact = _contact();
    return contact && contact->phone ? prettyPhone(*contact->phone) : QString();
}

QString ContactModel::fingerprint() const
{
    // An address that yields no fingerprint reads as empty text, so the exception does not leave
    // the property getter.
    try {
        const auto contact = _contact();
        return contact ? contact->fingerprint() : QString();
    } catch (const std::exception&) {
        return {};
    }
}

bool ContactModel::verified() const
{
    const auto contact = _contact();
    return contact && contact->verifiedAt.has_value();
}

QString ContactModel::verifiedVia() const
{
    const auto contact = _contact();
    return contact ? contact->verifiedVia.value_or(QString()) : QString();
}

bool ContactModel::hasPendingKey() const
{
    const auto contact = _contact();
    return contact && contact->pendingKey.has_value();
}

void ContactModel::call(bool video)
{
    const auto contact = _contact();
    CallController* calls = UiServices::of(this).calls;
    if (!contact || !calls)
        return;
    placeDetached(calls, *contact, video);
}

void ContactModel::beginVerification()
{
    // Both values are copied, so the comparison runs against the identity as it was at this
    // moment. Without a contact an older expectation is dropped.
    const auto contact = _contact();
    if (contact)
        _verifying = std::make_pair(contact->address, contact->boxAddress);
    else
        _verifying.reset();
}

bool ContactModel::finishVerification(const QVariantMap& invite)
{
    if (!_verifying)
        return false;
    const auto [address, boxAddress] = *_verifying;
    // Cleared before the comparison: one beginVerification pays for one attempt, matched or not,
    // and a second finish returns false.
    _verifying.reset();
    if (invite.value(QString::fromUtf8("address")).toString() != address
        || invite.value(QString::fromUtf8("boxAddress")).toString() != boxAddress)
        return false;
    // The result reports the match, not the write, which may still be running.
    markVerifiedDetached(UiServices::of(this).contacts, address);
    return true;
}

void ContactModel::remove()
{
    removeTask();
}

QCoro::Task<void> ContactModel::removeTask()
{
    // The model may be destroyed while the book writes, so after the co_await it is reached
    // through this pointer alone.
    QPointer<ContactModel> self(this);
    try {
        co_await UiServices::of(this).contacts->remove(_address);
    } catch (const std::exception&) {
        // The record is gone from the book even when the file write failed.
    }
    if (self)
        emit self->removed();
}

} // namespace tarvelo
