// The local tracks on the peer connection: which payload types they are sent with, how they are
// attached to a (new) webrtcbin, and the controls of microphone, camera and loudspeaker. Runs on
// the engine's (UI) thread.
#include "call/local_media.h"

#include "call/gst_helpers.h"
#include "call/peer_connection.h"

#include <gst/webrtc/webrtc.h>

#include <QCoroTimer>

#include <algorithm>
#include <stdexcept>

namespace tarvelo {

namespace {

// How long a track may take to show a payload type the peer chose (it needs one buffer).
constexpr int payloadSwitchTimeoutMs = 1000;
constexpr int payloadSwitchPollMs = 5;

} // namespace

// --- local tracks onto the peer connection -------------------------------------------------------

QCoro::Task<void> CallEngine::_sendWith(std::optional<int> audioPayload, std::optional<int> videoPayload,
                                        bool offering)
{
    if (!_localStream || _tracksAttached)
        co_return;
    std::vector<LocalTrack*> changed;
    for (auto [track, payload] : {std::pair{&_localStream->audio, audioPayload}, {&_localStream->video, videoPayload}}) {
        if (!track->out || !payload || *payload == track->payload)
            continue;
        track->payload = *payload;
        g_object_set(track->payloader, "pt", track->payload, nullptr);
        setFilterCaps(track->rtpCaps, rtpCapsText(*track->codec, track->payload, track->ssrc).constData());
        changed.push_back(track);
    }
    // The payloader takes the new payload type with its next buffer; webrtcbin must see the
    // new caps first, so the tracks wait until their output says so (or has said nothing).
    for (int waited = 0; waited < payloadSwitchTimeoutMs; waited += payloadSwitchPollMs) {
        const bool settled = std::all_of(changed.begin(), changed.end(), [](LocalTrack* track) {
            GstCaps* current = gst_pad_get_current_caps(track->out);
            if (!current)
                return true;
            int payload = -1;
            gst_structure_get_int(gst_caps_get_structure(current, 0), "payload", &payload);
            gst_caps_unref(current);
            return payload == track->payload;
        });
        if (settled)
            break;
        co_await QCoro::sleepFor(std::chrono::milliseconds(payloadSwitchPollMs));
    }
    if (!_connection || !_localStream || _tracksAttached)
        co_return;
    _attachLocalTracks(*_connection, offering);
    _tracksAttached = true;
    for (LocalTrack* track : {&_localStream->audio, &_localStream->video}) {
        if (track->out && track->hold) {
            gst_pad_remove_probe(track->out, track->hold);
            track->hold = 0;
        }
    }
}

void CallEngine::_attachLocalTracks(Peer& peer, bool offering)
{
    if (!_localStream)
        return;
    for (const LocalTrack* track : {&_localStream->audio, &_localStream->video}) {
        if (!track->out)
            continue;
        // The track's transceiver knows its kind and codec before any media reaches it, so
        // that the peer's lines are matched to it by kind and payload type, not to a
        // receive-only transceiver of webrtcbin's own. An offer of ours also names what the
        // codec takes (Opus: two channels, in-band FEC).
        GstCaps* caps = gst_caps_from_string(codecPreferences(*track->codec, track->payload, offering).constData());
        GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(peer.webrtc), "sink_%u");
        GstPad* sink = gst_element_request_pad(peer.webrtc, templ, nullptr, caps);
        if (!sink) {
            gst_caps_unref(caps);
            throw std::runtime_error("webrtcbin refused a track");
        }
        GObject* transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            g_object_set(transceiver, "codec-preferences", caps, nullptr);
            // Video: lost packets are asked for again (NACK) and resent on their own stream (RTX).
            if (track->codec == &vp8Codec)
                g_object_set(transceiver, "do-nack", TRUE, nullptr);
            g_object_unref(transceiver);
        }
        gst_caps_unref(caps);
        peer.requestPads.push_back(sink);
        relink(track->out, sink);
    }
    // A video call without a camera still asks for the peer's picture: an offer with no video
    // line would leave the peer no way to send it.
    if (offering && _videoCall && !_localStream->video.out) {
        GstCaps* caps = gst_caps_from_string(codecPreferences(vp8Codec, vp8Codec.defaultPayload, true).constData());
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_signal_emit_by_name(peer.webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                              &transceiver);
        gst_caps_unref(caps);
        if (!transceiver)
            throw std::runtime_error("webrtcbin refused a receive-only video line");
        g_object_set(transceiver, "do-nack", TRUE, nullptr);
        gst_object_unref(transceiver);
    }
}

// --- controls of the local tracks ----------------------------------------------------------------

QCoro::Task<void> CallEngine::setMicrophoneEnabled(bool enabled)
{
    _microphoneEnabled = enabled;
    if (_localStream && _localStream->microphoneVolume)
        g_object_set(_localStream->microphoneVolume, "mute", enabled ? FALSE : TRUE, nullptr);
    co_return;
}

QCoro::Task<void> CallEngine::setCameraEnabled(bool enabled)
{
    if (!_localStream || !_localStream->cameraValve || enabled == _cameraEnabled)
        co_return;
    _cameraEnabled = enabled;
    LocalStream& stream = *_localStream;
    // Off, the video track carries nothing (the far end is told and shows who it talks to, not
    // a frozen picture) and a real camera is closed, so its light goes off too. A test pattern
    // keeps running: started again it would count its timestamps from zero in a pipeline that
    // has run on.
    if (!enabled) {
        g_object_set(stream.cameraValve, "drop", TRUE, nullptr);
        if (!testMedia())
            gst_element_set_state(stream.camera, GST_STATE_NULL);
        co_return;
    }
    if (!testMedia())
        gst_element_sync_state_with_parent(stream.camera);
    g_object_set(stream.cameraValve, "drop", FALSE, nullptr);
    // The picture comes back with a key frame: the far end may have dropped what it decoded last.
    askKeyFrame(stream.vp8);
}

bool CallEngine::sendsVideo() const
{
    return _localStream && _localStream->video.out;
}

QCoro::Task<void> CallEngine::setSpeakerphone(bool on)
{
    // Desktop audio goes to the one output device the user chose; there is no earpiece.
    _speakerphone = on;
    co_return;
}

QCoro::Task<void> CallEngine::applyDefaultAudioRoute(bool video)
{
    try {
        co_await setSpeakerphone(video);
    } catch (...) {
        // The default route is a convenience; the call goes on with whatever route exists.
    }
}

QCoro::Task<void> CallEngine::switchCamera()
{
    if (!_localStream || !_localStream->camera)
        co_return;
    LocalStream& stream = *_localStream;
    ++stream.cameraIndex;
    if (testMedia()) {
        // smpte, ball: a visible change for whoever watches a test call
        g_object_set(stream.camera, "pattern", stream.cameraIndex % 2 == 0 ? 0 : 18, nullptr);
        co_return;
    }
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    GList* devices = gst_device_monitor_get_devices(monitor);
    const guint count = g_list_length(devices);
    if (count > 1) {
        const guint index = guint(stream.cameraIndex) % count;
        gst_element_set_state(stream.camera, GST_STATE_NULL);
#if defined(Q_OS_MACOS)
        g_object_set(stream.camera, "device-index", int(index), nullptr);
#else
        GstDevice* device = GST_DEVICE(g_list_nth_data(devices, index));
        if (GstStructure* props = gst_device_get_properties(device)) {
            if (const gchar* path = gst_structure_get_string(props, "device.path"))
                g_object_set(stream.camera, "device", path, nullptr);
            gst_structure_free(props);
        }
#endif
        gst_element_sync_state_with_parent(stream.camera);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
}

} // namespace tarvelo
