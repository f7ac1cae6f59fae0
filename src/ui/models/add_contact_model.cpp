/*
 * Finds a contact by phone number or from an invite and stores it. search() fills _match and
 * parse() or takeScanned() fills _invite; addFound() and save() turn these into a Contact, and
 * both end in storeTask(). The properties share the signal changed(), so methods update their
 * fields first and emit it afterwards.
 */
#include "ui/models/add_contact_model.h"
#include "async/detach.h"

#include "data/contacts.h"
#include "wire/phone.h"
#include "ui/shell/notices.h"
#include "ui/models/screen_task.h"
#include "ui/shell/ui_root.h"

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
    // The address comes from the directory, and one that fingerprintOf() rejects is shown as an
    // empty fingerprint instead of throwing into the property read.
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
    detach(searchTask(phoneText));
}

// The text is taken by value because the coroutine may still run after the caller's string is
// gone.
QCoro::Task<void> AddContactModel::searchTask(QString phoneText)
{
    const auto phone = normalizePhone(phoneText);
    if (!phone) {
        _phoneError = QString::fromUtf8(incompleteNumber);
        emit changed();
        co_return;
    }
    SignalingClient& signaling = *UiRoot::of(this).client.signaling;
    // The previous outcome is cleared before the lookup, so that addFound() cannot store an old
    // match while a new search runs.
    _phoneError.reset();
    _match.reset();
    QStringList phones;
    phones << *phone;
    // A refusal shows the server's message; other failures leave none, the search only ends.
    FailureText text = serverMessageOr(QString());
    QCoro::Task<ScreenOutcome<QList<DirectoryMatch>>> running =
        screenTask(this, _searching, &AddContactModel::changed, signaling.lookup(phones), std::move(text));
    const ScreenOutcome<QList<DirectoryMatch>> found = co_await std::move(running);
    // Must come before any member is touched: the model may have been destroyed during the lookup.
    if (found.modelGone)
        co_return;
    if (!found.value) {
        if (!found.error->isEmpty())
            _phoneError = *found.error;
    } else if (found.value->isEmpty()) {
        _phoneError = QString::fromUtf8(nobodyThere);
    } else {
        // Only one number was asked for, so the first match is taken.
        _match = found.value->first();
    }
    emit changed();
}

void AddContactModel::addFound()
{
    if (!_match)
        return;
    const DirectoryMatch& match = *_match;
    const LocalDateTime now = LocalDateTime::now();
    Contact contact;
    contact.address = match.address;
    contact.boxAddress = match.boxAddress;
    // The formatted number serves as the contact's name, while `phone` keeps the directory's form.
    contact.name = prettyPhone(match.phone);
    contact.addedAt = now;
    contact.phone = match.phone;
    contact.updatedAt = now;
    detach(storeTask(std::move(contact)));
}

// A blank field clears both the invite and the error; other text that is no invite clears the
// invite and sets the error.
void AddContactModel::parse(const QString& text)
{
    _invite = Invite::tryParse(text);
    if (!_invite && !text.trimmed().isEmpty())
        _error = QString::fromUtf8(notAnInvite);
    else
        _error.reset();
    emit changed();
}

void AddContactModel::takeScanned(const QVariantMap& invite)
{
    // The map's "uri" is not read, as inviteUri() builds the link from the invite itself.
    _invite = Invite{invite.value(QString::fromUtf8("address")).toString(),
                     invite.value(QString::fromUtf8("boxAddress")).toString(),
                     invite.value(QString::fromUtf8("name")).toString()};
    _error.reset();
    emit changed();
}

void AddContactModel::save(const QString& name)
{
    if (!_invite)
        return;
    QString chosen = name.trimmed();
    if (chosen.isEmpty())
        chosen = _invite->name;
    // `chosen` is empty here only if the invite carries no name either.
    detach(storeTask(_invite->toContact().copyWith(chosen)));
}

QCoro::Task<void> AddContactModel::storeTask(Contact contact)
{
    // Storing may outlast the screen. The QPointer turns null when the model is deleted, so after
    // the co_await the model is reached only through it, and a late result then goes unreported.
    QPointer<AddContactModel> self(this);
    try {
        QCoro::Task<> storing = UiRoot::of(this).client.contacts->upsert(std::move(contact));
        co_await std::move(storing);
    } catch (const std::exception&) {
        // Nothing was stored; the screen stays open for another try.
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
    return clipboard ? clipboard->text() : QString();
}

} // namespace tarvelo
