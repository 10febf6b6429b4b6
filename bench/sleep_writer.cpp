// Sleeps to each second boundary with clock_nanosleep and writes the value:
// what a loop that does not spin can do.
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    for (;;) {
        const timespec boundary{ts.tv_sec + 1, 0};
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &boundary, nullptr) != 0) {
        }
        clock_gettime(CLOCK_REALTIME, &ts);
        char line[8];
        const int n = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(ts.tv_sec % 60));
        (void)!write(1, line, static_cast<size_t>(n));
    }
}
