// Beep on ALSA's null device, which takes samples faster than real time: how
// far past its duration it returns.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>

#include "platform.h"
#include "temp_dir.h"

static void BeepOnNullDevice(benchmark::State& state) {
    const auto duration = static_cast<std::uint32_t>(state.range(0));
    double over_us = 0;
    double worst_us = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Beep(200, duration);
        const double took_us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took_us / 1e6);
        over_us += took_us - duration * 1000.0;
        worst_us = std::max(worst_us, took_us - duration * 1000.0);
    }
    state.counters["over_us"] = over_us / static_cast<double>(state.iterations());
    state.counters["worst_over_us"] = worst_us;
}
BENCHMARK(BeepOnNullDevice)->Arg(100)->Arg(101)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The configuration this benchmark's process opens; the program itself reads none.
    static TempDir dir;
    write_file(dir.file("null.conf"), "pcm.!default { type null }\n");
    setenv("ALSA_CONFIG_PATH", dir.file("null.conf").c_str(), 1);
    Beep(200, 1);  // open the device outside the measurement
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
