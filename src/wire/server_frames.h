#pragma once

// The frames the signaling server sends: how the server builds them and how the client reads
// them. The client's readers are lenient (a member of the wrong type reads as absent) except
// where a reply must have its shape; those throw FormatError.
#include "core/json.h"
#include "wire/protocol.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

namespace tarvelo {

struct IncomingEnvelope {
    QString from;       // the sender's address, as the server stamped it
    QString kind;
    QString cipherText; // the frame's "ct"
    std::optional<QString> epk;
    bool isOffer() const { return kind == QLatin1String("offer"); }
};

struct PhoneBinding {
    QString phone;
    QString via; // "code", "telegram" or "max"
};

struct DirectoryMatch {
    QString phone;
    QString address;
    QString boxAddress;
    bool operator==(const DirectoryMatch&) const = default;
};

// One STUN or TURN server as WebRTC takes it.
struct IceServer {
    QStringList urls;
    std::optional<QString> username;
    std::optional<QString> credential;
    bool operator==(const IceServer&) const = default;
};

struct VaultRecord {
    std::optional<QString> blob;
    qint64 version = 0;
};

struct VaultPutResult {
    std::optional<QString> blob;
    bool conflict = false;
    qint64 version = 0;
};

struct PushTestResult {
    int devices = 0;
    std::optional<QString> error;
    QString nonce;
};

namespace wire {

// The "delivery" of an "ack".
namespace delivery {
inline constexpr char online[] = "online";
inline constexpr char pushed[] = "pushed";
inline constexpr char unreachable[] = "unreachable";
inline constexpr char rejected[] = "rejected";
} // namespace delivery

// Builders.
Json challengeFrame(const std::string& nonce, const std::string& origin);
// `iceServers` is the list of STUN and TURN servers with their credentials, as WebRTC takes it.
Json readyFrame(bool hasPhone, const std::vector<std::string>& verifyVia, Json iceServers);
Json turnFrame(Json iceServers);
Json pongFrame();
Json errorFrame(const std::string& code, const std::string& message);
Json ackFrame(const std::string& id, const char* delivery);
// An envelope on its way to the recipient, stamped with the authenticated sender.
Json relayedEnvelopeFrame(std::string from, std::string kind, std::string cipherText,
                          std::optional<std::string> epk);
Json presenceListFrame(const std::vector<std::string>& online);
Json presenceFrame(const std::string& address, bool online);
Json lookupResultFrame(const QList<DirectoryMatch>& found);
Json vaultFrame(qint64 version, const std::optional<std::string>& blob);
Json vaultConflictFrame(qint64 version, const std::optional<std::string>& blob);
Json phonePendingFrame();
Json phoneBoundFrame(const std::string& phone, const std::string& via);
Json phoneLinkUrlFrame(const std::string& url);
Json phoneUnboundFrame();
Json pushTestSentFrame(int devices, const std::string& nonce, const std::optional<std::string>& error);

// Readers.
// A string member; nullopt when missing or of another type.
std::optional<QString> frameString(const Json& frame, const char* key);
// The strings of an array member; other items and other types are skipped.
QStringList frameStrings(const Json& frame, const char* key);
// A boolean member; false when missing or of another type.
bool frameFlag(const Json& frame, const char* key);

struct Challenge {
    std::string nonce;  // what the login signs: a member that is not text is signed as its JSON
    std::string origin;
};
Challenge readChallenge(const Json& frame);

struct Ready {
    bool hasPhone = false;
    QStringList verifyVia;
    QList<IceServer> iceServers;
};
Ready readReady(const Json& frame);
// The "iceServers" of a "ready" or "turn" frame.
QList<IceServer> readIceServers(const Json& frame);
// An "envelope" frame; nullopt when "from", "kind" or "ct" is missing.
std::optional<IncomingEnvelope> readEnvelopeFrame(const Json& frame);
// The "found" records of a "lookup-result" frame (items that are not objects are skipped).
// Throws FormatError when "found" is not an array or a record lacks one of its members.
QList<DirectoryMatch> readLookupResult(const Json& frame);
// A "vault" or "vault-conflict" reply. Throws FormatError without a whole-number "version".
VaultPutResult readVaultReply(const Json& frame);
// The bound number of a "phone-bound" reply. Throws FormatError without one.
QString readBoundPhone(const Json& frame);
// The address of a "phone-link-url" reply. Throws FormatError without one.
QString readLinkUrl(const Json& frame);
// A "push-test-sent" reply. Throws FormatError when "devices" is there and not a whole number.
PushTestResult readPushTestSent(const Json& frame);

} // namespace wire
} // namespace tarvelo
