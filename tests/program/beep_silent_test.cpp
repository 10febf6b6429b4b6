// The build without sound: its Beep lets the tone's time pass, plays nothing,
// and the program needs no sound library at all.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>

#include "child_process.h"
#include "programs.h"
#include "tone_probe_line.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct SilentCase {
    std::uint32_t frequency;
    std::uint32_t duration_ms;
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.frequency << " Hz, " << c.duration_ms << " ms"; }

class SilentBeep : public testing::TestWithParam<SilentCase> {};

// A Beep that returned at once would make the loop spin through the tone's
// time; one that overslept would cost the next second.
TEST_P(SilentBeep, TakesTheToneDurationAndPlaysNothing) {
    const SilentCase c = GetParam();
    ChildProcess probe(probe_command({}, 5, c.frequency, c.duration_ms));
    for (int i = 0; i < 5; ++i) {
        const ProbeLine p = parse_probe_line(probe.read_line(seconds(10)));
        ASSERT_NE(p.played, -1) << "tone " << i << ": no line";
        EXPECT_EQ(p.played, 0) << "tone " << i << " reported played with no sound device";
        EXPECT_GE(p.took_us, c.duration_ms * 1000LL) << "tone " << i << " returned early";
        EXPECT_LT(p.took_us, c.duration_ms * 1000LL + 500'000) << "tone " << i << " overslept";
    }
    EXPECT_EQ(probe.take_stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Tones, SilentBeep,
                         testing::Values(SilentCase{200, 100}, SilentCase{1000, 101}, SilentCase{200, 1},
                                         SilentCase{200, 0}),
                         [](const testing::TestParamInfo<SilentCase>& info) {
                             return std::to_string(info.param.frequency) + "Hz" +
                                    std::to_string(info.param.duration_ms) + "ms";
                         });

TEST(SilentProgram, LoadsNoSoundLibraryAndKeepsThePace) {
    ChildProcess ticker(ticker_command());
    ASSERT_TRUE(ticker.read_line(seconds(3)).has_value()) << "no first line";
    std::ifstream maps("/proc/" + std::to_string(ticker.pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mapped.find("libasound"), std::string::npos) << "libasound is mapped";
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(ticker.read_line(milliseconds(1500)).has_value()) << "line " << i + 2 << " late";
    }
    EXPECT_EQ(ticker.take_stderr(), "");
}

}  // namespace
