// The tick loop with the build's GetSystemTime and Beep, so that Beep is
// called as ticker calls it, each second's tone written ahead, and prints per
// change of second: "<second> <1 if played, else 0> <monotonic ns when Beep
// returned>". The change itself the reader takes from the wall clock.
// usage: tick_probe COUNT
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "platform.h"
#include "tone_for_second.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s COUNT\n", argv[0]);
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    SYSTEMTIME st;
    GetSystemTime(&st);
    int old_second = st.wSecond;
    for (long i = 0; i < count;) {
        GetSystemTime(&st);
        if (st.wSecond == old_second) {
            continue;
        }
        old_second = st.wSecond;
        const SecondTone tone = tone_for_second(old_second);
        const bool played = Beep(tone.frequency, tone.duration);
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        std::printf("%d %d %lld\n", old_second, played ? 1 : 0, ts.tv_sec * 1000000000LL + ts.tv_nsec);
        std::fflush(stdout);
        ++i;
    }
    return 0;
}
