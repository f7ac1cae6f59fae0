#pragma once

// The GStreamer helpers of the call layer: element makers, chains, pad moves and the bridge
// from a GstPromise to a QFuture. Thread: any. `make`, `capsFilter` and `linkChain` throw
// std::runtime_error and so belong to threads that may throw (the UI thread); a streaming
// thread, where nothing may throw, makes its elements with `makeAll`.
#include <QFuture>

#include <initializer_list>
#include <memory>
#include <vector>

struct _GstElement;
struct _GstPad;
struct _GstPromise;
struct _GstStructure;

namespace tarvelo {

// gst_init, once per process.
void ensureGstreamer();

// TARVELO_MEDIA=test: a tone and a test picture instead of the microphone and the camera.
bool testMedia();

// A new element of `factory`; std::runtime_error when the plugin is missing.
_GstElement* make(const char* factory, const char* name = nullptr);
// All the elements, or none (an empty list, a warning logged) when a plugin is missing.
std::vector<_GstElement*> makeAll(std::initializer_list<const char*> factories);
// A capsfilter with the caps of `caps` (GStreamer's caps text).
_GstElement* capsFilter(const char* caps);
// Sets the caps of a capsfilter.
void setFilterCaps(_GstElement* filter, const char* caps);
bool hasFactory(const char* factory);
bool hasProperty(void* object, const char* name);

// Links a chain of elements, all already in one bin; std::runtime_error names the pair that
// would not link.
void linkChain(const std::vector<_GstElement*>& chain);
// Adds the elements to `bin` and links them in order.
void addChain(_GstElement* bin, const std::vector<_GstElement*>& chain);

// Asks `encoder` for a key frame next (an upstream force-key-unit event on its output).
void askKeyFrame(_GstElement* encoder);

// Moves `source` from whatever it feeds to `sink` between two buffers (at once when it feeds
// nothing). Waits at most two seconds for the buffer in flight.
void relink(_GstPad* source, _GstPad* sink);

// The reply of a GstPromise (empty when none came).
using Reply = std::shared_ptr<_GstStructure>;

// `send` hands the promise to an element; the future carries its reply (empty when none),
// so a coroutine can wait for the element on its own thread.
QFuture<Reply> askPromise(void (*send)(_GstPromise* promise, void* context), void* context);
template <typename Send>
QFuture<Reply> askPromise(Send send)
{
    return askPromise([](_GstPromise* promise, void* context) { (*static_cast<Send*>(context))(promise); }, &send);
}

// std::runtime_error("what: message") when the reply carries an error.
void throwIfError(const Reply& reply, const char* what);

} // namespace tarvelo
