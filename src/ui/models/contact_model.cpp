#include "ui/models/contact_model.h"
#include "async/detach.h"

#include "call/call_controller.h"
#include "wire/phone.h"
#include "ui/shell/ui_root.h"

#include <QPointer>

namespace tarvelo {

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
    if (_bookChanges)
        return;
    try {
        ContactBook* book = UiRoot::of(this).client.contacts.get();
        _bookChanges = connect(book, &ContactBook::changed, this, &ContactModel::changed);
    } catch (const std::logic_error&) {
        // Not created by an engine yet: the first read connects.
    }
}

std::optional<Contact> ContactModel::_contact() const
{
    if (_address.isEmpty())
        return std::nullopt;
    const_cast<ContactModel*>(this)->_follow();
    return UiRoot::of(this).client.contacts->byAddress(_address);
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
    CallController* calls = UiRoot::of(this).client.calls.get();
    if (!contact || !calls)
        return;
    // Not waited for: the call screen reports how the call goes.
    detach(calls->placeCall(*contact, video));
}

void ContactModel::beginVerification()
{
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
    _verifying.reset();
    if (invite.value(QString::fromUtf8("address")).toString() != address
        || invite.value(QString::fromUtf8("boxAddress")).toString() != boxAddress)
        return false;
    // Not waited for: the book notifies at once, the file write follows and its failure leaves
    // the verification in the book until the next write.
    detach(UiRoot::of(this).client.contacts->markVerified(address, QString::fromUtf8("qr")));
    return true;
}

void ContactModel::remove()
{
    detach(removeTask());
}

QCoro::Task<void> ContactModel::removeTask()
{
    QPointer<ContactModel> self(this);
    try {
        co_await UiRoot::of(this).client.contacts->remove(_address);
    } catch (const std::exception&) {
        // The record is gone from the book even when the file write failed.
    }
    if (self)
        emit self->removed();
}

} // namespace tarvelo
