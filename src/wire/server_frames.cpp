/*
 * Turns the server's messages into JSON frames and received frames back into typed values.
 * Builders set "t" and leave an absent optional out of the object instead of writing null. The
 * helpers frameString(), frameStrings() and frameFlag() read a member of the wrong type as absent,
 * and readers that cannot do without a value turn that into FormatError. Apart from the vault
 * reader, the readers do not look at "t", so the caller has to pick the right one by frame type
 * first.
 */
#include "wire/server_frames.h"

#include "core/errors.h"

namespace tarvelo::wire {

namespace {

const char* const badReply = "Сервер ответил не по протоколу";
const char* const badLookupReply = "Сервер ответил на поиск по номеру не по протоколу";

// Both vault replies share this shape and differ only in type. Without a blob the key is left out,
// and readVaultReply() then gives nullopt.
Json vaultReply(const char* type, qint64 version, const std::optional<std::string>& blob)
{
    Json frame = {{typeKey, type}, {"version", version}};
    if (blob)
        frame["blob"] = *blob;
    return frame;
}

// Turns the nullopt of frameString() into an exception, for replies that are useless without the
// value. An empty string counts as present and passes.
QString requiredString(const Json& frame, const char* key)
{
    auto value = frameString(frame, key);
    if (!value)
        throw FormatError(badReply);
    return *std::move(value);
}

} // namespace

Json challengeFrame(const std::string& nonce, const std::string& origin)
{
    return {{typeKey, type::challenge}, {"nonce", nonce}, {"origin", origin}};
}

Json readyFrame(bool hasPhone, const std::vector<std::string>& verifyVia, Json iceServers)
{
    return {{typeKey, type::ready}, {"hasPhone", hasPhone}, {"verifyVia", Json(verifyVia)},
            {"iceServers", std::move(iceServers)}};
}

Json turnFrame(Json iceServers)
{
    return {{typeKey, type::turn}, {"iceServers", std::move(iceServers)}};
}

Json pongFrame()
{
    // An outer list of pairs that each start with a string becomes a JSON object, so even this
    // single pair gives {"t":"pong"}.
    return {{typeKey, type::pong}};
}

Json errorFrame(const std::string& code, const std::string& message)
{
    return {{typeKey, type::error}, {"code", code}, {"message", message}};
}

Json ackFrame(const std::string& id, const char* delivery)
{
    return {{typeKey, type::ack}, {"id", id}, {"delivery", delivery}};
}

Json relayedEnvelopeFrame(std::string from, std::string kind, std::string cipherText, std::optional<std::string> epk)
{
    Json frame = {{typeKey, type::envelope}, {"from", std::move(from)}, {"kind", std::move(kind)},
                  {"ct", std::move(cipherText)}};
    if (epk)
        frame["epk"] = *std::move(epk);
    return frame;
}

Json presenceListFrame(const std::vector<std::string>& online)
{
    return {{typeKey, type::presenceList}, {"online", Json(online)}};
}

Json presenceFrame(const std::string& address, bool online)
{
    return {{typeKey, type::presence}, {"key", address}, {"online", online}};
}

Json lookupResultFrame(const QList<DirectoryMatch>& found)
{
    // Starting from an array makes an empty result go out as [] and not as null.
    Json records = Json::array();
    for (const auto& match : found)
        records.push_back(Json{{"phone", match.phone.toStdString()}, {"idSign", match.address.toStdString()},
                               {"idBox", match.boxAddress.toStdString()}});
    return {{typeKey, type::lookupResult}, {"found", std::move(records)}};
}

Json vaultFrame(qint64 version, const std::optional<std::string>& blob)
{
    return vaultReply(type::vault, version, blob);
}

Json vaultConflictFrame(qint64 version, const std::optional<std::string>& blob)
{
    return vaultReply(type::vaultConflict, version, blob);
}

Json phonePendingFrame()
{
    return {{typeKey, type::phonePending}};
}

Json phoneBoundFrame(const std::string& phone, const std::string& via)
{
    return {{typeKey, type::phoneBound}, {"phone", phone}, {"via", via}};
}

Json phoneLinkUrlFrame(const std::string& url)
{
    return {{typeKey, type::phoneLinkUrl}, {"url", url}};
}

Json phoneUnboundFrame()
{
    return {{typeKey, type::phoneUnbound}};
}

Json pushTestSentFrame(int devices, const std::string& nonce, const std::optional<std::string>& error)
{
    Json frame = {{typeKey, type::pushTestSent}, {"devices", devices}, {"nonce", nonce}};
    if (error)
        frame["error"] = *error;
    return frame;
}

std::optional<QString> frameString(const Json& frame, const char* key)
{
    const auto it = frame.find(key);
    // find() also gives end() when the frame is not an object, so an array or a number reads as a
    // missing member.
    if (it == frame.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

QStringList frameStrings(const Json& frame, const char* key)
{
    QStringList out;
    const auto it = frame.find(key);
    if (it == frame.end() || !it->is_array())
        return out;
    for (const auto& item : *it) {
        if (item.is_string())
            out << QString::fromStdString(item.get<std::string>());
    }
    return out;
}

bool frameFlag(const Json& frame, const char* key)
{
    const auto it = frame.find(key);
    // The type check must come before get<bool>(), which throws on a value that is not a boolean.
    // The number 1 therefore reads as false.
    return it != frame.end() && it->is_boolean() && it->get<bool>();
}

Challenge readChallenge(const Json& frame)
{
    // A nonce sent as the number 42 gives "42", while a missing or null one gives "null". The
    // login signs this text, so another rendering would change the signature for such frames.
    const auto text = [&frame](const char* key) {
        const auto it = frame.find(key);
        if (it == frame.end() || it->is_null())
            return std::string("null");
        return it->is_string() ? it->get<std::string>() : it->dump();
    };
    return {text("nonce"), text("origin")};
}

Ready readReady(const Json& frame)
{
    return {frameFlag(frame, "hasPhone"), frameStrings(frame, "verifyVia"), readIceServers(frame)};
}

QList<IceServer> readIceServers(const Json& frame)
{
    QList<IceServer> servers;
    const auto value = frame.find("iceServers");
    if (value == frame.end() || !value->is_array())
        return servers;
    for (const auto& item : *value) {
        if (!item.is_object())
            continue;
        IceServer server;
        // An entry without a "urls" array stays in the list with no urls. Absent credentials stay
        // nullopt, which differs from an empty string.
        server.urls = frameStrings(item, "urls");
        server.username = frameString(item, "username");
        server.credential = frameString(item, "credential");
        servers.append(server);
    }
    return servers;
}

std::optional<IncomingEnvelope> readEnvelopeFrame(const Json& frame)
{
    const auto from = frameString(frame, "from");
    const auto kind = frameString(frame, "kind");
    const auto ct = frameString(frame, "ct");
    if (!from || !kind || !ct)
        return std::nullopt;
    return IncomingEnvelope{*from, *kind, *ct, frameString(frame, "epk")};
}

QList<DirectoryMatch> readLookupResult(const Json& frame)
{
    QList<DirectoryMatch> matches;
    const auto found = frame.find("found");
    // A missing "found" and a null one both mean no matches; a value of another type throws.
    if (found == frame.end() || found->is_null())
        return matches;
    if (!found->is_array())
        throw FormatError(badLookupReply);
    for (const auto& entry : *found) {
        if (!entry.is_object())
            continue;
        const auto phone = frameString(entry, "phone");
        const auto address = frameString(entry, "idSign");
        const auto boxAddress = frameString(entry, "idBox");
        // One incomplete record fails the whole reply, and the matches gathered before it are lost
        // with the exception.
        if (!phone || !address || !boxAddress)
            throw FormatError(badLookupReply);
        matches.append(DirectoryMatch{*phone, *address, *boxAddress});
    }
    return matches;
}

VaultPutResult readVaultReply(const Json& frame)
{
    const auto version = frame.find("version");
    // Only whole numbers pass: 3 is accepted, while 3.0 parses as a floating-point value and
    // throws, as does the string "3".
    if (version == frame.end() || !version->is_number_integer())
        throw FormatError(badReply);
    const auto type = frame.find(typeKey);
    // A reply without "t" counts as no conflict. For example, {"t":"vault-conflict","version":7}
    // gives conflict true, version 7 and no blob.
    const bool conflict = type != frame.end() && *type == type::vaultConflict;
    return {frameString(frame, "blob"), conflict, version->get<qint64>()};
}

QString readBoundPhone(const Json& frame)
{
    return requiredString(frame, "phone");
}

QString readLinkUrl(const Json& frame)
{
    return requiredString(frame, "url");
}

PushTestResult readPushTestSent(const Json& frame)
{
    PushTestResult result;
    const auto devices = frame.find("devices");
    if (devices != frame.end() && !devices->is_null()) {
        if (!devices->is_number_integer())
            throw FormatError(badReply);
        result.devices = devices->get<int>();
    }
    result.error = frameString(frame, "error");
    // A missing nonce becomes an empty QString, so the caller cannot tell it from an empty one.
    result.nonce = frameString(frame, "nonce").value_or(QString());
    return result;
}

} // namespace tarvelo::wire
