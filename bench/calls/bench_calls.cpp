// Call benchmarks, run with TARVELO_MEDIA=test (set here when absent) beside a sound server
// for the engines' loudspeakers (tests/call/with-pulse build/bench/calls/bench_calls):
//  - BM_BareWebrtcbinConnect: two webrtcbin peers in one process, offer/answer and candidates
//    handed over directly, no engine logic: the floor for setting up a call.
//  - BM_CallEngineConnect: the same with two CallEngines (certificate, tracks, renderers,
//    marshalling to the Qt thread).
//    Both: 720p test-pattern video plus audio; time from creating the peers to both connected.
//  - BM_VideoCallCost: CPU and resident memory of this process while two engines hold a
//    720p call (both ends are in this process); second argument 1: all four renderers hand
//    their frames to video sinks, as on the call screen (0: the frames are only consumed).
#include "call/call_engine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <QVideoSink>

#include <benchmark/benchmark.h>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <sys/resource.h>

#include <atomic>
#include <memory>

using namespace tarvelo;

namespace {

// Upper bound on waiting for a connection, so a failed setup ends as a benchmark error instead of
// a hang. The bare benchmark counts it from before the peers are created; EnginePair::connect
// starts counting only once the answer is accepted.
constexpr int connectTimeoutMs = 30000;

// --- bare webrtcbin ---------------------------------------------------------------------

struct BarePeer {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    // Not owned. The candidate handler dereferences it, so it must be set before a local
    // description is applied, which is when webrtcbin begins to gather candidates.
    BarePeer* other = nullptr;
    // Atomic because webrtcbin's notification sets it on a GStreamer thread while the benchmark
    // thread polls it. It is never reset, so a peer serves for one connection only.
    std::atomic<bool> connected = false;

    // Builds the sending pipeline from text: both RTP branches end in "w.", which links them to
    // the webrtcbin named w. Bundling puts audio and video on one transport, so their payload
    // types, 96 and 97, have to differ. The handlers are connected before the pipeline goes to
    // PLAYING so that no signal is missed.
    BarePeer()
    {
        pipeline = gst_parse_launch(
            "webrtcbin name=w bundle-policy=max-bundle "
            "audiotestsrc is-live=true ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=96 ! "
            "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=96 ! w. "
            "videotestsrc is-live=true ! video/x-raw,width=1280,height=720,framerate=30/1 ! videoconvert ! "
            "queue ! vp8enc deadline=1 cpu-used=8 threads=2 lag-in-frames=0 ! rtpvp8pay pt=97 ! "
            "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=97 ! w.",
            nullptr);
        // Returns a reference of its own, which the destructor gives back separately from the
        // pipeline's.
        webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "w");
        g_signal_connect(webrtc, "on-ice-candidate",
                         G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
                             auto* self = static_cast<BarePeer*>(data);
                             g_signal_emit_by_name(self->other->webrtc, "add-ice-candidate", mline, candidate);
                         }),
                         this);
        g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer data) {
                             GstWebRTCPeerConnectionState state;
                             g_object_get(w, "connection-state", &state, nullptr);
                             if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
                                 static_cast<BarePeer*>(data)->connected = true;
                         }),
                         this);
        // Remote media goes nowhere, as fast as it comes.
        g_signal_connect(webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                             // webrtcbin also has sink pads, for the media it sends. Only source
                             // pads carry what the other peer sent.
                             if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
                                 return;
                             auto* self = static_cast<BarePeer*>(data);
                             GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                             // Without sync, buffers are dropped without waiting for the clock;
                             // without async, adding this sink to a running pipeline does not make
                             // it wait for a first buffer.
                             g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
                             gst_bin_add(GST_BIN(self->pipeline), sink);
                             // A new element starts in the NULL state and would refuse data, so it
                             // has to catch up with the running pipeline before the pad is linked.
                             gst_element_sync_state_with_parent(sink);
                             GstPad* in = gst_element_get_static_pad(sink, "sink");
                             gst_pad_link(pad, in);
                             gst_object_unref(in);
                         }),
                         this);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }

    ~BarePeer()
    {
        // Stops the streaming threads before the references go; an element must not be freed in
        // any state but NULL.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(webrtc);
        gst_object_unref(pipeline);
    }

    // Asks webrtcbin for an offer or an answer and blocks until the promise is answered. The field
    // must match the action: "offer" for create-offer, "answer" for create-answer.
    // gst_structure_get copies the boxed description, so it outlives the promise and the caller
    // has to free it.
    GstWebRTCSessionDescription* describe(const char* action, const char* field)
    {
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc, action, nullptr, promise);
        gst_promise_wait(promise);
        GstWebRTCSessionDescription* description = nullptr;
        gst_structure_get(gst_promise_get_reply(promise), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                          nullptr);
        gst_promise_unref(promise);
        return description;
    }

    // Applies a description and waits until webrtcbin has dealt with it, because the next step of
    // the exchange builds on it: b can only answer once a's offer is its remote description. The
    // caller keeps ownership, which lets one description go to both peers.
    void set(const char* action, GstWebRTCSessionDescription* description)
    {
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc, action, description, promise);
        gst_promise_wait(promise);
        gst_promise_unref(promise);
    }
};

void BM_BareWebrtcbinConnect(benchmark::State& state)
{
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        auto a = std::make_unique<BarePeer>();
        auto b = std::make_unique<BarePeer>();
        a->other = b.get();
        b->other = a.get();
        GstWebRTCSessionDescription* offer = a->describe("create-offer", "offer");
        a->set("set-local-description", offer);
        b->set("set-remote-description", offer);
        GstWebRTCSessionDescription* answer = b->describe("create-answer", "answer");
        b->set("set-local-description", answer);
        a->set("set-remote-description", answer);
        gst_webrtc_session_description_free(offer);
        gst_webrtc_session_description_free(answer);
        // Polls every millisecond, which is therefore about the resolution of the result. Both
        // ends must report connected, as one may get there before the other.
        while (!(a->connected && b->connected) && clock.elapsed() < connectTimeoutMs)
            g_usleep(1000);
        // Read before the peers go out of scope, so tearing down the pipelines is not part of the
        // time.
        const double seconds = clock.nsecsElapsed() / 1e9;
        if (!(a->connected && b->connected))
            state.SkipWithError("bare peers did not connect");
        state.SetIterationTime(seconds);
    }
}

// --- two engines ---------------------------------------------------------------------------

struct EnginePair {
    std::unique_ptr<CallEngine> caller = std::make_unique<CallEngine>(QList<IceServer>());
    std::unique_ptr<CallEngine> callee = std::make_unique<CallEngine>(QList<IceServer>());

    // Runs the whole exchange on the calling thread. Candidates are forwarded from before the
    // engines start, so none is lost. The final loop has to process events, not merely sleep,
    // since the engines deliver their work to this thread through the event loop. Returns false
    // when the timeout passes first.
    bool connect(int timeoutMs)
    {
        QObject::connect(caller.get(), &CallEngine::localIceCandidate, callee.get(),
                         [this](const IceCandidate& c) { callee->addRemoteCandidate(c.toMap()); });
        QObject::connect(callee.get(), &CallEngine::localIceCandidate, caller.get(),
                         [this](const IceCandidate& c) { caller->addRemoteCandidate(c.toMap()); });
        QCoro::waitFor(caller->start(true));
        QCoro::waitFor(callee->start(true));
        const QString offer = QCoro::waitFor(caller->createOffer());
        const QString answer = QCoro::waitFor(callee->createAnswer(offer));
        QCoro::waitFor(caller->acceptAnswer(answer));
        QElapsedTimer clock;
        clock.start();
        while (!connected() && clock.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        return connected();
    }

    bool connected() const
    {
        return caller->connectionState() == PeerConnectionState::connected
            && callee->connectionState() == PeerConnectionState::connected;
    }

    // Waits for both engines to finish disposing while the two still exist; the unique_ptrs delete
    // them only after this body.
    ~EnginePair()
    {
        QCoro::waitFor(caller->dispose());
        QCoro::waitFor(callee->dispose());
    }
};

void BM_CallEngineConnect(benchmark::State& state)
{
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        bool ok = false;
        {
            // The inner scope separates setup from teardown: the clock started before the engines
            // were created and is read before the pair's destructor disposes of them.
            EnginePair pair;
            ok = pair.connect(connectTimeoutMs);
            state.SetIterationTime(clock.nsecsElapsed() / 1e9);
        }
        if (!ok)
            state.SkipWithError("engines did not connect");
    }
}

// User plus system time of all threads of the process, so encoders and decoders on GStreamer
// threads count too. For example, 3.25 s user and 1.5 s system give 4 + 0.75 = 4.75.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The kernel gives the value in kB after the six-character label: "VmRSS: 204800 kB"
        // becomes 204800 / 1024 = 200 MiB.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

void BM_VideoCallCost(benchmark::State& state)
{
    const int seconds = int(state.range(0));
    const bool shown = state.range(1) != 0;
    for (auto _ : state) {
        EnginePair pair;
        QVideoSink sinks[4];
        int framesInSinks = 0;
        if (shown) {
            VideoRenderer* renderers[4] = {pair.caller->localRenderer(), pair.caller->remoteRenderer(),
                                           pair.callee->localRenderer(), pair.callee->remoteRenderer()};
            for (int i = 0; i < 4; ++i) {
                // The sink as context object makes the lambda run on the sink's thread, this one,
                // so a plain int is enough even if frames are set from another thread.
                QObject::connect(&sinks[i], &QVideoSink::videoFrameChanged, &sinks[i], [&] { ++framesInSinks; });
                renderers[i]->setVideoSink(&sinks[i]);
            }
        }
        if (!pair.connect(connectTimeoutMs)) {
            state.SkipWithError("engines did not connect");
            break;
        }
        // Let the encoders settle, then measure a steady stretch of the call.
        QElapsedTimer warmUp;
        warmUp.start();
        while (warmUp.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        const double cpuBefore = cpuSeconds();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < seconds * 1000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        const double wall = clock.nsecsElapsed() / 1e9;
        const CallStats stats = QCoro::waitFor(pair.callee->stats());
        // 100 per cent is one full core, so several busy threads can exceed it: 15 s of CPU over
        // 10 s of wall time gives 150.
        state.counters["cpu_percent"] = 100.0 * (cpuSeconds() - cpuBefore) / wall;
        state.counters["rss_MiB"] = residentMiB();
        state.counters["frames_rendered"] = double(pair.callee->remoteRenderer()->frames());
        // Average for one of the four sinks. Counting began before the 2 s warm-up, hence wall +
        // 2: 1440 frames over a 10 s stretch give 1440 / 4 / 12 = 30.
        state.counters["sink_fps"] = shown ? framesInSinks / 4.0 / (wall + 2) : 0.0;
        // Spread over the warm-up as well: 1,500,000 bytes and a 10 s stretch give 12,000 kbit /
        // 12 s = 1000.
        state.counters["rx_kbit_s"] = double(stats.bytesReceived) * 8 / 1000 / (wall + 2);
        state.SetIterationTime(wall);
    }
}

} // namespace

// Each repetition sets up one fresh connection, so the aggregates describe nine independent
// setups, not an average within one run.
BENCHMARK(BM_BareWebrtcbinConnect)->Iterations(1)->Repetitions(9)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CallEngineConnect)->Iterations(1)->Repetitions(9)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);
// The arguments are seconds measured and whether sinks are attached: 10 s without, then 10 s with.
BENCHMARK(BM_VideoCallCost)->Args({10, 0})->Args({10, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    // Set before any engine exists; a value given by the caller is kept, while an empty one counts
    // as absent.
    if (qEnvironmentVariableIsEmpty("TARVELO_MEDIA"))
        qputenv("TARVELO_MEDIA", "test");
    QCoreApplication app(argc, argv);
    gst_init(nullptr, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (qEnvironmentVariableIsSet("GST_TRACERS"))
        gst_deinit(); // lets the leaks tracer report what is still alive
    return 0;
}
