// What the bus between nodes adds to one envelope: the time until the recipient's connection
// has the frame (p50/p99), and until the sender has the delivery count, one envelope after the
// other, for a recipient on the same node (the embedded router) and on another node (two Redis
// routers in this process, Redis over a Unix socket). And what the one presence channel costs:
// every node hears every change, also those of addresses nobody on it watches.
#include "redis_process.h"

#include "redis_router.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/resource.h>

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

// A watcher that counts presence frames.
class CountingDevice : public Device {
public:
    explicit CountingDevice(QString address) : _address(std::move(address)) {}
    const QString& address() const override { return _address; }
    bool deliver(const Json&) override
    {
        ++frames;
        return true;
    }
    int frames = 0;

private:
    QString _address;
};

double processCpuUs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

QCoro::Task<> watchAll(Router& router, Device* device, QStringList keys, bool* done)
{
    co_await router.watch(device, keys);
    *done = true;
}

QCoro::Task<> churn(Router& router, int changes, bool* done)
{
    for (int i = 0; i < changes; ++i) {
        CountingDevice device(QStringLiteral("%1").arg(i, 43, 10, QLatin1Char('c')));
        co_await router.attach(&device); // online
        co_await router.detach(&device); // offline
    }
    *done = true;
}

// One node brings addresses online and offline, one after another; `range(0)` other nodes only
// listen, with no watcher of those addresses. The difference in this process's CPU between 0
// and 4 listeners, per change and listener, is what a node pays for changes it does not need.
void presenceFanOut(benchmark::State& state)
{
    const int listeners = int(state.range(0));
    const int changes = 10000;
    RedisRouter changer(redis->url());
    std::vector<std::unique_ptr<RedisRouter>> idle;
    for (int i = 0; i < listeners; ++i)
        idle.push_back(std::make_unique<RedisRouter>(redis->url()));
    // Each node watches one address that comes online last: once every node has heard it, it
    // has heard every change before it (one subscription delivers in order).
    const auto last = QString(43, QLatin1Char('z'));
    std::vector<std::unique_ptr<CountingDevice>> sentinels;
    std::vector<Router*> nodes{&changer};
    for (auto& router : idle)
        nodes.push_back(router.get());
    for (auto* node : nodes) {
        sentinels.push_back(std::make_unique<CountingDevice>(QString(43, QLatin1Char('w'))));
        bool watching = false;
        watchAll(*node, sentinels.back().get(), {last}, &watching);
        while (!watching)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); // without spinning: the CPU is the figure
    }
    CountingDevice lastDevice(last);
    for (auto _ : state) {
        const auto cpu0 = processCpuUs();
        QElapsedTimer clock;
        clock.start();
        bool done = false;
        churn(changer, changes, &done);
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); // without spinning: the CPU is the figure
        bool attached = false;
        [](Router& r, Device* d, bool* ok) -> QCoro::Task<> {
            co_await r.attach(d);
            *ok = true;
        }(changer, &lastDevice, &attached);
        while (!attached || !std::all_of(sentinels.begin(), sentinels.end(), [](const auto& s) { return s->frames > 0; }))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); // without spinning: the CPU is the figure
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        state.counters["cpu_us_per_change"] = (processCpuUs() - cpu0) / changes;
    }
    bool detached = false;
    [](Router& r, Device* d, bool* ok) -> QCoro::Task<> {
        co_await r.detach(d);
        *ok = true;
    }(changer, &lastDevice, &detached);
    while (!detached)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    for (size_t i = 0; i < nodes.size(); ++i) {
        bool unwatched = false;
        watchAll(*nodes[i], sentinels[i].get(), {}, &unwatched);
    }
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
    benchmark::RegisterBenchmark("bus/presence_fan_out", presenceFanOut)
        ->Arg(0)
        ->Arg(4)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
