// When a program on a sped-up clock may skip seconds: only where the
// machine's own clock was stepped, and only by as far as the step took it.
#include "announced_lines.h"

#include <gtest/gtest.h>

#include <ostream>

#include "case_name.h"

namespace {

struct StepCase {
    const char* name;
    int last;
    int value;
    double wall_s;
    double monotonic_s;
    bool follows;
};

std::ostream& operator<<(std::ostream& os, const StepCase& c) { return os << c.name; }

class ClockStep : public testing::TestWithParam<StepCase> {};

TEST_P(ClockStep, LetsAValueJumpOnlyAsFarAsTheStep) {
    const StepCase& c = GetParam();
    EXPECT_EQ(follows_across_clock_step(c.last, c.value, c.wall_s, c.monotonic_s, 10), c.follows);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockStep,
                         testing::Values(
                             // A snapshot of the virtual machine: 26 after 42 in a soak run.
                             StepCase{"SteppedOn", 42, 26, 4.5, 0.1, true},
                             StepCase{"SteppedBack", 42, 27, -1.4, 0.1, true},
                             StepCase{"SteppedAcrossTheMinute", 50, 0, 1.0, 0.1, true},
                             // A program held up skips seconds with no step to explain them.
                             StepCase{"HeldUp", 42, 45, 0.4, 0.4, false},
                             StepCase{"HeldUpAndStepped", 42, 30, 4.9, 0.5, false},
                             StepCase{"JumpedFartherThanTheStep", 42, 40, 4.5, 0.1, false},
                             StepCase{"JumpedWithASlewOnly", 42, 44, 0.25, 0.2, false}),
                         ByName());

}  // namespace
