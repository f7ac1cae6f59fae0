/*
 * Backs the screen for adding a contact in two ways: looking up a phone number and storing the
 * match, or taking an invite from text or a scan and storing it under a chosen name. The chosen
 * candidate waits in _match or _invite until addFound or save writes it through the contacts
 * service, and success is announced with stored(). The plain methods start coroutines without
 * waiting for them, so the model may be gone when one resumes; a QPointer is checked before
 * members are touched again.
 */
#include "ui/add_contact_page.h"

#include "data/contacts.h"
#include "wire/phone.h"
#include "ui/notices.h"
#include "ui/ui_services.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

namespace tarvelo {

namespace {
constexpr auto incompleteNumber = "Проверьте номер — похоже, он записан не полностью";
constexpr auto nobodyThere = "По этому номеру никого нет. Возможно, собеседник ещё не привязал номер в приложении — "
                             "тогда добавьтесь по ссылке-приглашению.";
constexpr auto notAnInvite = "Это не похоже на приглашение Tarvelo";
} // namespace

QString AddContactModel::matchPhone() const
{
    return _match ? prettyPhone(_match->phone) : QString();
}

QString AddContactModel::matchFingerprint() const
{
    // A directory address that cannot be turned into a fingerprint shows as empty text rather than
    // throwing into the property's reader.
    try {
        return _match ? Contact::fingerprintOf(_match->address) : QString();
    } catch (const std::exception&) {
        return {};
    }
}

QString AddContactModel::inviteFingerprint() const
{
    return _invite ? Contact::fingerprintOf(_invite->address) : QString();
}

void AddContactModel::search(const QString& phoneText)
{
    searchTask(phoneText);
}

QCoro::Task<void> AddContactModel::searchTask(QString phoneText)
{
    const auto phone = normalizePhone(phoneText);
    // An unusable number is reported at once, without asking the server.
    if (!phone) {
        _phoneError = QString::fromUtf8(incompleteNumber);
        emit changed();
        co_return;
    }
    QPointer<AddContactModel> self(this);
    SignalingClient& signaling = *UiServices::of(this).signaling;
    _searching = true;
    // The previous result is cleared before the lookup, so addFound cannot store the old match
    // while a new search runs.
    _phoneError.reset();
    _match.reset();
    emit changed();
    try {
        QStringList phones;
        phones << *phone;
        const QList<DirectoryMatch> matches = co_await signaling.lookup(phones);
        // The model may have been destroyed during the lookup; this check has to come before any
        // member is used.
        if (!self)
            co_return;
        if (matches.isEmpty()) {
            _phoneError = QString::fromUtf8(nobodyThere);
        } else {
            _match = matches.first();
            _phoneError.reset();
        }
    } catch (const SignalingError& error) {
        if (!self)
            co_return;
        _phoneError = error.message;
    } catch (const std::exception&) {
        // Other failures leave no message; the search only ends.
        if (!self)
            co_return;
    }
    // Reached after success and after failure alike, so the busy state does not stick.
    _searching = false;
    emit changed();
}

void AddContactModel::addFound()
{
    addFoundTask();
}

QCoro::Task<void> AddContactModel::addFoundTask()
{
    if (!_match)
        co_return;
    QPointer<AddContactModel> self(this);
    // Copied because _match can be reset by a new search while the save is suspended.
    const DirectoryMatch match = *_match;
    const LocalDateTime now = LocalDateTime::now();
    Contact contact;
    contact.address = match.address;
    contact.boxAddress = match.boxAddress;
    // The directory match supplies no name here, so the formatted number serves as one.
    contact.name = prettyPhone(match.phone);
    contact.addedAt = now;
    contact.phone = match.phone;
    contact.updatedAt = now;
    try {
        co_await UiServices::of(this).contacts->upsert(contact);
    } catch (const std::exception&) {
        // Nothing was stored; the screen stays open for another try.
        if (self)
            self->_reportSaveFailure();
        co_return;
    }
    if (self)
        emit self->stored();
}

void AddContactModel::parse(const QString& text)
{
    _invite = Invite::tryParse(text);
    // An empty or blank field is not an error: it just clears the invite and the message.
    if (!_invite && !text.trimmed().isEmpty())
        _error = QString::fromUtf8(notAnInvite);
    else
        _error.reset();
    emit changed();
}

void AddContactModel::takeScanned(const QVariantMap& invite)
{
    // The scan arrives already split into fields, so Invite::tryParse is not used; a missing key
    // becomes an empty string.
    _invite = Invite{invite.value(QString::fromUtf8("address")).toString(),
                     invite.value(QString::fromUtf8("boxAddress")).toString(),
                     invite.value(QString::fromUtf8("name")).toString()};
    _error.reset();
    emit changed();
}

void AddContactModel::save(const QString& name)
{
    saveTask(name);
}

QCoro::Task<void> AddContactModel::saveTask(QString name)
{
    if (!_invite)
        co_return;
    QPointer<AddContactModel> self(this);
    QString chosen = name.trimmed();
    // A blank name falls back to the one the invite carries.
    if (chosen.isEmpty())
        chosen = _invite->name;
    try {
        co_await UiServices::of(this).contacts->upsert(_invite->toContact().copyWith(chosen));
    } catch (const std::exception&) {
        // The failure notice needs a living model, since Notices is looked up through it. _invite
        // is kept, so the user can save again.
        if (self)
            self->_reportSaveFailure();
        co_return;
    }
    if (self)
        emit self->stored();
}

void AddContactModel::_reportSaveFailure()
{
    Notices::of(this).showError(QStringLiteral("Не удалось сохранить контакт"));
}

QString AddContactModel::clipboardText() const
{
    const QClipboard* clipboard = QGuiApplication::clipboard();
    // Without a clipboard object the result is an empty string, which parse treats as no input.
    return clipboard ? clipboard->text() : QString();
}

} // namespace tarvelo
