#include "call/sdp.h"

#include <QRegularExpression>

namespace tarvelo {

namespace {

bool isTrimmable(QChar c)
{
    // Unicode White_Space plus the byte-order mark.
    return c.isSpace() || c == QChar(0xFEFF);
}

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

const QString attribute = QStringLiteral("a=fingerprint:");

} // namespace

DtlsFingerprints dtlsFingerprints(const QString& sdp)
{
    static const QRegularExpression separator(QStringLiteral("\r?\n"));
    DtlsFingerprints result;
    for (const QString& raw : sdp.split(separator)) {
        const QString line = trimmed(raw);
        if (line.size() <= attribute.size())
            continue;
        if (!line.startsWith(attribute, Qt::CaseInsensitive))
            continue;
        const QString value = trimmed(line.mid(attribute.size())).toLower();
        if (!value.isEmpty() && !result.contains(value))
            result.append(value);
    }
    return result;
}

bool sameDtlsPeer(const DtlsFingerprints& known, const QString& sdp)
{
    if (known.isEmpty())
        return false;
    const DtlsFingerprints offered = dtlsFingerprints(sdp);
    if (offered.isEmpty())
        return false;
    for (const QString& fingerprint : offered) {
        if (!known.contains(fingerprint))
            return false;
    }
    return true;
}

} // namespace tarvelo
