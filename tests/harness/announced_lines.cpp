/*
 * Reads numbers that a child prints one per line and checks that they count up by one modulo 60,
 * noting the wall and monotonic clocks as each line arrives. Where the count breaks, the movement
 * of both clocks since the line before decides, through follows_across_clock_step, whether a
 * stepped wall clock explains it. Both public readers share this loop, and a speed of 0 refuses
 * every jump. A timeout or an unexplained jump records a test failure and stops reading, so fewer
 * than count values may come back.
 */
#include "announced_lines.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

double seconds_on(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// speed 0: the program runs on the machine's own clock, and no step is allowed for.
std::vector<int> read_lines(ChildProcess& child, int count, std::chrono::milliseconds first,
                            std::chrono::milliseconds each, double speed) {
    std::vector<int> values;
    double wall = 0;
    double monotonic = 0;
    for (int i = 0; i < count; ++i) {
        const auto line = child.read_line(i == 0 ? first : each);
        if (!line) {
            ADD_FAILURE() << "line " << i << " did not arrive in time";
            break;
        }
        const double wall_now = seconds_on(CLOCK_REALTIME);
        const double monotonic_now = seconds_on(CLOCK_MONOTONIC);
        values.push_back(std::stoi(*line));
        if (i > 0 && values[i] != (values[i - 1] + 1) % 60) {
            const double wall_s = wall_now - wall;
            const double monotonic_s = monotonic_now - monotonic;
            if (speed <= 0 || !follows_across_clock_step(values[i - 1], values[i], wall_s, monotonic_s, speed)) {
                ADD_FAILURE() << values[i] << " after " << values[i - 1] << " (the wall clock moved " << wall_s
                              << " s, the monotonic " << monotonic_s << " s)";
                break;
            }
            std::printf("the machine's clock was stepped by %.3f s: %d after %d\n", wall_s - monotonic_s, values[i],
                        values[i - 1]);
        }
        wall = wall_now;
        monotonic = monotonic_now;
    }
    return values;
}

}  // namespace

std::vector<int> read_following_lines(ChildProcess& child, int count, std::chrono::milliseconds first,
                                      std::chrono::milliseconds each) {
    return read_lines(child, count, first, each, 0);
}

std::vector<int> read_following_lines_at_speed(ChildProcess& child, int count, std::chrono::milliseconds first,
                                               std::chrono::milliseconds each, double speed) {
    return read_lines(child, count, first, each, speed);
}

bool follows_across_clock_step(int last, int value, double wall_s, double monotonic_s, double speed) {
    const double step_s = wall_s - monotonic_s;
    if (std::abs(step_s) <= 0.1) {
        return false;
    }
    // How far the program's clock went past the second it was in: its own
    // second, and speed times the step.
    const double expected = 1 + speed * step_s;
    // Values wrap at 60, so only the distance to the nearest multiple of 60 counts. For 26 after
    // 42 at speed 10 with a step of 4.4 s, expected is 45 and the difference -16 - 45 = -61, which
    // leaves -1 and is accepted.
    const double off = std::remainder(static_cast<double>(value - last) - expected, 60.0);
    return std::abs(off) <= 1.5;
}
