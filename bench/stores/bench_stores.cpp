// The local stores at the sizes users reach: opening and merging the contact book, and
// recording a call into a full call log. Every change includes its durable write.
#include "core/codec.h"
#include "data/call_log.h"
#include "data/contacts.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace tarvelo;

namespace {

// Builds a deterministic 32-byte key in Base64: the low four bytes of the number come first, least
// significant byte first, and the salt fills the rest. For example, key(258, 1) encodes the bytes
// 2, 1, 0, 0 and then twenty-eight ones. The salt keeps a contact's address and box address apart
// although both come from the same number.
QString key(int n, int salt)
{
    Bytes bytes(32, std::uint8_t(salt));
    for (int i = 0; i < 4; ++i)
        bytes[size_t(i)] = std::uint8_t(n >> (8 * i));
    return QString::fromStdString(b64(bytes));
}

Contact contact(int n, LocalDateTime updatedAt)
{
    Contact c;
    c.address = key(n, 1);
    c.boxAddress = key(n, 2);
    // Multiplying by 7919 modulo the prime 100003 scatters the names while keeping them distinct
    // for every n below 100003: 1 gives 7919 and 13 gives 2944. The product fits a 32-bit int only
    // up to n = 271181, so larger books need a wider type here.
    c.name = QStringLiteral("Контакт %1").arg(n * 7919 % 100'003);
    c.addedAt = updatedAt;
    c.updatedAt = updatedAt;
    // Every third contact has a number, zero-padded to seven digits: 42 becomes +79130000042.
    if (n % 3 == 0)
        c.phone = QStringLiteral("+7913%1").arg(n, 7, 10, QLatin1Char('0'));
    return c;
}

// A snapshot of n contacts and n/10 tombstones, all written at `time`.
Json snapshotOf(int n, LocalDateTime time)
{
    Json records = Json::array();
    for (int i = 0; i < n; ++i)
        records.push_back(contact(i, time).toJson());
    Json tombstones = Json::object();
    // Tombstone keys start at n, just past the live contacts, so no address is both present and
    // deleted. With n = 1000 the contacts use 0 to 999 and the tombstones 1000 to 1099.
    for (int i = 0; i < n / 10; ++i)
        tombstones[key(n + i, 1).toStdString()] = time.toIso();
    Json out = Json::object();
    out["contacts"] = std::move(records);
    out["tombstones"] = std::move(tombstones);
    return out;
}

void writeFile(const QString& path, const Json& value)
{
    // The destructor closes the file on return and flushes its buffer, so the book opened next
    // reads what was written here.
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QByteArray::fromStdString(value.dump()));
}

void BM_ContactBookOpen(benchmark::State& state)
{
    const int n = int(state.range(0));
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("contacts.json")), snapshotOf(n, LocalDateTime::now()));
    // Each pass opens a new book from the same file, and destroying that book at the end of the
    // pass is timed too.
    for (auto _ : state) {
        auto book = QCoro::waitFor(ContactBook::open(dir.path()));
        benchmark::DoNotOptimize(book->byAddress(key(0, 1)));
    }
    state.SetComplexityN(n);
}

// A snapshot from the vault in which every tenth record is newer: the merge changes the book
// and writes the file.
void BM_ContactBookMergeChanged(benchmark::State& state)
{
    const int n = int(state.range(0));
    QTemporaryDir dir;
    const LocalDateTime base = LocalDateTime::now();
    writeFile(dir.filePath(QStringLiteral("contacts.json")), snapshotOf(n, base));
    auto book = QCoro::waitFor(ContactBook::open(dir.path()));
    LocalDateTime newer = base;
    for (auto _ : state) {
        state.PauseTiming();
        // The clock must advance on every pass: with a fixed time, the second merge would bring
        // records the book already holds and would measure the unchanged case.
        newer = newer + std::chrono::seconds(1);
        Json incoming = snapshotOf(n, base);
        // Records sit at the index of their contact number, so each replacement keeps its address
        // and differs only in its times. For n = 1000 this renews 100 records: 0, 10 and so on up
        // to 990.
        for (int i = 0; i < n; i += 10)
            incoming["contacts"][size_t(i)] = contact(i, newer).toJson();
        state.ResumeTiming();
        benchmark::DoNotOptimize(QCoro::waitFor(book->merge(std::move(incoming))));
    }
    state.SetComplexityN(n);
}

// The same snapshot the book already holds: nothing changes, nothing is written.
void BM_ContactBookMergeUnchanged(benchmark::State& state)
{
    const int n = int(state.range(0));
    QTemporaryDir dir;
    const LocalDateTime base = LocalDateTime::now();
    const Json snapshot = snapshotOf(n, base);
    writeFile(dir.filePath(QStringLiteral("contacts.json")), snapshot);
    auto book = QCoro::waitFor(ContactBook::open(dir.path()));
    for (auto _ : state) {
        state.PauseTiming();
        // The merge is given its argument by move, so each pass needs its own copy, made while the
        // timer is paused.
        Json incoming = snapshot;
        state.ResumeTiming();
        benchmark::DoNotOptimize(QCoro::waitFor(book->merge(std::move(incoming))));
    }
    state.SetComplexityN(n);
}

// One upsert into a book of n contacts: snapshot, encode, durable write.
void BM_ContactBookUpsert(benchmark::State& state)
{
    const int n = int(state.range(0));
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("contacts.json")), snapshotOf(n, LocalDateTime::now()));
    auto book = QCoro::waitFor(ContactBook::open(dir.path()));
    int i = 0;
    for (auto _ : state)
        QCoro::waitFor(book->upsert(contact(i++ % n, LocalDateTime::now())));
    state.SetComplexityN(n);
}

// record() on a full log: lock, read the file, merge, write it durably.
void BM_CallLogRecordFull(benchmark::State& state)
{
    QTemporaryDir dir;
    auto log = QCoro::waitFor(CallLog::open(dir.path()));
    CallLogEntry entry;
    entry.peerAddress = key(1, 1);
    entry.peerName = QStringLiteral("Аня Петрова");
    entry.incoming = true;
    entry.outcome = CallOutcome::answered;
    entry.duration = std::chrono::seconds(42);
    // Distinct call ids make each record a separate entry, filling the log to its limit before
    // timing starts.
    for (int i = 0; i < CallLog::maxEntries; ++i) {
        entry.callId = QStringLiteral("fill-%1").arg(i);
        entry.startedAt = LocalDateTime::now();
        QCoro::waitFor(log->record(entry));
    }
    int i = 0;
    for (auto _ : state) {
        entry.callId = QStringLiteral("call-%1").arg(i++);
        entry.startedAt = LocalDateTime::now();
        QCoro::waitFor(log->record(entry));
    }
    // Checked after the timed loop: the result is reported as an error unless the log ended at
    // exactly its maximum size.
    if (log->entries().size() != CallLog::maxEntries)
        state.SkipWithError("the log is not full");
}

} // namespace

// The range gives three sizes, 1000, 10000 and 100000, and the complexity fit uses the n each run
// reported.
BENCHMARK(BM_ContactBookOpen)->RangeMultiplier(10)->Range(1'000, 100'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ContactBookMergeChanged)->RangeMultiplier(10)->Range(1'000, 100'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ContactBookMergeUnchanged)->RangeMultiplier(10)->Range(1'000, 100'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ContactBookUpsert)->RangeMultiplier(10)->Range(1'000, 100'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_CallLogRecordFull)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // The application object must exist before any benchmark runs, because waiting for a coroutine
    // spins a Qt event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows from argv, so anything left is a mistyped
    // option and ends the run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
