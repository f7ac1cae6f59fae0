/*
 * Creates, configures and links GStreamer elements, swaps the sink behind a pad that may be
 * carrying data, and turns an element's answer to a promise into a Qt future. Chains are put into
 * their bin before they are linked, because elements without a common parent do not link. Swapping
 * a sink and waiting for an answer both rest on a small heap object that GStreamer's destroy
 * callback frees, so it can outlive the call that made it.
 */
#include "call/gst_helpers.h"

#include <QPromise>
#include <QtGlobal>

#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tarvelo {

void ensureGstreamer()
{
    // Callers that arrive while another thread is still initialising wait here until it has
    // finished.
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

bool testMedia()
{
    return qgetenv("TARVELO_MEDIA") == "test";
}

GstElement* make(const char* factory, const char* name)
{
    // The new element's reference is floating: the bin it is added to takes it over, so a caller
    // that does so has nothing to release.
    GstElement* element = gst_element_factory_make(factory, name);
    if (!element)
        throw std::runtime_error(std::string("GStreamer element missing: ") + factory);
    return element;
}

std::vector<GstElement*> makeAll(std::initializer_list<const char*> factories)
{
    std::vector<GstElement*> made;
    for (const char* factory : factories) {
        GstElement* element = gst_element_factory_make(factory, nullptr);
        if (!element) {
            g_warning("GStreamer element missing: %s", factory);
            // These elements have no owner yet. Sinking the floating reference makes it ours, and
            // the unref then frees the element.
            for (GstElement* e : made)
                gst_object_unref(gst_object_ref_sink(e));
            return {};
        }
        made.push_back(element);
    }
    return made;
}

void setFilterCaps(GstElement* filter, const char* caps)
{
    GstCaps* parsed = gst_caps_from_string(caps);
    g_object_set(filter, "caps", parsed, nullptr);
    gst_caps_unref(parsed);
}

GstElement* capsFilter(const char* caps)
{
    GstElement* filter = make("capsfilter");
    setFilterCaps(filter, caps);
    return filter;
}

bool hasFactory(const char* name)
{
    // This looks only in the registry and creates no element; the reference it returns has to be
    // given back.
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory)
        return false;
    gst_object_unref(factory);
    return true;
}

bool hasProperty(gpointer object, const char* name)
{
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

void linkChain(const std::vector<GstElement*>& chain)
{
    // Starting at 1 pairs each element with the one before it: three elements give two links, and
    // an empty or single-element chain gives none.
    for (size_t i = 1; i < chain.size(); ++i) {
        if (!gst_element_link(chain[i - 1], chain[i]))
            throw std::runtime_error(std::string("cannot link ") + GST_ELEMENT_NAME(chain[i - 1]) + " to "
                                     + GST_ELEMENT_NAME(chain[i]));
    }
}

void addChain(GstElement* bin, const std::vector<GstElement*>& chain)
{
    for (GstElement* e : chain)
        gst_bin_add(GST_BIN(bin), e);
    linkChain(chain);
}

void askKeyFrame(GstElement* encoder)
{
    if (GstPad* encoded = gst_element_get_static_pad(encoder, "src")) {
        // An upstream event sent to a source pad goes to the element that owns the pad, here the
        // encoder. No running time means as soon as possible, and TRUE asks for the stream headers
        // too.
        gst_pad_send_event(encoded, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        gst_object_unref(encoded);
    }
}

void relink(GstPad* source, GstPad* sink)
{
    GstPad* peer = gst_pad_get_peer(source);
    if (!peer) {
        gst_pad_link(source, sink);
        return;
    }
    // The peer was fetched only to learn that there is one; the probe looks it up again when it
    // runs.
    gst_object_unref(peer);
    struct Job {
        GstPad* sink;
        std::promise<void> done;
    };
    auto* job = new Job{sink, {}};
    // Taken before the probe is added: on an idle pad the probe runs inside that call, and the job
    // may already be deleted when it returns.
    std::future<void> done = job->done.get_future();
    // An idle probe runs when no buffer is passing through the pad, so unlinking and linking
    // cannot cut one off. If the wait below times out, the probe stays installed and still makes
    // the move later; the job lives until the probe is removed.
    gst_pad_add_probe(
        source, GST_PAD_PROBE_TYPE_IDLE,
        [](GstPad* pad, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
            auto* job = static_cast<Job*>(data);
            if (GstPad* old = gst_pad_get_peer(pad)) {
                gst_pad_unlink(pad, old);
                gst_object_unref(old);
            }
            gst_pad_link(pad, job->sink);
            job->done.set_value();
            return GST_PAD_PROBE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    // The probe runs at once or after the buffer in flight; a stuck old path must not hang us.
    done.wait_for(std::chrono::seconds(2));
}

// --- GstPromise → QFuture --------------------------------------------------------------------

namespace {

struct PendingReply {
    QPromise<Reply> promise;
    std::atomic<bool> done = false;
    void finish(Reply reply)
    {
        // The first caller wins. After a normal answer the destroy callback calls this again, and
        // that second call must not add another result.
        if (done.exchange(true))
            return;
        promise.addResult(std::move(reply));
        promise.finish();
    }
};

void onPromiseChanged(GstPromise* promise, gpointer data)
{
    auto* pending = static_cast<PendingReply*>(data);
    Reply reply;
    // The promise has already changed state when this callback runs, so the wait returns at once.
    // An interrupted or expired promise leaves the reply empty.
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        if (const GstStructure* s = gst_promise_get_reply(promise))
            reply = Reply(gst_structure_copy(s), gst_structure_free);
    }
    pending->finish(std::move(reply));
}

} // namespace

QFuture<Reply> askPromise(void (*send)(GstPromise* promise, void* context), void* context)
{
    auto* pending = new PendingReply;
    pending->promise.start();
    // Taken before `send`, which may get its answer at once; after the unref below, `pending` may
    // be gone.
    QFuture<Reply> future = pending->promise.future();
    GstPromise* promise = gst_promise_new_with_change_func(onPromiseChanged, pending, [](gpointer data) {
        auto* pending = static_cast<PendingReply*>(data);
        pending->finish({}); // a promise dropped without an answer still ends the wait
        delete pending;
    });
    send(promise, context);
    // Drops only our reference. Whoever still holds the promise keeps `pending` alive, and the
    // last unref runs the callback that deletes it.
    gst_promise_unref(promise);
    return future;
}

void throwIfError(const Reply& reply, const char* what)
{
    // An empty reply counts as no error, so a caller that needs an answer has to test for one
    // itself.
    if (!reply)
        return;
    if (gst_structure_has_field_typed(reply.get(), "error", G_TYPE_ERROR)) {
        GError* error = nullptr;
        gst_structure_get(reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
        // The message is copied into the string before the error is freed; `what` "offer" and
        // message "bad state" give "offer: bad state".
        std::string message = std::string(what) + ": " + (error ? error->message : "unknown error");
        if (error)
            g_error_free(error);
        throw std::runtime_error(message);
    }
}

} // namespace tarvelo
