// The contact screen's C++: one contact looked up by address at every change of the book.
#pragma once

#include "data/contacts.h"

#include <QCoroTask>
#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tarvelo {

class ContactModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY changed)
    Q_PROPERTY(bool exists READ exists NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString phone READ phone NOTIFY changed)
    Q_PROPERTY(QString fingerprint READ fingerprint NOTIFY changed)
    Q_PROPERTY(bool verified READ verified NOTIFY changed)
    Q_PROPERTY(QString verifiedVia READ verifiedVia NOTIFY changed)
    Q_PROPERTY(bool hasPendingKey READ hasPendingKey NOTIFY changed)

public:
    using QObject::QObject;

    const QString& address() const { return _address; }
    void setAddress(const QString& address);
    bool exists() const { return _contact().has_value(); }
    QString name() const;
    // The phone in display form, "" without one.
    QString phone() const;
    QString fingerprint() const;
    bool verified() const;
    QString verifiedVia() const;
    bool hasPendingKey() const;

    // Starts the call without waiting for it.
    Q_INVOKABLE void call(bool video);
    // Remembers the keys the verification compares against: the contact as it is now.
    Q_INVOKABLE void beginVerification();
    // Compares a scanned invite ({address, boxAddress, ...}) with the remembered keys; on a
    // match marks the contact verified by "qr". True on a match.
    Q_INVOKABLE bool finishVerification(const QVariantMap& invite);
    // Removes the contact; `removed()` follows once that completed.
    Q_INVOKABLE void remove();

    QCoro::Task<void> removeTask();

signals:
    void changed();
    void removed();

private:
    std::optional<Contact> _contact() const;
    void _follow();

    QString _address;
    QMetaObject::Connection _bookChanges;
    std::optional<std::pair<QString, QString>> _verifying;
};

} // namespace tarvelo
