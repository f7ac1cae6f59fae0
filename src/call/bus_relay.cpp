#include "call/bus_relay.h"

#include <gst/gst.h>

#include <mutex>

namespace tarvelo {

struct BusRelay::State {
    std::mutex mutex;
    QObject* receiver = nullptr; // cleared, under the mutex, when the relay goes
    std::function<void(GstMessage*)> handle;
};

BusRelay::BusRelay(GstBus* bus, QObject* receiver, std::function<void(GstMessage*)> handle)
    : _bus(GST_BUS(gst_object_ref(bus))), _state(std::make_shared<State>())
{
    _state->receiver = receiver;
    _state->handle = std::move(handle);
    gst_bus_set_sync_handler(
        _bus,
        [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
            const std::shared_ptr<State>& state = *static_cast<std::shared_ptr<State>*>(data);
            std::lock_guard lock(state->mutex);
            // The queued call owns the message now; Qt drops a call whose receiver is gone, and
            // the message with it.
            std::shared_ptr<GstMessage> held(message, gst_message_unref);
            if (state->receiver) {
                QMetaObject::invokeMethod(
                    state->receiver,
                    [state, held] {
                        // Runs on the receiver's thread, where the relay is destroyed: no lock needed.
                        if (state->receiver)
                            state->handle(held.get());
                    },
                    Qt::QueuedConnection);
            }
            return GST_BUS_DROP;
        },
        new std::shared_ptr<State>(_state), [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
}

BusRelay::~BusRelay()
{
    {
        std::lock_guard lock(_state->mutex);
        _state->receiver = nullptr;
    }
    gst_bus_set_sync_handler(_bus, nullptr, nullptr, nullptr);
    gst_object_unref(_bus);
}

} // namespace tarvelo
