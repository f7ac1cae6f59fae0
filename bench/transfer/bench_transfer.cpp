// One code attempt of the phone transfer: our Argon2id unlock next to Debian's `argon2`
// command with the same parameters (-id -t 3 -m 16 -p 2 -l 32), so the two read as a ratio.
#include "data/transfer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

using namespace tarvelo;

namespace {

const Key32 salt = [] {
    Key32 s{};
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = std::uint8_t(i * 7 + 1);
    return s;
}();

void Argon2id_Unlock(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(IdentityTransfer::lockWithCode(QStringLiteral("123 456"), salt));
}
BENCHMARK(Argon2id_Unlock)->Unit(benchmark::kMillisecond)->UseRealTime();

void Argon2id_DebianCommand(benchmark::State& state)
{
    // The salt as the command takes it: text of at least 8 bytes.
    const std::string command = "printf 123456 | argon2 tarvelo-transfer-salt-0123456789 -id -t 3 -m 16 -p 2 -l 32 -r";
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("argon2 command not found");
            return;
        }
        char line[256];
        while (fgets(line, sizeof line, pipe)) {
        }
        if (pclose(pipe) != 0) {
            state.SkipWithError("argon2 command failed");
            return;
        }
    }
}
BENCHMARK(Argon2id_DebianCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
