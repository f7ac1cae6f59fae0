// The contact list as the home screen shows it, and the contact operations its rows, the
// key-change banner, the key-change dialog and the call screen's safety card use.
#pragma once

#include "data/contacts.h"

#include "ui/models/connection_status.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tarvelo {


// ContactBook.all, in the book's order, with each contact's online flag.
class ContactListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tarvelo::ContactBook* contacts READ contacts WRITE setContacts NOTIFY sourcesChanged)
    Q_PROPERTY(tarvelo::ConnectionStatus* connection READ connection WRITE setConnection NOTIFY sourcesChanged)
    Q_PROPERTY(int count READ count NOTIFY contentChanged)
    // Contacts in the book, whatever the filter.
    Q_PROPERTY(int total READ total NOTIFY contentChanged)
    // Only contacts whose name contains this text (any case) are rows; "" shows all.
    Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY filterChanged)
    // The contacts with a pending key change: how many, and the first one's address and name.
    Q_PROPERTY(int keyChangeCount READ keyChangeCount NOTIFY contentChanged)
    Q_PROPERTY(QString firstKeyChangeAddress READ firstKeyChangeAddress NOTIFY contentChanged)
    Q_PROPERTY(QString firstKeyChangeName READ firstKeyChangeName NOTIFY contentChanged)
    // Counts every change of the book, so that bindings over contact() and isVerified() follow it.
    Q_PROPERTY(int revision READ revision NOTIFY contentChanged)

public:
    enum Role {
        AddressRole = Qt::UserRole + 1,
        NameRole,
        InitialRole, // the first character in upper case, "?" for an empty name
        PhoneRole,   // display form, "" when none
        StatusRole,  // "keyChange", "verified", "unverified"
        OnlineRole,
    };

    explicit ContactListModel(QObject* parent = nullptr);

    ContactBook* contacts() const { return _book; }
    void setContacts(ContactBook* book);
    ConnectionStatus* connection() const { return _connection; }
    void setConnection(ConnectionStatus* connection);

    int count() const { return int(_rows.size()); }
    int total() const { return _total; }
    const QString& filter() const { return _filter; }
    void setFilter(const QString& filter);
    int revision() const { return _revision; }
    int keyChangeCount() const;
    QString firstKeyChangeAddress() const;
    QString firstKeyChangeName() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // {address, name, verified, keyChange, fingerprint, newFingerprint}; empty for an unknown address.
    Q_INVOKABLE QVariantMap contact(const QString& address) const;
    Q_INVOKABLE bool isVerified(const QString& address) const;

    // Not waited for; the book notifies at once, storage errors are dropped on purpose (the
    // change stays in memory and the next write carries it).
    Q_INVOKABLE void remove(const QString& address);
    // Gives the contact the name (trimmed of surrounding blanks; "" leaves it without one).
    Q_INVOKABLE void rename(const QString& address, const QString& name);
    // Puts the contact's address (its public key as text) on the clipboard.
    Q_INVOKABLE void copyAddress(const QString& address) const;
    Q_INVOKABLE void acceptPendingKey(const QString& address);
    Q_INVOKABLE void rejectPendingKey(const QString& address);

signals:
    void sourcesChanged();
    void contentChanged();
    void filterChanged();

private:
    void _reload();
    void _presence();

    QPointer<ContactBook> _book;
    QPointer<ConnectionStatus> _connection;
    QList<Contact> _rows;
    QList<Contact> _keyChanges;
    QString _filter;
    int _total = 0;
    int _revision = 0;
    QMetaObject::Connection _bookWatch, _presenceWatch;
};

} // namespace tarvelo
