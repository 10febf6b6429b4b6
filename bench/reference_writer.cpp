// The floor: reads the clock without pause and writes the seconds value the
// moment it changes, with one write(2) and nothing else.
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t last = ts.tv_sec;
    for (;;) {
        clock_gettime(CLOCK_REALTIME, &ts);
        if (ts.tv_sec != last) {
            last = ts.tv_sec;
            char line[8];
            const int n = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(ts.tv_sec % 60));
            (void)!write(1, line, static_cast<size_t>(n));
        }
    }
}
