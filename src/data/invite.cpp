#include "data/invite.h"

#include "core/codec.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace tarvelo {

namespace {

bool isUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

// Works on UTF-8 bytes, two hex digits for each escaped one: "Zoë B" becomes "Zo%C3%AB+B", since ë
// is the bytes C3 AB.
QString formEncode(const QString& value)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    QString out;
    for (const char c : value.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(c)) {
            out += QLatin1Char(c);
        } else if (c == ' ') {
            out += QLatin1Char('+');
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(hex[byte >> 4]);
            out += QLatin1Char(hex[byte & 0xF]);
        }
    }
    return out;
}

QString formDecode(QByteArray encoded)
{
    // Must come before the percent decoding, or an escaped plus would turn into a space as well:
    // "a%2Bb+c" has to read as "a+b c".
    encoded.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(encoded));
}

// The first value of a query parameter; a bare name reads as "".
std::optional<QString> queryValue(const QByteArray& query, const QByteArray& name)
{
    // Splits at the first "=" only, so later ones stay in the value. Keys are decoded before they
    // are compared.
    for (const QByteArray& pair : query.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        const QByteArray key = equals < 0 ? pair : pair.left(equals);
        if (formDecode(key) == QString::fromLatin1(name))
            return equals < 0 ? QString() : formDecode(pair.mid(equals + 1));
    }
    return std::nullopt;
}

} // namespace

Invite Invite::fromIdentity(const Identity& identity, const QString& name)
{
    const PeerKeys keys = identity.peerKeys();
    return Invite{QString::fromStdString(b64(keys.signPublic)), QString::fromStdString(b64(keys.boxPublic)), name};
}

bool Invite::_isKey(const QString& text)
{
    // Admits only the URL-safe base64 alphabet, without "=" padding; 32 bytes take 43 such
    // characters. The decoded length is checked separately below.
    static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]+$"));
    if (text.isEmpty() || !alphabet.match(text).hasMatch())
        return false;
    try {
        return unb64(text.toStdString()).size() == 32;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<Invite> Invite::tryParse(const QString& text)
{
    const QUrl url(text.trimmed());
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    const QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();

    std::optional<QString> address;
    if (scheme == QStringLiteral("tarvelo") && url.host().toLower() == QStringLiteral("add")) {
        address = queryValue(query, "s");
    } else if (scheme == QStringLiteral("https")) {
        // "/i/<address>": splitting on "/" gives an empty first piece, then the segments.
        const QList<QByteArray> pieces = url.path(QUrl::FullyEncoded).toLatin1().split('/');
        // "/i/abc" gives "", "i" and "abc". A trailing slash adds a fourth piece and is refused.
        if (pieces.size() != 3 || !pieces[0].isEmpty() || QByteArray::fromPercentEncoding(pieces[1]) != "i")
            return std::nullopt;
        address = QString::fromUtf8(QByteArray::fromPercentEncoding(pieces[2]));
    } else {
        return std::nullopt;
    }
    const std::optional<QString> boxAddress = queryValue(query, "b");
    if (!address || !boxAddress || !_isKey(*address) || !_isKey(*boxAddress))
        return std::nullopt;
    return Invite{*address, *boxAddress, queryValue(query, "n").value_or(QString())};
}

QString Invite::toUri() const
{
    // An empty value is written as the bare name, so an invite without a name ends in "&n&v=1";
    // queryValue reads that "n" as an empty string again.
    const auto parameter = [](const char* name, const QString& value) {
        const QString key = QString::fromLatin1(name);
        return value.isEmpty() ? key : key + QLatin1Char('=') + formEncode(value);
    };
    return QStringLiteral("tarvelo://add?") + parameter("s", address) + QLatin1Char('&')
        + parameter("b", boxAddress) + QLatin1Char('&') + parameter("n", name) + QLatin1Char('&')
        + parameter("v", QStringLiteral("1"));
}

Contact Invite::toContact() const
{
    // One reading serves both times. Being current, updatedAt is later than the tombstone of an
    // earlier removal, so a contact added again outlasts a merge.
    const LocalDateTime now = LocalDateTime::now();
    Contact contact;
    contact.address = address;
    contact.boxAddress = boxAddress;
    contact.name = name.isEmpty() ? Contact::fingerprintOf(address) : name;
    contact.addedAt = now;
    contact.updatedAt = now;
    return contact;
}

} // namespace tarvelo
