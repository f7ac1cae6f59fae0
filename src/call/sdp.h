#pragma once

#include <QString>
#include <QStringList>

namespace tarvelo {

// The DTLS fingerprints of one session description, in the order they appear, each once:
// lower-case "hash-name AA:BB:…" texts, as they follow "a=fingerprint:".
using DtlsFingerprints = QStringList;

// Every "a=fingerprint:" value of the SDP text (attribute name in any letter case), lower-cased;
// an SDP without such lines gives an empty set.
DtlsFingerprints dtlsFingerprints(const QString& sdp);

// Whether the SDP comes from the DTLS endpoint we already know: it carries at least one
// fingerprint and all of them are among the known ones. An empty known set matches nothing.
bool sameDtlsPeer(const DtlsFingerprints& known, const QString& sdp);

} // namespace tarvelo
