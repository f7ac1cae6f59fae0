#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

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

// Whether the DTLS handshakes were made with the endpoint the description names: `presented`
// holds the fingerprint of the certificate each transport's peer presented (empty: none yet).
// Every transport must have presented one of `expected`; no transport at all matches nothing.
bool dtlsPeerMatches(const DtlsFingerprints& expected, const QStringList& presented);

// One "a=rtpmap:" entry of a media line: "111 opus/48000/2".
struct SdpCodec {
    int payload = -1;
    QString encoding;   // as written ("opus", "VP8", …)
    int clockRate = 0;
    QString parameters; // what follows the clock rate (the channel count of audio), or empty
};

// One "m=" section of a session description, as far as choosing what to send needs it.
struct SdpMedia {
    QString kind;                 // "audio", "video", "application", …
    int port = 0;                 // 0: the line is rejected, unless it is bundle-only
    bool bundleOnly = false;      // "a=bundle-only": port 0, yet carried by the bundle
    QString mid;                  // empty when the line has no "a=mid:"
    QString direction = QStringLiteral("sendrecv");
    QList<int> formats;           // payload types of the "m=" line, in their order of preference
    QList<SdpCodec> codecs;       // the "a=rtpmap:" entries, in the order written
};

// The media sections of an SDP text, in order (CR LF or LF line ends). Lines it does not
// understand are skipped; a text without "m=" lines gives an empty list.
QList<SdpMedia> sdpMedia(const QString& sdp);

// The index of the media line whose "a=mid:" is `mid`; none when no line has it.
std::optional<int> mediaIndexOfMid(const QString& sdp, const QString& mid);

// The payload type that the first live line of `kind` (port not 0, or bundle-only) gives the codec
// `encoding` at `clockRate` (names compare without regard to case), first in the line's order
// of preference; none when no such line or codec exists.
std::optional<int> negotiatedPayload(const QString& sdp, const QString& kind, const QString& encoding,
                                     int clockRate);

// The SDP text with every line of codec `encoding` at `clockRate` (names compare without regard
// to case) given the format parameters `parameters` ("key=value" each): those its "a=fmtp:"
// line lacks are appended to it, by key; a line without one gets one after its "a=rtpmap:".
// Line ends are kept.
QString withFormatParameters(const QString& sdp, const QString& encoding, int clockRate, const QStringList& parameters);

// The SDP text without the "a=rtcp-fb:<payload> <feedback>" lines of that kind of feedback
// (exactly: "nack" does not take "nack pli" with it).
QString withoutFeedback(const QString& sdp, const QString& feedback);

} // namespace tarvelo
