// One reading of the project's clock against the bare system call it wraps.
#include <benchmark/benchmark.h>
#include <time.h>

#include "platform.h"

static void BareClockGettime(benchmark::State& state) {
    timespec ts{};
    for (auto _ : state) {
        clock_gettime(CLOCK_REALTIME, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BareClockGettime);

static void GetSystemTimeReading(benchmark::State& state) {
    SYSTEMTIME st{};
    for (auto _ : state) {
        GetSystemTime(&st);
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(GetSystemTimeReading);

BENCHMARK_MAIN();
