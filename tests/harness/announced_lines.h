// The seconds a program under test announces, read from its stdout.
#pragma once

#include <chrono>
#include <vector>

#include "child_process.h"

// Reads count lines and checks that each value follows the last; the values read.
std::vector<int> read_following_lines(ChildProcess& child, int count, std::chrono::milliseconds first,
                                      std::chrono::milliseconds each);

// The same for a program whose clock runs `speed` times the machine's own
// (libfaketime). That clock moves `speed` times as far as the machine's wall
// clock does: where the machine's clock is stepped between two lines (a
// virtual machine paused and resumed, a time daemon), which shows as its wall
// clock moving apart from its monotonic one, the value may jump, and must
// land where the step puts it. Each step is reported on stdout.
std::vector<int> read_following_lines_at_speed(ChildProcess& child, int count, std::chrono::milliseconds first,
                                               std::chrono::milliseconds each, double speed);

// Between two lines the machine's wall clock moved by wall_s and its
// monotonic clock by monotonic_s: whether `value` may follow `last` on a
// program whose clock runs `speed` times the wall clock. Only a step of the
// wall clock (more than 0.1 s apart from the monotonic) lets a value jump,
// by as many seconds as it put the program's clock on, give or take one; a
// program that was only held up must still announce every second.
bool follows_across_clock_step(int last, int value, double wall_s, double monotonic_s, double speed);
