// The identity screen's C++: this device's invite and fingerprint, following the settings.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tarvelo {

class IdentityModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString inviteUri READ inviteUri NOTIFY changed)
    Q_PROPERTY(QString fingerprint READ fingerprint NOTIFY changed)
    // The display name the invite carries.
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)

public:
    using QObject::QObject;

    // The invite of this identity under the current display name.
    QString inviteUri() const;
    QString fingerprint() const;
    QString displayName() const;

    // Puts the invite link on the clipboard.
    Q_INVOKABLE void copyInvite() const;

signals:
    void changed();

private:
    void _follow() const;
    mutable QMetaObject::Connection _settingsChanges;
};

} // namespace tarvelo
