// The store's work of one login (nonce, identity, phone: three statements), as logins per second
// with 1 and 64 logins under way at once: SQLite in the process, and PostgreSQL over a Unix
// socket with 1 and 4 pooled connections. One connection with one login at a time is what a
// blocking driver on the event loop would give: the loop stands still for every round trip.
// PostgreSQL is a server of this benchmark's own (initdb in a temporary directory).
#include "postgres_process.h"

#include "postgres_storage.h"
#include "sqlite_storage.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <memory>

using namespace tarvelo::server;

namespace {

testing::PostgresProcess* postgres = nullptr;
QTemporaryDir* scratch = nullptr;
int databases = 0;

QCoro::Task<> login(Storage& storage, QString address, QString nonce, int* done)
{
    co_await storage.consumeNonce(nonce, QDateTime::currentMSecsSinceEpoch() + 240000);
    co_await storage.rememberIdentity(address, address);
    co_await storage.phoneOf(address);
    ++*done;
}

// Keeps `inFlight` logins under way until `total` have finished.
void drive(benchmark::State& state, Storage& storage, int inFlight)
{
    const int total = 4000;
    for (auto _ : state) {
        int started = 0, done = 0;
        QElapsedTimer clock;
        clock.start();
        std::vector<QCoro::Task<>> running;
        while (done < total) {
            while (started < total && started - done < inFlight) {
                const auto id = QStringLiteral("%1-%2").arg(databases).arg(started++);
                running.push_back(login(storage, QStringLiteral("address-") + id, QStringLiteral("nonce-") + id, &done));
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        state.counters["logins_per_s"] = double(total) / seconds;
    }
}

void sqlite(benchmark::State& state)
{
    SqliteStorage storage(scratch->filePath(QStringLiteral("bench-%1.db").arg(++databases)));
    drive(state, storage, int(state.range(0)));
}

void postgresql(benchmark::State& state)
{
    const auto url = postgres->createDatabase(QStringLiteral("bench%1").arg(++databases));
    PostgresStorage storage(url, PostgresStorage::Options{int(state.range(1))});
    drive(state, storage, int(state.range(0)));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    QTemporaryDir dir;
    scratch = &dir;
    testing::PostgresProcess server;
    QString why;
    if (!server.start(&why)) {
        std::fprintf(stderr, "PostgreSQL did not start: %s\n", qPrintable(why));
        return 1;
    }
    postgres = &server;
    benchmark::RegisterBenchmark("storage/sqlite", sqlite)->ArgNames({"in_flight"})->Arg(1)->Arg(64)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("storage/postgres", postgresql)->ArgNames({"in_flight", "connections"})
        ->Args({1, 1})->Args({64, 1})->Args({64, 4})->Args({64, 8})
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
