/*
 * Turns the contact book into list rows for QML and passes the row operations back to the book. A
 * change of the book or of the filter rebuilds the rows, while a presence change only makes views
 * read the online flag again. The edits leave the rows alone: they start a task on the book, and
 * the rows follow when the book emits changed. Either source may be null, which gives an empty
 * list or contacts that all read as offline.
 */
#include "ui/models/contact_list_model.h"
#include "async/detach.h"

#include "wire/phone.h"
#include "ui/models/connection_status.h"

#include <QClipboard>
#include <QCoroTask>
#include <QGuiApplication>

namespace tarvelo {

namespace {

// Falls back to the address itself when no fingerprint can be derived from it, so contact() still
// returns a complete map instead of throwing into QML.
QString fingerprintText(const QString& address)
{
    try {
        return Contact::fingerprintOf(address);
    } catch (const std::exception&) {
        return address;
    }
}

} // namespace

ContactListModel::ContactListModel(QObject* parent) : QAbstractListModel(parent) {}

void ContactListModel::setContacts(ContactBook* book)
{
    if (book == _book)
        return;
    // Without this the former book would go on triggering reloads here.
    QObject::disconnect(_bookWatch);
    _book = book;
    if (book)
        _bookWatch = connect(book, &ContactBook::changed, this, &ContactListModel::_reload);
    _reload();
    emit sourcesChanged();
}

void ContactListModel::setConnection(ConnectionStatus* connection)
{
    if (connection == _connection)
        return;
    QObject::disconnect(_presenceWatch);
    _connection = connection;
    if (connection)
        _presenceWatch = connect(connection, &ConnectionStatus::presenceChanged, this, &ContactListModel::_presence);
    // The online flags depend on the connection, so views must read them again even when the new
    // one is null.
    _presence();
    emit sourcesChanged();
}

void ContactListModel::_reload()
{
    // _rows may change only between the begin and end calls, because views hold indexes into it
    // until the reset.
    beginResetModel();
    _rows = _book ? _book->all() : QList<Contact>();
    // Taken before filtering: with five contacts of which two match, total is 5 and count is 2.
    _total = int(_rows.size());
    const QString filter = _filter.trimmed();
    if (!filter.isEmpty())
        _rows.removeIf([&filter](const Contact& contact) { return !contact.name.contains(filter, Qt::CaseInsensitive); });
    // Read from the book and not from _rows, so a contact hidden by the filter still counts as a
    // key change.
    _keyChanges = _book ? _book->withKeyChanges() : QList<Contact>();
    endResetModel();
    // Raised before the signal, so that bindings woken by it see the new number.
    ++_revision;
    emit contentChanged();
}

void ContactListModel::setFilter(const QString& filter)
{
    if (filter == _filter)
        return;
    _filter = filter;
    emit filterChanged();
    _reload();
}

void ContactListModel::_presence()
{
    // An empty list would make the last index row -1, which is not valid.
    if (!_rows.isEmpty())
        emit dataChanged(index(0), index(count() - 1), {OnlineRole});
}

int ContactListModel::keyChangeCount() const { return int(_keyChanges.size()); }
QString ContactListModel::firstKeyChangeAddress() const { return _keyChanges.isEmpty() ? QString() : _keyChanges.first().address; }
QString ContactListModel::firstKeyChangeName() const { return _keyChanges.isEmpty() ? QString() : _keyChanges.first().name; }

int ContactListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant ContactListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= count())
        return {};
    const Contact& contact = _rows[index.row()];
    switch (role) {
    case AddressRole: return contact.address;
    case NameRole: return contact.name;
    case InitialRole: return contact.name.isEmpty() ? QStringLiteral("?") : contact.name.left(1).toUpper();
    case PhoneRole: return contact.phone ? prettyPhone(*contact.phone) : QString();
    case StatusRole:
        // A pending key outranks an earlier verification: a contact with both shows "keyChange".
        return contact.pendingKey ? QStringLiteral("keyChange")
               : contact.verifiedAt ? QStringLiteral("verified")
                                    : QStringLiteral("unverified");
    // Asked at each read and not stored in the row, which is why _presence() needs no reload.
    case OnlineRole: return _connection && _connection->isOnline(contact.address);
    }
    return {};
}

QHash<int, QByteArray> ContactListModel::roleNames() const
{
    return {{AddressRole, "address"}, {NameRole, "name"},     {InitialRole, "initial"},
            {PhoneRole, "phone"},     {StatusRole, "status"}, {OnlineRole, "online"}};
}

QVariantMap ContactListModel::contact(const QString& address) const
{
    const auto contact = _book ? _book->byAddress(address) : std::nullopt;
    if (!contact)
        return {};
    return {{QStringLiteral("address"), contact->address},
            {QStringLiteral("name"), contact->name},
            {QStringLiteral("verified"), contact->verifiedAt.has_value()},
            {QStringLiteral("keyChange"), contact->pendingKey.has_value()},
            {QStringLiteral("fingerprint"), fingerprintText(contact->address)},
            {QStringLiteral("newFingerprint"), contact->pendingKey ? fingerprintText(contact->pendingKey->address) : QString()}};
}

bool ContactListModel::isVerified(const QString& address) const
{
    const auto contact = _book ? _book->byAddress(address) : std::nullopt;
    return contact && contact->verifiedAt;
}

void ContactListModel::remove(const QString& address)
{
    if (_book)
        detach(_book->remove(address));
}

void ContactListModel::rename(const QString& address, const QString& name)
{
    const auto contact = _book ? _book->byAddress(address) : std::nullopt;
    // Both the comparison and the write use the trimmed name, so " Anna " for a contact named
    // "Anna" writes nothing.
    if (contact && contact->name != name.trimmed())
        detach(_book->upsert(contact->copyWith(name.trimmed())));
}

void ContactListModel::copyAddress(const QString& address) const
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(address);
}

void ContactListModel::acceptPendingKey(const QString& address)
{
    if (_book)
        detach(_book->acceptPendingKey(address));
}

void ContactListModel::rejectPendingKey(const QString& address)
{
    if (_book)
        detach(_book->rejectPendingKey(address));
}

} // namespace tarvelo
