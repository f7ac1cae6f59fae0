/*
 * Plays call tones through a GStreamer pipeline that is fed from memory. The start methods go
 * through _play, which ends the current sound, reads the whole WAV asset and builds a new Player;
 * stop drops that Player. While it lives, the pipeline's streaming thread asks for data and _feed
 * answers with one short chunk at a time, wrapping at the end of the samples. The coroutines
 * contain no co_await, so playing() already tells the outcome when a start call returns.
 */
#include "call/call_sounds.h"

#include "call/media_devices.h"

#include <QDebug>
#include <QFile>
#include <QtEndian>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace tarvelo {

namespace {

struct Pcm {
    int rate = 0;
    int channels = 0;
    QByteArray samples; // S16LE, interleaved
};

// A RIFF/WAVE file with 16-bit PCM; anything else is refused with a reason.
Pcm readWav(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot open " + path.toStdString() + ": " + file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    // The fixed header is 12 bytes: "RIFF", a 4-byte size that is not used here, then "WAVE". The
    // length test comes first, so shorter input is refused.
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        throw std::runtime_error(path.toStdString() + " is not a WAVE file");
    Pcm pcm;
    int bits = 0;
    qsizetype at = 12;
    // Walks the chunks, each an id and a little-endian size in 8 bytes, then the body. Unknown
    // chunks are skipped, fewer than 8 trailing bytes are ignored, and a repeated chunk replaces
    // the earlier one.
    while (at + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(bytes.constData() + at + 4);
        const qsizetype body = at + 8;
        if (body + qsizetype(size) > bytes.size())
            throw std::runtime_error(path.toStdString() + ": truncated chunk");
        if (id == "fmt " && size >= 16) {
            // Offsets in the chunk body: format code at 0 (1 is PCM), channels at 2, rate at 4,
            // bits per sample at 14. The size test of 16 above keeps these reads inside the chunk.
            const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + body);
            if (qFromLittleEndian<quint16>(p) != 1)
                throw std::runtime_error(path.toStdString() + ": not PCM");
            pcm.channels = qFromLittleEndian<quint16>(p + 2);
            pcm.rate = int(qFromLittleEndian<quint32>(p + 4));
            bits = qFromLittleEndian<quint16>(p + 14);
        } else if (id == "data") {
            pcm.samples = bytes.mid(body, size);
        }
        // RIFF pads odd chunks to an even length, and the pad byte is not counted in the size: a
        // body of 5 bytes moves on by 6.
        at = body + size + (size & 1);
    }
    // Also catches a file without a usable "fmt " or "data" chunk, because the zero and empty
    // starting values are then still in place.
    if (bits != 16 || pcm.channels < 1 || pcm.rate <= 0 || pcm.samples.isEmpty())
        throw std::runtime_error(path.toStdString() + ": needs 16-bit PCM samples");
    return pcm;
}

} // namespace

// One looping sound: appsrc (the samples, round and round) ! audioconvert ! audioresample ! sink.
class CallSounds::Player {
public:
    Player(Pcm pcm, const QString& speaker) : _pcm(std::move(pcm))
    {
        static std::once_flag once;
        std::call_once(once, [] { gst_init(nullptr, nullptr); });
        _pipeline = gst_pipeline_new(nullptr);
        // Turns the floating reference into one the Player owns, which the destructor gives back.
        gst_object_ref_sink(_pipeline);
        GstElement* source = gst_element_factory_make("appsrc", nullptr);
        GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
        GstElement* resample = gst_element_factory_make("audioresample", nullptr);
        const bool headless = qgetenv("TARVELO_MEDIA") == "test";
        GstElement* sink = headless ? gst_element_factory_make("fakesink", nullptr)
                                    : openDeviceOrDefault(DeviceKind::speaker, speaker);
        if (!source || !convert || !resample || !sink)
            throw std::runtime_error("GStreamer audio elements are missing");
        GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                            G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, _pcm.rate,
                                            "channels", G_TYPE_INT, _pcm.channels, nullptr);
        // Time format, because _feed stamps its buffers in nanoseconds.
        g_object_set(source, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
        gst_caps_unref(caps);
        // Makes the fake sink wait for each buffer's timestamp, so frames() grows at about playing
        // speed instead of as fast as the CPU allows.
        if (headless)
            g_object_set(sink, "sync", TRUE, nullptr);
        GstAppSrcCallbacks callbacks{};
        callbacks.need_data = [](GstAppSrc* src, guint, gpointer self) {
            static_cast<Player*>(self)->_feed(src);
        };
        // The callback gets a bare `this`, so the Player must stay at one address and outlive the
        // streaming thread; the destructor sees to the latter.
        gst_app_src_set_callbacks(GST_APP_SRC(source), &callbacks, this, nullptr);
        gst_bin_add_many(GST_BIN(_pipeline), source, convert, resample, sink, nullptr);
        if (!gst_element_link_many(source, convert, resample, sink, nullptr))
            throw std::runtime_error("cannot link the sound pipeline");
    }

    ~Player()
    {
        // Going to NULL stops the streaming thread, so _feed can no longer run when the samples
        // and counters are destroyed after this body.
        gst_element_set_state(_pipeline, GST_STATE_NULL);
        gst_object_unref(_pipeline);
    }

    void play()
    {
        if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            QString reason = QStringLiteral("the audio output refused to start");
            GstBus* bus = gst_element_get_bus(_pipeline);
            // Takes a waiting error without blocking, to give the log the real cause; with none on
            // the bus, the general sentence stays.
            if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                if (error) {
                    reason = QString::fromUtf8(error->message);
                    g_error_free(error);
                }
                gst_message_unref(message);
            }
            gst_object_unref(bus);
            throw std::runtime_error(reason.toStdString());
        }
    }

    // Frames handed to appsrc over all loops, not the position in the file. Atomic, since the
    // streaming thread writes it while others read.
    quint64 frames() const { return _frames.load(); }

private:
    // Runs on the streaming thread; `_pcm` never changes after construction.
    void _feed(GstAppSrc* source)
    {
        const int frameBytes = 2 * _pcm.channels;
        // At 44100 Hz stereo this is 882 frames of 4 bytes, 3528 bytes. The last chunk before the
        // wrap may be shorter: 10000 bytes of samples go out as 3528, 3528 and 2944.
        const qsizetype chunk = qsizetype(_pcm.rate / 50) * frameBytes; // 20 ms
        const qsizetype size = std::min(chunk, _pcm.samples.size() - _offset);
        GstBuffer* buffer = gst_buffer_new_memdup(_pcm.samples.constData() + _offset, gsize(size));
        const quint64 frames = quint64(size / frameBytes);
        const quint64 start = _frames.load();
        // Timestamps come from the running total, not from _offset, so they keep rising when the
        // sound wraps. At 48000 Hz, frame 48000 is stamped one second.
        GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(start, GST_SECOND, guint64(_pcm.rate));
        GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(frames, GST_SECOND, guint64(_pcm.rate));
        _frames.store(start + frames);
        _offset = (_offset + size) % _pcm.samples.size();
        // appsrc takes over the buffer's reference, so it is not released here.
        gst_app_src_push_buffer(source, buffer);
    }

    Pcm _pcm;
    GstElement* _pipeline = nullptr;
    qsizetype _offset = 0;
    std::atomic<quint64> _frames{0};
};

CallSounds::CallSounds(CallSoundAssets assets, QObject* parent) : QObject(parent), _assets(std::move(assets)) {}

CallSounds::~CallSounds() = default;

QCoro::Task<void> CallSounds::startIncoming()
{
    SoundAudioSettings settings;
    settings.route = SoundAudioSettings::Route::alert;
    settings.takesAudioFocus = true;
    _play(_assets.ringtone, settings);
    // Must follow _play, which switches vibration off. It is set even when the ringtone could not
    // start.
    _vibrating = true;
    _startVibration();
    co_return;
}

QCoro::Task<void> CallSounds::startOutgoing()
{
    SoundAudioSettings settings;
    settings.route = SoundAudioSettings::Route::earpiece;
    settings.takesAudioFocus = false;
    _play(_assets.ringback, settings);
    co_return;
}

QCoro::Task<void> CallSounds::startTest()
{
    _play(_assets.ringtone, SoundAudioSettings());
    co_return;
}

QCoro::Task<void> CallSounds::stop()
{
    if (_vibrating) {
        _vibrating = false;
        _stopVibration();
    }
    // With the player moved out, playing() and framesPlayed() report silence from here on.
    std::unique_ptr<Player> player = std::move(_player);
    try {
        player.reset();
    } catch (...) {
        // Stopping never fails a call.
    }
    _playingAsset.clear();
    co_return;
}

QString CallSounds::playing() const
{
    return _player ? _playingAsset : QString();
}

quint64 CallSounds::framesPlayed() const
{
    return _player ? _player->frames() : 0;
}

void CallSounds::_play(const QString& asset, const SoundAudioSettings& settings)
{
    // The desktop has one output route and no silent switch: the settings only matter on phones.
    Q_UNUSED(settings);
    if (_vibrating) {
        _vibrating = false;
        _stopVibration();
    }
    // The old sound ends before the new file is even read, so two never overlap, and a failed
    // start leaves silence rather than the previous tone.
    _player.reset();
    _playingAsset.clear();
    try {
        auto player = std::make_unique<Player>(readWav(asset), _speaker);
        player->play();
        // Stored only after play() succeeded. If anything above throws, the local player is
        // destroyed and _player stays null.
        _player = std::move(player);
        _playingAsset = asset;
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("звук вызова не запустился: ") + QString::fromUtf8(error.what());
    }
}

} // namespace tarvelo
