// What the bus between nodes adds to one envelope: the time until the recipient's connection
// has the frame (p50/p99), and until the sender has the delivery count, one envelope after the
// other, for a recipient on the same node (the embedded router) and on another node (two Redis
// routers in this process, Redis over a Unix socket).
#include "redis_process.h"

#include "redis_router.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <vector>

using namespace tarvelo;
using namespace tarvelo::server;

namespace {

testing::RedisProcess* redis = nullptr;

class TimedDevice : public Device {
public:
    explicit TimedDevice(QString address) : _address(std::move(address)) {}
    const QString& address() const override { return _address; }
    bool deliver(const Json&) override
    {
        arrivedNs = clock->nsecsElapsed();
        return true;
    }
    QElapsedTimer* clock = nullptr;
    qint64 arrivedNs = -1;

private:
    QString _address;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(std::min<double>(double(values.size() - 1), p * double(values.size())))];
}

QCoro::Task<> sendAll(Router& from, TimedDevice& to, int count, std::vector<double>* arrive, std::vector<double>* counted,
                      bool* done)
{
    const Json frame = {{"t", "envelope"}, {"kind", "session"}, {"ct", std::string(256, 'x')}};
    for (int i = 0; i < count; ++i) {
        to.arrivedNs = -1;
        const auto start = to.clock->nsecsElapsed();
        co_await from.deliver(to.address(), frame, nullptr);
        counted->push_back(double(to.clock->nsecsElapsed() - start) / 1000.0);
        arrive->push_back(double(to.arrivedNs - start) / 1000.0);
    }
    *done = true;
}

void measure(benchmark::State& state, Router& from, Router& holder)
{
    QElapsedTimer clock;
    clock.start();
    TimedDevice to(QString(43, QLatin1Char('r')));
    to.clock = &clock;
    bool attached = false;
    [](Router& r, Device* d, bool* ok) -> QCoro::Task<> {
        co_await r.attach(d);
        *ok = true;
    }(holder, &to, &attached);
    while (!attached)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    for (auto _ : state) {
        std::vector<double> arrive, counted;
        bool done = false;
        const auto start = clock.nsecsElapsed();
        sendAll(from, to, 5000, &arrive, &counted, &done);
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        state.SetIterationTime(double(clock.nsecsElapsed() - start) / 1e9);
        state.counters["arrive_p50_us"] = percentile(arrive, 0.5);
        state.counters["arrive_p99_us"] = percentile(arrive, 0.99);
        state.counters["counted_p50_us"] = percentile(counted, 0.5);
        state.counters["counted_p99_us"] = percentile(counted, 0.99);
    }
    bool detached = false;
    [](Router& r, Device* d, bool* ok) -> QCoro::Task<> {
        co_await r.detach(d);
        *ok = true;
    }(holder, &to, &detached);
    while (!detached)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void sameNode(benchmark::State& state)
{
    LocalRouter router;
    measure(state, router, router);
}

void otherNode(benchmark::State& state)
{
    RedisRouter sender(redis->url()), holder(redis->url());
    measure(state, sender, holder);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    testing::RedisProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "Redis did not start\n");
        return 1;
    }
    redis = &server;
    benchmark::RegisterBenchmark("bus/same_node", sameNode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("bus/other_node", otherNode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
