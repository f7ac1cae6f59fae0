#pragma once
// placeholder until the contact book lands
#include "core/crypto/identity.h"
#include <QObject>
#include <QString>
#include <map>
#include <optional>
namespace tarvelo {
struct Contact {
    QString name, address, boxAddress;
    PeerKeys keys() const { return {unb64(address.toStdString()), unb64(boxAddress.toStdString())}; }
    static QString fingerprintOf(const QString& address) { return QString::fromStdString(keyFingerprint(unb64(address.toStdString()))); }
};
class ContactBook : public QObject {
    Q_OBJECT
public:
    std::optional<Contact> byAddress(const QString& address) const { auto it = contacts.find(address); if (it == contacts.end()) return std::nullopt; return it->second; }
    void markVerified(const QString& address, const QString& method) { verified[address] = method; }
    std::map<QString, Contact> contacts;
    std::map<QString, QString> verified;
};
}
