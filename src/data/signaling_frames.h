#pragma once

// Reading the frames the signaling server sends, apart from the client so that the parsers can
// be built on their own (fuzzing). The readers are lenient (a member of the wrong type reads as
// absent) except where a reply must have its shape.
#include "core/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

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
};

// One STUN or TURN server as WebRTC takes it.
struct IceServer {
    QStringList urls;
    std::optional<QString> username;
    std::optional<QString> credential;
    bool operator==(const IceServer&) const = default;
};

// The frame's JSON object; nullopt for text that is not a JSON object.
std::optional<Json> readFrame(const QString& text);
// The frame's type ("t"); "" when it has none.
std::string frameType(const Json& frame);
// A string member; nullopt when missing or of another type.
std::optional<QString> frameString(const Json& frame, const char* key);
// The strings of an array member; other items and other types are skipped.
QStringList frameStrings(const Json& frame, const char* key);
// The "iceServers" value of a "ready" or "turn" frame.
QList<IceServer> readIceServers(const Json& value);
// An "envelope" frame; nullopt when "from", "kind" or "ct" is missing.
std::optional<IncomingEnvelope> readEnvelopeFrame(const Json& frame);
// The "found" records of a "lookup-result" frame (items that are not objects are skipped).
// Throws FormatError when "found" is not an array or a record lacks one of its members.
QList<DirectoryMatch> readLookupResult(const Json& frame);

} // namespace tarvelo
