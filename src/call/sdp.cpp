/*
 * Reads and rewrites SDP text line by line, keeping no state between calls. Fingerprints are
 * collected in a normalised form, and the two peer checks are membership tests against such a set.
 * A single parser turns the media lines and their attributes into a list of sections; the lookups
 * by mid and by codec search that list. The two rewriting functions work on the raw lines instead
 * and join them with the line end they were split at, so untouched lines come back as they were.
 */
#include "call/sdp.h"

#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace tarvelo {

namespace {

bool isTrimmable(QChar c)
{
    // Unicode White_Space plus the byte-order mark.
    return c.isSpace() || c == QChar(0xFEFF);
}

// Also strips a byte-order mark, which QString::trimmed() leaves in place; text made up only of
// trimmable characters gives an empty string.
QString trimmed(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmable(text.at(begin)))
        ++begin;
    while (end > begin && isTrimmable(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// Inside sdpMedia a local variable of the same name hides this constant.
const QString attribute = QStringLiteral("a=fingerprint:");

} // namespace

DtlsFingerprints dtlsFingerprints(const QString& sdp)
{
    static const QRegularExpression separator(QStringLiteral("\r?\n"));
    DtlsFingerprints result;
    for (const QString& raw : sdp.split(separator)) {
        const QString line = trimmed(raw);
        // A line no longer than the attribute name cannot carry a value.
        if (line.size() <= attribute.size())
            continue;
        if (!line.startsWith(attribute, Qt::CaseInsensitive))
            continue;
        // Lower-casing here lets the peer checks compare with a plain contains(); whatever is
        // compared with this set must be lower case too.
        const QString value = trimmed(line.mid(attribute.size())).toLower();
        // The same fingerprint may stand at session level and again in each media section; only
        // its first appearance is kept.
        if (!value.isEmpty() && !result.contains(value))
            result.append(value);
    }
    return result;
}

bool dtlsPeerMatches(const DtlsFingerprints& expected, const QStringList& presented)
{
    // all_of is true for an empty range, so without this test a call with no transport yet would
    // count as matched.
    if (presented.isEmpty())
        return false;
    return std::all_of(presented.begin(), presented.end(), [&](const QString& fingerprint) {
        // An empty entry is a transport whose peer has presented nothing yet, and it fails the
        // whole check.
        return !fingerprint.isEmpty() && expected.contains(fingerprint);
    });
}

bool sameDtlsPeer(const DtlsFingerprints& known, const QString& sdp)
{
    if (known.isEmpty())
        return false;
    const DtlsFingerprints offered = dtlsFingerprints(sdp);
    // Without this, a description lacking fingerprints would pass through the loop below and be
    // accepted.
    if (offered.isEmpty())
        return false;
    // The test runs one way: with A and B known, an offer of A alone matches, while A together
    // with C does not.
    for (const QString& fingerprint : offered) {
        if (!known.contains(fingerprint))
            return false;
    }
    return true;
}

QList<SdpMedia> sdpMedia(const QString& sdp)
{
    static const QRegularExpression separator(QStringLiteral("\r?\n"));
    static const QStringList directions{QStringLiteral("sendrecv"), QStringLiteral("sendonly"),
                                        QStringLiteral("recvonly"), QStringLiteral("inactive")};
    QList<SdpMedia> result;
    for (const QString& raw : sdp.split(separator)) {
        const QString line = trimmed(raw);
        if (line.startsWith(QLatin1String("m="))) {
            // m=<kind> <port>[/<count>] <proto> <fmt> ...
            const QStringList fields = line.mid(2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            SdpMedia media;
            // value() gives an empty string for a missing field, so a truncated line still yields
            // a section, with port 0, and later sections keep their index.
            media.kind = fields.value(0);
            media.port = fields.value(1).section(QLatin1Char('/'), 0, 0).toInt();
            // Formats start at the fourth field; names that are not numbers, as data channels use,
            // are left out.
            for (qsizetype i = 3; i < fields.size(); ++i) {
                bool ok = false;
                const int payload = fields.at(i).toInt(&ok);
                if (ok)
                    media.formats.append(payload);
            }
            result.append(media);
            continue;
        }
        // Attributes ahead of the first media line belong to the session and are not applied to
        // any section.
        if (result.isEmpty() || !line.startsWith(QLatin1String("a=")))
            continue;
        SdpMedia& media = result.last();
        const QString attribute = line.mid(2);
        if (attribute == QLatin1String("bundle-only")) {
            media.bundleOnly = true;
        } else if (directions.contains(attribute)) {
            media.direction = attribute;
        } else if (attribute.startsWith(QLatin1String("mid:"))) {
            media.mid = attribute.mid(4);
        } else if (attribute.startsWith(QLatin1String("rtpmap:"))) {
            // rtpmap:<payload> <encoding>/<clock rate>[/<parameters>]
            const QString value = attribute.mid(7);
            const qsizetype space = value.indexOf(QLatin1Char(' '));
            // Without a space, or with nothing before it, there is no payload and encoding pair to
            // read.
            if (space <= 0)
                continue;
            bool ok = false;
            SdpCodec codec;
            codec.payload = value.left(space).toInt(&ok);
            // For "111 opus/48000/2" the parts are "opus", "48000" and "2", the last becoming the
            // parameters; "96 VP8/90000" leaves them empty.
            const QStringList parts = value.mid(space + 1).trimmed().split(QLatin1Char('/'));
            if (!ok || parts.size() < 2)
                continue;
            codec.encoding = parts.at(0);
            codec.clockRate = parts.at(1).toInt();
            codec.parameters = parts.mid(2).join(QLatin1Char('/'));
            media.codecs.append(codec);
        }
    }
    return result;
}

std::optional<int> mediaIndexOfMid(const QString& sdp, const QString& mid)
{
    const QList<SdpMedia> media = sdpMedia(sdp);
    for (qsizetype i = 0; i < media.size(); ++i) {
        // Sections without a mid hold an empty one, so an empty argument must not match them. The
        // index counts rejected sections as well.
        if (!mid.isEmpty() && media.at(i).mid == mid)
            return int(i);
    }
    return std::nullopt;
}

std::optional<int> negotiatedPayload(const QString& sdp, const QString& kind, const QString& encoding,
                                     int clockRate)
{
    for (const SdpMedia& media : sdpMedia(sdp)) {
        if (media.kind != kind || (media.port == 0 && !media.bundleOnly))
            continue;
        std::optional<int> best;
        qsizetype bestRank = 0;
        for (const SdpCodec& codec : media.codecs) {
            if (codec.encoding.compare(encoding, Qt::CaseInsensitive) != 0 || codec.clockRate != clockRate)
                continue;
            // The rank is the position on the media line, not the order of the rtpmap lines: with
            // formats 98 96 both mapped to the wanted codec, 98 wins even if 96 is mapped first.
            qsizetype rank = media.formats.indexOf(codec.payload);
            if (rank < 0)
                continue; // mapped, but not offered on the line
            if (!best || rank < bestRank) {
                best = codec.payload;
                bestRank = rank;
            }
        }
        // The first live section of the kind decides, even with no match; later ones are not
        // searched.
        return best;
    }
    return std::nullopt;
}

namespace {

// The lines of an SDP text and the line end it uses.
std::pair<QStringList, QString> sdpLines(const QString& sdp)
{
    const QString end = sdp.contains(QLatin1String("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
    return {sdp.split(end), end};
}

} // namespace

QString withFormatParameters(const QString& sdp, const QString& encoding, int clockRate, const QStringList& parameters)
{
    auto [lines, end] = sdpLines(sdp);
    // Only the name before "=" is compared, so a parameter already present keeps its value even if
    // the wanted one differs.
    auto key = [](const QString& parameter) { return parameter.section(QLatin1Char('='), 0, 0).trimmed().toLower(); };
    // Payload types of the codec, per media section (a payload type names a codec only
    // within its own section).
    QList<SdpMedia> media = sdpMedia(sdp);
    // Starts at -1 so that the first media line moves it to 0, the index of that section in the
    // parsed list.
    int section = -1;
    QList<int> payloads;
    QList<std::pair<int, int>> withFmtp; // (section, payload) of the fmtp lines present
    auto sectionPayloads = [&](int index) {
        QList<int> result;
        if (index < 0 || index >= media.size())
            return result;
        for (const SdpCodec& codec : media.at(index).codecs) {
            if (codec.encoding.compare(encoding, Qt::CaseInsensitive) == 0 && codec.clockRate == clockRate)
                result.append(codec.payload);
        }
        return result;
    };
    // First pass: existing fmtp lines get the missing parameters.
    for (QString& line : lines) {
        if (line.startsWith(QLatin1String("m="))) {
            payloads = sectionPayloads(++section);
            continue;
        }
        if (!line.startsWith(QLatin1String("a=fmtp:")))
            continue;
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        bool ok = false;
        // The payload follows the seven characters of "a=fmtp:"; in "a=fmtp:111 minptime=10" the
        // space is at 10, so three characters are taken.
        const int payload = line.mid(7, space < 0 ? -1 : space - 7).toInt(&ok);
        if (!ok || !payloads.contains(payload))
            continue;
        // Recorded even when nothing is missing, so that the second pass adds no duplicate line.
        withFmtp.append({section, payload});
        QStringList present = space < 0 ? QStringList() : line.mid(space + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        QStringList keys;
        for (const QString& p : present)
            keys.append(key(p));
        for (const QString& p : parameters) {
            if (!keys.contains(key(p)))
                present.append(p);
        }
        line = QStringLiteral("a=fmtp:%1 %2").arg(payload).arg(present.join(QLatin1Char(';')));
    }
    // Second pass: a codec without an fmtp line gets one after its rtpmap line.
    QStringList result;
    // A separate pass is needed because an fmtp line may come before or after its rtpmap line;
    // sections are counted afresh.
    section = -1;
    for (const QString& line : std::as_const(lines)) {
        result.append(line);
        if (line.startsWith(QLatin1String("m="))) {
            payloads = sectionPayloads(++section);
            continue;
        }
        if (!line.startsWith(QLatin1String("a=rtpmap:")))
            continue;
        bool ok = false;
        const int payload = line.mid(9).section(QLatin1Char(' '), 0, 0).toInt(&ok);
        if (ok && payloads.contains(payload) && !withFmtp.contains(std::pair{section, payload}))
            result.append(QStringLiteral("a=fmtp:%1 %2").arg(payload).arg(parameters.join(QLatin1Char(';'))));
    }
    return result.join(end);
}

QString withoutFeedback(const QString& sdp, const QString& feedback)
{
    auto [lines, end] = sdpLines(sdp);
    lines.removeIf([&](const QString& line) {
        if (!line.startsWith(QLatin1String("a=rtcp-fb:")))
            return false;
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        // Everything after the first space is compared, case included, and the payload is ignored,
        // so the feedback goes from every codec and section.
        return space > 0 && line.mid(space + 1).trimmed() == feedback;
    });
    return lines.join(end);
}

} // namespace tarvelo
