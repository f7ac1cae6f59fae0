// The add-contact screen's C++: the directory search by phone and reading invites.
#pragma once

#include "data/invite.h"
#include "data/signaling_client.h"

#include <QCoroTask>
#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tarvelo {

class AddContactModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString phoneError READ phoneError NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(bool hasMatch READ hasMatch NOTIFY changed)
    Q_PROPERTY(QString matchPhone READ matchPhone NOTIFY changed)
    Q_PROPERTY(QString matchFingerprint READ matchFingerprint NOTIFY changed)
    Q_PROPERTY(QString linkError READ linkError NOTIFY changed)
    Q_PROPERTY(bool hasInvite READ hasInvite NOTIFY changed)
    Q_PROPERTY(QString inviteName READ inviteName NOTIFY changed)
    Q_PROPERTY(QString inviteUri READ inviteUri NOTIFY changed)
    Q_PROPERTY(QString inviteFingerprint READ inviteFingerprint NOTIFY changed)

public:
    using QObject::QObject;

    QString phoneError() const { return _phoneError.value_or(QString()); }
    bool searching() const { return _searching; }
    bool hasMatch() const { return _match.has_value(); }
    QString matchPhone() const;
    QString matchFingerprint() const;
    QString linkError() const { return _error.value_or(QString()); }
    bool hasInvite() const { return _invite.has_value(); }
    QString inviteName() const { return _invite ? _invite->name : QString(); }
    QString inviteUri() const { return _invite ? _invite->toUri() : QString(); }
    QString inviteFingerprint() const;

    // Asks the directory for the number; the outcome shows in the properties.
    Q_INVOKABLE void search(const QString& phoneText);
    // Stores the found identity; `stored()` follows.
    Q_INVOKABLE void addFound();
    // Reads the link field's text.
    Q_INVOKABLE void parse(const QString& text);
    // Takes an invite the scanner read ({address, boxAddress, name, uri}).
    Q_INVOKABLE void takeScanned(const QVariantMap& invite);
    // Stores the invite under the name (trimmed; the invite's own name when empty).
    Q_INVOKABLE void save(const QString& name);
    // The clipboard's plain text ("" when it holds none).
    Q_INVOKABLE QString clipboardText() const;

    QCoro::Task<void> searchTask(QString phoneText);
    // Stores the contact; `stored` when it is in the book, a notice when it could not be.
    QCoro::Task<void> storeTask(Contact contact);

signals:
    void changed();
    // A contact was stored: the screen closes.
    void stored();

private:
    // Tells the user that the contact could not be stored.
    void _reportSaveFailure();

    std::optional<QString> _phoneError;
    bool _searching = false;
    std::optional<DirectoryMatch> _match;
    std::optional<QString> _error;
    std::optional<Invite> _invite;
};

} // namespace tarvelo
