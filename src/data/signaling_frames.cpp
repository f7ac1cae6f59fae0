/*
 * Turns the text of a server message into a JSON object, then picks typed values out of it.
 * readFrame comes first, since the other functions take parsed JSON, and frameType gives the tag
 * that tells frames apart. The envelope, ICE server and lookup readers get their strings through
 * frameString and frameStrings, which hold the type checks. No state is kept between calls, and
 * the results own copies of their strings.
 */
#include "data/signaling_frames.h"

#include "core/errors.h"

namespace tarvelo {

namespace {

const char* const badLookupReply = "Сервер ответил на поиск по номеру не по протоколу";

} // namespace

std::optional<Json> readFrame(const QString& text)
{
    // With exceptions off, malformed text yields a discarded value instead of throwing, so it must
    // be tested before use.
    Json frame = Json::parse(text.toStdString(), nullptr, /*allow_exceptions=*/false);
    if (frame.is_discarded() || !frame.is_object())
        return std::nullopt;
    return frame;
}

std::string frameType(const Json& frame)
{
    const auto it = frame.find("t");
    return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<QString> frameString(const Json& frame, const char* key)
{
    const auto it = frame.find(key);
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
    // Order is kept: ["a", 5, "b"] gives "a", "b".
    for (const auto& item : *it) {
        if (item.is_string())
            out << QString::fromStdString(item.get<std::string>());
    }
    return out;
}

QList<IceServer> readIceServers(const Json& value)
{
    QList<IceServer> servers;
    if (!value.is_array())
        return servers;
    for (const auto& item : value) {
        if (!item.is_object())
            continue;
        IceServer server;
        // Missing "urls" leave an empty list, and the entry is still appended.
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
    // "epk" is not checked here, so an envelope without it is still accepted.
    if (!from || !kind || !ct)
        return std::nullopt;
    return IncomingEnvelope{*from, *kind, *ct, frameString(frame, "epk")};
}

QList<DirectoryMatch> readLookupResult(const Json& frame)
{
    QList<DirectoryMatch> matches;
    const auto found = frame.find("found");
    // An absent or null "found" counts as no matches, not as a malformed reply.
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
        // One incomplete record fails the whole reply: if the third of three lacks "idBox", the
        // two already read are dropped too.
        if (!phone || !address || !boxAddress)
            throw FormatError(badLookupReply);
        matches.append(DirectoryMatch{*phone, *address, *boxAddress});
    }
    return matches;
}

} // namespace tarvelo
