#pragma once

#include "core/json.h"
#include "storage.h"

#include <QString>

#include <memory>

namespace tarvelo::server {

// Delivers one-time codes to phone numbers (an SMS gateway in production).
class CodeSender {
public:
    virtual ~CodeSender() = default;
    // False when the message could not be handed over.
    virtual bool send(const QString& phone, const QString& code) = 0;
};

// No gateway configured: every send fails ("sms-failed").
class NoCodeSender : public CodeSender {
public:
    bool send(const QString&, const QString&) override { return false; }
};

// Development only: writes the code to the server log.
class LogCodeSender : public CodeSender {
public:
    bool send(const QString& phone, const QString& code) override;
};

// Wakes a device that is not connected (Firebase Cloud Messaging on phones).
class PushProvider {
public:
    virtual ~PushProvider() = default;
    virtual bool configured() const = 0;
    // Hands one data message to the push service; false when it was refused.
    virtual bool push(const PushTarget& target, const Json& data) = 0;
};

// No push service configured: nothing is ever pushed.
class NoPushProvider : public PushProvider {
public:
    bool configured() const override { return false; }
    bool push(const PushTarget&, const Json&) override { return false; }
};

// A messenger that can confirm a phone number ("telegram", "max"). None is built in; an
// operator's integration registers itself with the server and later calls
// SignalingServer::confirmPhoneByLink.
class LinkChannel {
public:
    virtual ~LinkChannel() = default;
    virtual QString name() const = 0;
    // The link the user opens to confirm the number for this identity.
    virtual QString linkFor(const QString& address) = 0;
};

// A short form for logs: enough to tell identities apart, nothing more.
QString shortId(const QString& address);
// A phone number with all but its last two digits hidden.
QString maskedPhone(const QString& phone);

} // namespace tarvelo::server
