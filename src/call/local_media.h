#pragma once

// The call's own media: the codecs it sends, the capture chains of the microphone and camera,
// and the playout chain of the peer's voice. Thread: built, switched and torn down on the
// engine's (UI) thread; GStreamer's streaming threads run the chains but touch no engine state.
#include "call/call_engine.h"
#include "call/rate_control.h"

#include <QByteArray>
#include <QString>

#include <gst/gst.h>

#include <atomic>
#include <vector>

namespace tarvelo {

// What a track sends, as RTP caps and SDP name it. Our offers use the default payload types;
// an answer uses the peer's.
struct RtpCodec {
    const char* media;
    const char* encoding;
    int clockRate;
    int defaultPayload;
    // Caps fields that the rtpmap line needs beyond the clock rate (Opus: its two channels).
    const char* mapFields;
    // What our offers say about the codec (its fmtp line).
    const char* offerFields;
};

inline constexpr RtpCodec opusCodec{"audio", "OPUS", 48000, 96, ",encoding-params=(string)2",
                                    ",minptime=(string)10,useinbandfec=(string)0"};
inline constexpr RtpCodec vp8Codec{"video", "VP8", 90000, 97, "", ""};

// The caps between a track's payloader and webrtcbin: its payload type and SSRC.
QByteArray rtpCapsText(const RtpCodec& codec, int payload, guint ssrc);
// The transceiver's codec preferences. An answer's must intersect with whatever the offer
// says about the codec, so they name only the codec itself.
QByteArray codecPreferences(const RtpCodec& codec, int payload, bool offering);
// The picture the encoder gets; the camera's own rate when that is lower (videorate only
// drops frames).
QByteArray sendFormat(const SendPlan& plan);

// A jitter buffer of the peer connection, as webrtcbin adds it: a small latency to start with
// (see `_followJitter`), and lost packets told to the decoder, which conceals them. Runs on the
// thread that adds it.
void tuneJitterBuffer(GstElement* jitterBuffer);

// One captured track, from its source to the RTP caps webrtcbin takes.
struct CallEngine::LocalTrack {
    const RtpCodec* codec = nullptr;
    GstElement* payloader = nullptr;
    GstElement* rtpCaps = nullptr; // payload type and SSRC
    GstPad* out = nullptr;         // rtpCaps' source pad, a reference of ours; none: no such track
    gulong hold = 0;               // drops what comes out until a peer connection takes the track
    guint ssrc = 0;
    int payload = 0;
};

struct CallEngine::LocalStream {
    std::vector<GstElement*> elements;
    LocalTrack audio;
    LocalTrack video;
    // The microphone's source (the device, the test tone or the echo bot's input) and when it
    // last gave a buffer (steady-clock ms, written on its streaming thread; 0: none since it
    // was opened at `microphoneOpenedMs`).
    GstElement* microphone = nullptr;
    GstPad* microphoneInto = nullptr; // the pad it feeds, once it has been opened again (ours)
    std::atomic<qint64> microphoneBuffer{0};
    qint64 microphoneOpenedMs = 0;
    // Whether what the microphone says goes to the peer: only while the connection is up, so
    // that what was captured while it was being set up is dropped, not sent late.
    std::atomic<bool> audioSending{false};
    GstElement* microphoneVolume = nullptr;
    GstElement* opus = nullptr;
    GstElement* camera = nullptr;
    GstElement* cameraValve = nullptr;
    GstElement* previewTee = nullptr;
    GstPad* previewPad = nullptr;
    GstElement* sendFormat = nullptr; // size and frame rate the encoder gets
    GstElement* vp8 = nullptr;
    // Between the encoders and the video payloader: the camera's, and a shared screen's while
    // one is shown (see `startScreenShare`).
    GstElement* videoFunnel = nullptr;
    int cameraIndex = 0;
};

} // namespace tarvelo
