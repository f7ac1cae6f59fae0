/*
 * Builds the ICE server list a client needs to set up a call; iceServers() calls turnCredential()
 * for the TURN entry, so each list carries a login bound to its own expiry.
 */
#include "turn.h"

#include <QMessageAuthenticationCode>

namespace tarvelo::server {

TurnCredential turnCredential(const QString& secret, const QString& id, qint64 expiresAtSeconds)
{
    // The expiry is part of the signed text, so changing it invalidates the password. For
    // 1700000000 and "abc" the name is "1700000000:abc".
    const auto username = QString::number(expiresAtSeconds) + QLatin1Char(':') + id;
    const auto mac = QMessageAuthenticationCode::hash(username.toUtf8(), secret.toUtf8(),
                                                      QCryptographicHash::Sha1);
    return {username, QString::fromLatin1(mac.toBase64())};
}

Json iceServers(const QStringList& stunUrls, const QStringList& turnUrls, const QString& secret,
                const QString& id, qint64 expiresAtSeconds)
{
    const auto urls = [](const QStringList& list) {
        Json out = Json::array();
        for (const auto& url : list)
            out.push_back(url.toStdString());
        return out;
    };
    Json servers = Json::array();
    if (!stunUrls.isEmpty())
        servers.push_back(Json{{"urls", urls(stunUrls)}});
    // Without a secret no password can be derived, so TURN is left out; with nothing configured
    // the result is an empty array, not null.
    if (!turnUrls.isEmpty() && !secret.isEmpty()) {
        const auto credential = turnCredential(secret, id, expiresAtSeconds);
        servers.push_back(Json{{"urls", urls(turnUrls)},
                               {"username", credential.username.toStdString()},
                               {"credential", credential.password.toStdString()}});
    }
    return servers;
}

} // namespace tarvelo::server
