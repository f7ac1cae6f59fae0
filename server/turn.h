#pragma once

#include "core/json.h"

#include <QString>
#include <QStringList>

namespace tarvelo::server {

// Time-limited TURN credentials as coturn verifies them with "use-auth-secret":
// the user name is "<expiry unix seconds>:<id>", the password base64(HMAC-SHA1(secret, user name)).
struct TurnCredential {
    QString username;
    QString password;
};

TurnCredential turnCredential(const QString& secret, const QString& id, qint64 expiresAtSeconds);

// The "iceServers" list for one client: the STUN entry (when configured), then the TURN entry
// with fresh credentials (when a secret and URLs are configured).
Json iceServers(const QStringList& stunUrls, const QStringList& turnUrls, const QString& secret,
                const QString& id, qint64 expiresAtSeconds);

} // namespace tarvelo::server
