#pragma once

#include <QObject>

#include <functional>
#include <memory>

struct _GstBus;
struct _GstMessage;

namespace tarvelo {

// Hands the messages of a GStreamer bus, posted on whatever thread, to a function on the
// receiver's thread. The messages are not kept on the bus. Once the relay is destroyed (on
// the receiver's thread) no message reaches the function any more, even one already on its way. The
// function may destroy the relay that called it.
class BusRelay {
public:
    BusRelay(_GstBus* bus, QObject* receiver, std::function<void(_GstMessage*)> handle);
    ~BusRelay();
    BusRelay(const BusRelay&) = delete;
    BusRelay& operator=(const BusRelay&) = delete;

    struct State;

private:
    _GstBus* _bus;
    std::shared_ptr<State> _state;
};

} // namespace tarvelo
