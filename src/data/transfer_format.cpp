/*
 * Turns data from outside into typed values: offer links, opened packages or grants, and opened
 * requests. Input that is simply not an offer or a request gives nullopt, so the caller can treat
 * it as something else, while an unusable seed throws FormatError. The functions share no state
 * and depend on their arguments alone.
 */
#include "data/transfer_format.h"

#include "core/codec.h"
#include "core/errors.h"
#include "core/secrets.h"

#include <QUrl>
#include <QUrlQuery>

namespace tarvelo {

namespace {

// A member of the wrong type counts as absent, so a malformed name or phone does not spoil an
// otherwise good package.
std::optional<QString> textOrNull(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

QString TransferTarget::fingerprint() const
{
    return QString::fromStdString(keyFingerprint(unb64(address.toStdString())));
}

QString TransferRequest::fingerprint() const
{
    return QString::fromStdString(keyFingerprint(unb64(from.toStdString())));
}

std::optional<TransferTarget> readTransferOffer(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("tarvelo") || url.host() != QLatin1String("transfer"))
        return std::nullopt;
    const QUrlQuery query(url);
    for (const char* key : {"s", "b", "t"}) {
        if (!query.hasQueryItem(QLatin1String(key)))
            return std::nullopt;
    }
    TransferTarget target{query.queryItemValue(QStringLiteral("s"), QUrl::FullyDecoded),
                          query.queryItemValue(QStringLiteral("b"), QUrl::FullyDecoded),
                          query.queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded)};
    try {
        // Checks the length of both keys but not the token, which is compared later when the
        // package arrives. Text that does not decode ends in the catch below.
        if (unb64(target.address.toStdString()).size() != 32 || unb64(target.boxAddress.toStdString()).size() != 32)
            return std::nullopt;
    } catch (const FormatError&) {
        return std::nullopt;
    }
    return target;
}

IncomingIdentity readIdentityPackage(const Json& object, const QString& from)
{
    const auto seedText = object.find("seed");
    if (seedText == object.end() || !seedText->is_string())
        throw FormatError("В посылке нет ключа личности");
    Bytes seed = unb64(seedText->get<std::string>());
    // Set before the checks, so the seed bytes are wiped on the throwing paths as well.
    const WipeOnExit wipeSeed(seed);
    if (seed.size() != 32)
        throw FormatError("Ключ личности не той длины");
    Identity identity = Identity::fromSeed(seed);
    // The address derived from the seed must equal the sender's, so a device can hand over its own
    // identity but not another's.
    if (QString::fromStdString(identity.address()) != from)
        throw FormatError("Ключ не от того, кто прислал посылку");
    return IncomingIdentity{identity, textOrNull(object, "displayName").value_or(QString()),
                            textOrNull(object, "phone"), textOrNull(object, "phoneVia")};
}

bool packageCarriesToken(const Json& object, const QString& token)
{
    const auto packageToken = object.find("token");
    return packageToken != object.end() && packageToken->is_string()
        && equalSecrets(packageToken->get<std::string>(), token.toStdString());
}

std::optional<TransferRequest> readTransferRequest(const Json& object, const QString& from)
{
    const auto type = object.find("type");
    if (type == object.end() || !type->is_string() || type->get<std::string>() != "request")
        return std::nullopt;
    // A request without idBox is still accepted here; the empty box address is left for the code
    // that seals the answer.
    return TransferRequest{from, textOrNull(object, "idBox").value_or(QString())};
}

} // namespace tarvelo
