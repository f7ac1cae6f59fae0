// Frames between nodes: this node's own devices first, then one message per other node and
// turn, with a deadline per frame, and the count from the holding nodes' confirmations (see
// redis_router.h).
#include "redis_router.h"

#include "core/time.h"
#include "redis_scripts.h"

namespace tarvelo::server {

using namespace bus;

int RedisRouter::_deliverHere(const QString& to, const Json& frame, const Device* except)
{
    const auto found = _devices.constFind(to);
    if (found == _devices.cend())
        return 0;
    int reached = 0;
    const auto devices = *found; // a copy: delivery may close a device
    for (auto* device : devices)
        if (device != except && device->deliver(frame))
            ++reached;
    return reached;
}

QCoro::Task<int> RedisRouter::deliver(const QString& to, const Json& frame, const Device* except)
{
    const int reached = _deliverHere(to, frame, except);
    const auto remote = _remote.constFind(to);
    if (!_up || remote == _remote.cend())
        co_return reached; // nobody elsewhere, or the other nodes cannot be reached now
    if (reached > 0) {
        // Known to have reached a device: the other devices' copies go without a wait.
        for (const auto& node : *remote)
            _send(node, 0, to, frame);
        co_return reached;
    }
    const auto request = ++_nextRequest;
    auto& delivery = _deliveries[request];
    delivery.answer = std::make_shared<Awaited<int>>();
    delivery.waiting = int(remote->size());
    delivery.giveUpAtMs = steadyClockMs() + (_timings.deliveryDeadline + _timings.clockTolerance).count();
    _byGiveUp.push_back(request);
    if (!_giveUp.isActive())
        _giveUp.start(_timings.deliveryDeadline + _timings.clockTolerance);
    const auto answer = delivery.answer;
    for (const auto& node : *remote)
        _send(node, request, to, frame);
    co_return co_await answer;
}

// Frames for one node go out together at the end of the turn, one message for all of them,
// each with its request (0: no answer wanted) and deadline.
// A batch's text is written as it grows, each frame serialized once; a batch that reaches
// `batchBytes` goes at once (in this turn's write all the same), so no turn builds a huge one.
void RedisRouter::_send(const QString& node, quint64 request, const QString& to, const Json& frame)
{
    auto& batch = _outgoing[node];
    batch.requests.push_back(request);
    auto& text = batch.text;
    text += text.isEmpty() ? '[' : ',';
    text += '[';
    text += QByteArray::number(request);
    text += ',';
    text += QByteArray::number(wallClockMs() + _timings.deliveryDeadline.count());
    text += ',';
    text += Json(to.toStdString()).dump();
    text += ',';
    text += frame.dump();
    text += ']';
    if (text.size() >= batchBytes)
        _publishFrames(node, std::exchange(batch, {}));
    else
        _scheduleFlush();
}

void RedisRouter::_confirm(const QString& node, quint64 request, int count)
{
    auto& text = _confirmations[node];
    text += text.isEmpty() ? '[' : ',';
    text += '[' + QByteArray::number(request) + ',' + QByteArray::number(count) + ']';
    if (text.size() >= batchBytes)
        _publishConfirmations(node, std::exchange(text, {}));
    else
        _scheduleFlush();
}

void RedisRouter::_scheduleFlush()
{
    if (std::exchange(_flushScheduled, true))
        return;
    QMetaObject::invokeMethod(this, &RedisRouter::_flush, Qt::QueuedConnection);
}

void RedisRouter::_flush()
{
    _flushScheduled = false;
    const auto outgoing = std::exchange(_outgoing, {});
    const auto confirmations = std::exchange(_confirmations, {});
    for (auto it = confirmations.cbegin(); it != confirmations.cend(); ++it)
        if (!it.value().isEmpty())
            _publishConfirmations(it.key(), it.value());
    for (auto it = outgoing.cbegin(); it != outgoing.cend(); ++it)
        if (!it->text.isEmpty())
            _publishFrames(it.key(), *it);
}

void RedisRouter::_publishConfirmations(const QString& node, const QByteArray& list)
{
    if (_up) // else the sender counts them at its deadline
        _commands->call({"PUBLISH", nodeChannel(node), R"({"k":"c","c":)" + list + "]}"});
}

void RedisRouter::_publishFrames(const QString& node, const Outgoing& batch)
{
    if (!_up)
        return; // never sent: counted at their deadline
    const auto message = R"({"k":"d","n":)" + QByteArray::fromStdString(Json(_node.toStdString()).dump()) + R"(,"d":)"
        + batch.text + "]}";
    // A node that listens to nothing (it died) cannot answer: counted at once. A connection
    // that ended says nothing: Redis may have published it all the same.
    _commands->call({"PUBLISH", nodeChannel(node), message}, [this, requests = batch.requests](const RedisReply* listeners) {
        if (listeners && listeners->type == RedisReply::Integer && listeners->integer == 0)
            for (const auto request : requests)
                if (request != 0)
                    _answered(request, 0);
    });
}

void RedisRouter::_answered(quint64 request, int reached)
{
    const auto delivery = _deliveries.find(request);
    if (delivery == _deliveries.end())
        return; // counted already
    delivery->second.reached += reached;
    if (--delivery->second.waiting <= 0 || delivery->second.reached > 0)
        _settleDelivery(request);
}

void RedisRouter::_settleDelivery(quint64 request)
{
    const auto delivery = _deliveries.find(request);
    if (delivery == _deliveries.end())
        return;
    const auto answer = std::move(delivery->second.answer);
    const int reached = delivery->second.reached;
    _deliveries.erase(delivery);
    answer->resolve(reached); // the sender goes on from here
}

// Deliveries past their deadline and the clock tolerance: no holding node hands them over any
// more. Confirmations sent before may still be on their way through Redis; a marker published
// now on this node's own channel comes back after every one of them.
void RedisRouter::_giveUpDue()
{
    const auto now = steadyClockMs();
    std::vector<quint64> due;
    while (!_byGiveUp.empty()) {
        const auto delivery = _deliveries.find(_byGiveUp.front());
        if (delivery == _deliveries.end()) {
            _byGiveUp.pop_front();
            continue;
        }
        if (delivery->second.giveUpAtMs > now) {
            _giveUp.start(std::chrono::milliseconds(delivery->second.giveUpAtMs - now));
            break;
        }
        due.push_back(_byGiveUp.front());
        _byGiveUp.pop_front();
    }
    if (due.empty())
        return;
    if (!_up) {
        for (const auto request : due)
            _settleDelivery(request);
        return;
    }
    _fences.emplace(++_fence, std::move(due));
    _commands->call({"PUBLISH", nodeChannel(_node), QByteArray::fromStdString(Json{{"k", "f"}, {"s", _fence}}.dump())});
}

void RedisRouter::_onDelivery(const Json& message)
{
    const auto sender = QString::fromStdString(message.value("n", ""));
    const auto found = message.find("d");
    if (found == message.end() || !found->is_array())
        return;
    const auto now = wallClockMs();
    for (const auto& item : *found) {
        if (!item.is_array() || item.size() != 4 || !item[0].is_number_unsigned() || !item[1].is_number() || !item[2].is_string())
            continue;
        // Past its deadline the sender may have counted it as not made: it is not handed over.
        if (now > item[1].get<qint64>())
            continue;
        const int count = _deliverHere(QString::fromStdString(item[2].get<std::string>()), item[3], nullptr);
        if (const auto request = item[0].get<quint64>(); request != 0)
            _confirm(sender, request, count);
    }
}

} // namespace tarvelo::server
