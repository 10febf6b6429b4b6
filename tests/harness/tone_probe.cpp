// Sounds COUNT tones through the build's Beep, GAP_MS apart (0 unless given),
// and prints one line per tone:
// "<1 if played, else 0> <microseconds Beep took> <open fds> <resident KiB>".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform.h"
#include "proc_readings.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s COUNT FREQUENCY DURATION_MS [GAP_MS]\n", argv[0]);
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    const auto frequency = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto duration = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const long gap_ms = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 0;
    for (long i = 0; i < count; ++i) {
        if (i > 0 && gap_ms > 0) {
            usleep(static_cast<useconds_t>(gap_ms * 1000));
        }
        const auto start = std::chrono::steady_clock::now();
        const bool played = Beep(frequency, duration);
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        std::printf("%d %lld %d %ld\n", played ? 1 : 0, static_cast<long long>(took), open_fd_count(getpid()),
                    resident_kib(getpid()));
        std::fflush(stdout);
    }
    return 0;
}
