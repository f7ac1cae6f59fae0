#include "call/peer_connection.h"

#include "call/dtls_certificate.h"
#include "call/gst_helpers.h"
#include "call/local_media.h"
#include "call/sdp.h"

#include <QCoroFuture>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <stdexcept>

namespace tarvelo {

namespace {

// Connectivity checks this many milliseconds apart (see `configureIce`).
constexpr int checkPacingMs = 5;

QString sdpText(const GstWebRTCSessionDescription* description)
{
    gchar* text = gst_sdp_message_as_text(description->sdp);
    QString result = QString::fromUtf8(text);
    g_free(text);
    return result;
}

} // namespace

std::optional<QString> webrtcbinUri(const QString& url, const QString& username, const QString& credential)
{
    const qsizetype colon = url.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return std::nullopt;
    const QString scheme = url.left(colon).toLower();
    QString rest = url.mid(colon + 1);
    while (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    if (scheme == QLatin1String("stun") || scheme == QLatin1String("stuns"))
        return QStringLiteral("stun://") + rest;
    if (scheme == QLatin1String("turn") || scheme == QLatin1String("turns")) {
        const QString user = QString::fromLatin1(QUrl::toPercentEncoding(username));
        const QString pass = QString::fromLatin1(QUrl::toPercentEncoding(credential));
        return scheme + QStringLiteral("://") + user + QLatin1Char(':') + pass + QLatin1Char('@') + rest;
    }
    return std::nullopt;
}

namespace {

// --- ICE configuration ---------------------------------------------------------------------------

// The ICE servers of a call. webrtcbin takes one STUN server and any number of TURN servers.
// A dead path must show as failed within seconds: every keep-alive is a connectivity check
// that has to be answered.
void configureIce(GstElement* webrtc, const QList<IceServer>& servers)
{
    bool haveStun = false;
    for (const IceServer& server : servers) {
        for (const QString& url : server.urls) {
            const auto uri = webrtcbinUri(url, server.username.value_or(QString()), server.credential.value_or(QString()));
            if (!uri)
                continue;
            const QByteArray bytes = uri->toUtf8();
            if (uri->startsWith(QLatin1String("stun"))) {
                if (!haveStun)
                    g_object_set(webrtc, "stun-server", bytes.constData(), nullptr);
                haveStun = true;
            } else {
                gboolean added = FALSE;
                g_signal_emit_by_name(webrtc, "add-turn-server", bytes.constData(), &added);
            }
        }
    }

    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    if (hasProperty(ice, "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            // No port mappings asked of the LAN's router: a call's candidates are the host's
            // own addresses and what the STUN and TURN servers of the call give.
            if (hasProperty(agent, "upnp"))
                g_object_set(agent, "upnp", FALSE, nullptr);
            if (hasProperty(agent, "keepalive-conncheck"))
                g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
            // Connectivity checks 5 ms apart instead of 20 (the least RFC 8445 allows): a call
            // has a handful of candidate pairs, and each pacing step is set-up time.
            if (hasProperty(agent, "stun-pacing-timer"))
                g_object_set(agent, "stun-pacing-timer", guint(checkPacingMs), nullptr);
            g_object_unref(agent);
        }
    }
    g_object_unref(ice);
}

std::vector<GstWebRTCDTLSTransport*> dtlsTransports(GstElement* webrtc)
{
    std::vector<GstWebRTCDTLSTransport*> result;
    for (gint index = 0;; ++index) {
        GstWebRTCRTPTransceiver* transceiver = nullptr; // a reference of our own
        g_signal_emit_by_name(webrtc, "get-transceiver", index, &transceiver);
        if (!transceiver)
            break;
        GstWebRTCRTPSender* sender = nullptr;
        g_object_get(transceiver, "sender", &sender, nullptr);
        gst_object_unref(transceiver);
        if (!sender)
            continue;
        GstWebRTCDTLSTransport* transport = nullptr;
        g_object_get(sender, "transport", &transport, nullptr);
        gst_object_unref(sender);
        if (!transport)
            continue;
        if (std::find(result.begin(), result.end(), transport) == result.end())
            result.push_back(transport);
        else
            gst_object_unref(transport);
    }
    return result;
}


} // namespace

// --- creation and teardown ---------------------------------------------------------------------

std::unique_ptr<CallEngine::Peer> CallEngine::_createPeer()
{
    auto peer = std::make_unique<Peer>();
    peer->engine = this;
    peer->generation = ++_generation;
    peer->pipeline = _pipeline;
    peer->playback = _playback;
    peer->webrtc = make("webrtcbin");
    // Each line of an offer gets a transport and port of its own and all are in one BUNDLE
    // group, as browsers offer by default: a peer that bundles carries them on one transport,
    // one that cannot still takes every line (under max-bundle it had only port 0 and
    // "bundle-only" for video, and answered it inactive). webrtcbin's "balanced" writes no
    // group at all; its "max-compat" is the browsers' "balanced".
    g_object_set(peer->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT, nullptr);
    if (_options.relayOnly)
        g_object_set(peer->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

    configureIce(peer->webrtc, iceServers);

    Peer* raw = peer.get();
    peer->handlers.push_back(g_signal_connect(
        peer->webrtc, "on-ice-candidate",
        G_CALLBACK((+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
            auto* peer = static_cast<Peer*>(data);
            const int generation = peer->generation;
            const QString text = QString::fromUtf8(candidate);
            CallEngine* engine = peer->engine;
            QMetaObject::invokeMethod(
                engine, [engine, generation, mline, text] { engine->_onCandidate(generation, int(mline), text); },
                Qt::QueuedConnection);
        })),
        raw));
    peer->handlers.push_back(g_signal_connect(
        peer->webrtc, "notify::connection-state",
        G_CALLBACK((+[](GstElement* webrtc, GParamSpec*, gpointer data) {
            auto* peer = static_cast<Peer*>(data);
            GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
            g_object_get(webrtc, "connection-state", &state, nullptr);
            const int generation = peer->generation;
            CallEngine* engine = peer->engine;
            QMetaObject::invokeMethod(
                engine, [engine, generation, state] { engine->_onConnectionState(generation, int(state)); },
                Qt::QueuedConnection);
        })),
        raw));
    peer->handlers.push_back(g_signal_connect(
        peer->webrtc, "pad-added", G_CALLBACK((+[](GstElement*, GstPad* pad, gpointer data) {
            // A remote track. Its decoding branch must be linked before this returns, or
            // the data already waiting at the pad is refused.
            if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC)
                _linkRemoteBranch(*static_cast<Peer*>(data), pad);
        })),
        raw));

    // The call's certificate goes into each DTLS decoder the moment webrtcbin creates it,
    // before it starts: set later, the decoder would swap its DTLS connection for one whose
    // certificate callback nobody listens to, and every handshake would fail.
    peer->certificate = _certificate;
    peer->handlers.push_back(g_signal_connect(
        peer->webrtc, "deep-element-added", G_CALLBACK((+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
            GstElementFactory* factory = gst_element_get_factory(element);
            if (factory && g_str_equal(GST_OBJECT_NAME(factory), "dtlsdec")) {
                auto* peer = static_cast<Peer*>(data);
                g_object_set(element, "pem", peer->certificate.constData(), nullptr);
            }
            if (factory && g_str_equal(GST_OBJECT_NAME(factory), "rtpsession"))
                _watchRtcp(*static_cast<Peer*>(data), element);
            // Retransmissions are asked for packets known to be missing (a later one came),
            // not for every packet later than the jitter buffer expected it: on a path with
            // jitter that guess asks for most packets again, and the stream of requests holds
            // back the regular reports (with their blocks) by seconds.
            if (factory && g_str_equal(GST_OBJECT_NAME(factory), "rtpjitterbuffer")) {
                g_object_set(element, "rtx-next-seqnum", FALSE, nullptr);
                tuneJitterBuffer(element);
                _watchJitterBuffer(*static_cast<Peer*>(data), element);
            }
        })),
        raw));

    gst_bin_add(GST_BIN(_pipeline), peer->webrtc);
    gst_element_sync_state_with_parent(peer->webrtc);
    return peer;
}

void CallEngine::_replacePeer(bool offering)
{
    std::unique_ptr<Peer> fresh = _createPeer();
    if (_tracksAttached)
        _attachLocalTracks(*fresh, offering);
    std::unique_ptr<Peer> old = std::move(_connection);
    _connection = std::move(fresh);
    _pathWatch.stop();
    _pathMeter = {};
    _lastPath.reset();
    _webrtcState = PeerConnectionState::initial;
    _silent = false;
    _remoteRenderer._clearSource();
    const bool hadRemote = _remoteStream;
    _remoteStream = false;
    _remoteKinds.clear();
    _destroyPeer(std::move(old));
    if (hadRemote)
        emit remoteStreamChanged();
}

void CallEngine::_destroyPeer(std::unique_ptr<Peer> peer)
{
    if (!peer)
        return;
    for (gulong handler : peer->handlers)
        g_signal_handler_disconnect(peer->webrtc, handler);
    std::vector<std::pair<GObject*, gulong>> sessionHandlers;
    {
        std::lock_guard lock(peer->mutex);
        sessionHandlers.swap(peer->sessionHandlers);
    }
    for (const auto& [session, handler] : sessionHandlers) {
        g_signal_handler_disconnect(session, handler);
        g_object_unref(session);
    }
    // Stops webrtcbin's own thread and its streaming threads: no callback of this peer runs
    // after this line.
    gst_element_set_state(peer->webrtc, GST_STATE_NULL);
    std::vector<GstElement*> elements;
    std::vector<GstPad*> playbackPads;
    {
        std::lock_guard lock(peer->mutex);
        elements.swap(peer->remoteElements);
        playbackPads.swap(peer->playbackPads);
    }
    for (GstElement* e : elements)
        gst_element_set_state(e, GST_STATE_NULL);
    for (GstPad* pad : playbackPads) {
        gst_element_release_request_pad(peer->playback, pad);
        gst_object_unref(pad);
    }
    for (GstElement* e : elements)
        gst_bin_remove(GST_BIN(peer->pipeline), e);
    for (GstPad* pad : peer->requestPads) {
        if (GstPad* source = gst_pad_get_peer(pad)) {
            gst_pad_unlink(source, pad);
            gst_object_unref(source);
        }
        gst_element_release_request_pad(peer->webrtc, pad);
        gst_object_unref(pad);
    }
    gst_bin_remove(GST_BIN(peer->pipeline), peer->webrtc);
}

// --- descriptions: offer and answer --------------------------------------------------------------

QCoro::Task<QString> CallEngine::_createDescription(Peer& peer, bool offer)
{
    const QPointer<CallEngine> guard(this);
    const int generation = peer.generation;
    GstElement* webrtc = GST_ELEMENT(gst_object_ref(peer.webrtc));
    const char* action = offer ? "create-offer" : "create-answer";
    const Reply reply = co_await askPromise(
        [&](GstPromise* promise) { g_signal_emit_by_name(webrtc, action, nullptr, promise); });
    if (!guard || !_connection || _connection->generation != generation) {
        gst_object_unref(webrtc);
        throw std::logic_error("peer connection closed while creating a description");
    }
    gst_object_unref(webrtc);
    throwIfError(reply, action);
    GstWebRTCSessionDescription* description = nullptr;
    if (reply)
        gst_structure_get(reply.get(), offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                          &description, nullptr);
    if (!description)
        throw std::runtime_error(std::string(action) + " gave no description");
    // webrtcbin hashes the whole PEM it was given, private key included, so the fingerprint
    // it writes is not that of the certificate the peer will see in the handshake. Ours is.
    QStringList lines = sdpText(description).split(QStringLiteral("\r\n"));
    gst_webrtc_session_description_free(description);
    const QString fingerprint = QStringLiteral("a=fingerprint:sha-256 ")
        + localFingerprint().mid(int(qstrlen("sha-256 "))).toUpper();
    // webrtcbin writes the codec name as GStreamer spells it; browsers and RFC 7587 write Opus
    // in lower case (names compare without case, but not every peer knows that).
    static const QRegularExpression opusMap(QStringLiteral("^(a=rtpmap:\\d+ )OPUS/"));
    // In-band FEC is not decoded here: GStreamer's Opus decoder, asked to, holds every packet
    // back until the next one comes (lost or not) and adds 120 ms to the pipeline's latency, all
    // of it on the loudspeaker. Whatever the offer asked (webrtcbin copies what it said into
    // the answer), we say we do not want it, and the peer spends those bits on the voice.
    static const QRegularExpression fecWanted(QStringLiteral("^(a=fmtp:\\d+ (?:.*;)?\\s*useinbandfec)=1"));
    for (QString& line : lines) {
        if (line.startsWith(QLatin1String("a=fingerprint:"), Qt::CaseInsensitive))
            line = fingerprint;
        line.replace(opusMap, QStringLiteral("\\1opus/"));
        line.replace(fecWanted, QStringLiteral("\\1=0"));
    }
    // Opus says what we decode in answers too (webrtcbin copies only what the offer said).
    // Transport-wide congestion feedback is not offered: our RTP carries no transport-wide
    // sequence numbers for it to be about; the rate control follows the receiver reports.
    QString sdp = withFormatParameters(lines.join(QStringLiteral("\r\n")), QStringLiteral("opus"), opusCodec.clockRate,
                                       {QStringLiteral("minptime=10"), QStringLiteral("useinbandfec=0")});
    co_return withoutFeedback(sdp, QStringLiteral("transport-cc"));
}

QCoro::Task<void> CallEngine::_setDescription(Peer& peer, bool local, bool offer, const QString& sdp)
{
    const QPointer<CallEngine> guard(this);
    const int generation = peer.generation;
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message);
    if (!message)
        throw std::runtime_error("unreadable SDP");
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(
        offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstElement* webrtc = GST_ELEMENT(gst_object_ref(peer.webrtc));
    const char* action = local ? "set-local-description" : "set-remote-description";
    const Reply reply = co_await askPromise(
        [&](GstPromise* promise) { g_signal_emit_by_name(webrtc, action, description, promise); });
    gst_webrtc_session_description_free(description);
    gst_object_unref(webrtc);
    if (!guard || !_connection || _connection->generation != generation)
        throw std::logic_error("peer connection closed while setting a description");
    throwIfError(reply, action);
    if (!local) {
        peer.negotiated = true;
        peer.remoteSdp = sdp;
        for (const auto& [mid, text] : std::exchange(peer.candidatesForMids, {})) {
            const guint mline = guint(mediaIndexOfMid(sdp, mid).value_or(0));
            g_signal_emit_by_name(peer.webrtc, "add-ice-candidate", mline, text.constData());
        }
    }
}

QCoro::Task<QString> CallEngine::createOffer()
{
    _require();
    co_await _sendWith(std::nullopt, std::nullopt, true);
    const QString sdp = co_await _createDescription(_require(), true);
    co_await _setDescription(_require(), true, true, sdp);
    co_return sdp;
}

QCoro::Task<QString> CallEngine::createAnswer(QString offerSdp)
{
    if (_require().negotiated)
        throw std::logic_error("the connection is negotiated: a later offer is answered by answerRestart()");
    co_return co_await _answer(std::move(offerSdp));
}

QCoro::Task<QString> CallEngine::answerRestart(QString offerSdp)
{
    // The restart is answered on a fresh peer connection that presents the same certificate.
    // Candidates of the restart that arrived before its offer go to the fresh connection too
    // (stale ones only fail their checks).
    const auto late = std::move(_require().lateCandidates);
    _replacePeer(false);
    for (const auto& [mline, text] : late)
        g_signal_emit_by_name(_connection->webrtc, "add-ice-candidate", mline, text.constData());
    co_return co_await _answer(std::move(offerSdp));
}

QCoro::Task<QString> CallEngine::_answer(QString offerSdp)
{
    // We send what the offer asks for, at the payload types it gives our codecs.
    const std::optional<int> audioPayload =
        negotiatedPayload(offerSdp, QLatin1String(opusCodec.media), QLatin1String(opusCodec.encoding), opusCodec.clockRate);
    const std::optional<int> videoPayload =
        negotiatedPayload(offerSdp, QLatin1String(vp8Codec.media), QLatin1String(vp8Codec.encoding), vp8Codec.clockRate);
    co_await _sendWith(audioPayload, videoPayload, false);
    co_await _setDescription(_require(), false, true, offerSdp);
    const QString sdp = co_await _createDescription(_require(), false);
    co_await _setDescription(_require(), true, false, sdp);
    co_return sdp;
}

QCoro::Task<void> CallEngine::acceptAnswer(QString answerSdp)
{
    Peer& peer = _require();
    co_await _setDescription(peer, false, false, answerSdp);
}

QCoro::Task<QString> CallEngine::createRestartOffer()
{
    _require();
    _replacePeer(true);
    const QString sdp = co_await _createDescription(_require(), true);
    co_await _setDescription(_require(), true, true, sdp);
    co_return sdp;
}

QCoro::Task<void> CallEngine::addRemoteCandidate(Json candidateMap)
{
    const IceCandidate candidate = IceCandidate::fromMap(candidateMap);
    Peer& peer = _require();
    if (candidate.candidate.isEmpty())
        co_return; // end of candidates: nothing for webrtcbin to do
    if (candidate.sdpMLineIndex && *candidate.sdpMLineIndex < 0)
        throw std::invalid_argument("candidate map: negative \"sdpMLineIndex\"");
    // The media line is the one the mid names (as browsers do it); the index counts only when
    // there is no mid. A mid that comes before the description it refers to waits for it.
    std::optional<int> line;
    if (candidate.sdpMid && !peer.remoteSdp.isEmpty())
        line = mediaIndexOfMid(peer.remoteSdp, *candidate.sdpMid);
    if (!line && candidate.sdpMid && peer.remoteSdp.isEmpty() && !candidate.sdpMLineIndex) {
        peer.candidatesForMids.emplace_back(*candidate.sdpMid, candidate.candidate.toUtf8());
        co_return;
    }
    if (!line)
        line = candidate.sdpMLineIndex.value_or(0);
    const guint mline = guint(*line);
    const QByteArray text = candidate.candidate.toUtf8();
    if (peer.negotiated && _state != PeerConnectionState::connected)
        peer.lateCandidates.emplace_back(mline, text);
    g_signal_emit_by_name(peer.webrtc, "add-ice-candidate", mline, text.constData());
}

// --- events of the peer connection, on the UI thread -------------------------------------------

void CallEngine::_onCandidate(int generation, int mline, const QString& candidate)
{
    if (!_streamsOpen || !_connection || _connection->generation != generation || candidate.isEmpty())
        return;
    IceCandidate event;
    event.candidate = candidate;
    event.sdpMLineIndex = mline;
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(_connection->webrtc, "local-description", &local, nullptr);
    if (local) {
        if (guint(mline) < gst_sdp_message_medias_len(local->sdp)) {
            if (const gchar* mid =
                    gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(local->sdp, guint(mline)), "mid"))
                event.sdpMid = QString::fromUtf8(mid);
        }
        gst_webrtc_session_description_free(local);
    }
    emit localIceCandidate(event);
}

void CallEngine::_onDtlsPeer(int generation)
{
    // webrtcbin does not compare the certificate the peer presented in the DTLS handshake with
    // the fingerprints of its description; without that check anybody on the path could stand
    // in for the peer. A mismatch fails the connection and stops our media at once.
    Peer& peer = *_connection;
    if (peer.generation != generation)
        return;
    // Every transport counts: one that carries media to somebody else is as bad as all of them.
    QStringList presented;
    for (GstWebRTCDTLSTransport* transport : dtlsTransports(peer.webrtc)) {
        gchar* pem = nullptr;
        g_object_get(transport, "remote-certificate", &pem, nullptr);
        presented.append(pem ? certificateFingerprint(QByteArray(pem)) : QString());
        g_free(pem);
        gst_object_unref(transport);
    }
    if (!dtlsPeerMatches(dtlsFingerprints(peer.remoteSdp), presented)) {
        peer.rejected = true;
        // Nothing more of ours goes to this peer; the tracks stay linked so a later peer
        // connection can take them over.
        for (GstPad* pad : peer.requestPads) {
            gst_pad_add_probe(
                pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
        }
    }
}

} // namespace tarvelo
