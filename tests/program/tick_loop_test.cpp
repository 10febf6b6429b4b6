// The tick loop as written in main.cpp, linked against the scripted clock and
// the recording tone: each case feeds a sequence of seconds readings and checks
// the lines on stdout and the tones, in order.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

#ifdef TICKER_SCRIPTED_WINDOWS_BINARY
#include "wine_launch.h"
#endif

namespace {

// Runs the scripted build of the tick loop once for each pairing of a runner and a case, and
// compares what it printed and sounded with what the case expects. run_scripted starts the child
// with the script in its environment and both outputs sent to files, waits for it to end, then
// parses those files into an Outcome. The order matters: a tone's byte count can only be turned
// into a line count once the whole of stdout is known. The test body then checks the exit status,
// the lines, the tones and any stray stderr, in that order.
struct Tone {
    unsigned frequency;
    unsigned duration;
    std::size_t lines_before;  // how many lines stdout must hold when the tone starts
};

// EXPECT_EQ on two vectors of Tone compares them element by element through this.
bool operator==(const Tone& a, const Tone& b) {
    return a.frequency == b.frequency && a.duration == b.duration && a.lines_before == b.lines_before;
}

std::ostream& operator<<(std::ostream& os, const Tone& t) {
    return os << t.frequency << " Hz " << t.duration << " ms after " << t.lines_before << " lines";
}

constexpr unsigned kLow = 200;
constexpr unsigned kHigh = 1000;

struct LoopCase {
    const char* name;
    const char* script;
    std::vector<std::string> args;
    std::vector<std::string> lines;
    std::vector<Tone> tones;
};

// A line and a tone are expected for each reading that differs from the one before it, the first
// reading being only the starting point. The value 0 takes kHigh for 101 ms, any other value kLow
// for 100 ms.
const LoopCase kCases[] = {
    {"StartSecondIsNotAnnounced", "30 30 30 30", {}, {}, {}},
    {"FirstChangeIsAnnounced", "30 30 31 31 31", {}, {"31"}, {{kLow, 100, 1}}},
    {"AcrossMinuteHighToneAtZeroOnly",
     "57 57 58 58 59 59 0 0 1 1",
     {},
     {"58", "59", "0", "1"},
     {{kLow, 100, 1}, {kLow, 100, 2}, {kHigh, 101, 3}, {kLow, 100, 4}}},
    {"StartedInFiftyNine", "59 59 59 0", {}, {"0"}, {{kHigh, 101, 1}}},
    {"ClockSetBack", "40 41 35 35 36", {}, {"41", "35", "36"}, {{kLow, 100, 1}, {kLow, 100, 2}, {kLow, 100, 3}}},
    {"ClockSetForward", "10 11 25 25 26", {}, {"11", "25", "26"}, {{kLow, 100, 1}, {kLow, 100, 2}, {kLow, 100, 3}}},
    {"JumpBackToZeroTakesHighTone",
     "30 31 0 1",
     {},
     {"31", "0", "1"},
     {{kLow, 100, 1}, {kHigh, 101, 2}, {kLow, 100, 3}}},
    {"SameValueAfterWholeMinutePauseGivesNothing",
     "20 21 21 21 22",
     {},
     {"21", "22"},
     {{kLow, 100, 1}, {kLow, 100, 2}}},
    {"ValuesPastFiftyNineTakeLowTone",
     "58 59 60 61 0",
     {},
     {"59", "60", "61", "0"},
     {{kLow, 100, 1}, {kLow, 100, 2}, {kLow, 100, 3}, {kHigh, 101, 4}}},
    {"ArgumentsChangeNothing", "58 59 0", {"--help", "-x", "5", "0"}, {"59", "0"}, {{kLow, 100, 1}, {kHigh, 101, 2}}},
    // The line for 12 cannot be written; 13 must still arrive, and 12 still sounds.
    {"FailedWriteLosesOnlyItsLine",
     "10 11 fail 12 restore 13",
     {},
     {"11", "13"},
     {{kLow, 100, 1}, {kLow, 100, 1}, {kLow, 100, 2}}},
};

struct Runner {
    const char* name;
    std::vector<std::string> prefix;  // what runs the binary
    std::string binary;
    std::vector<std::string> env;
};

// One build of the loop per runner: native here, the Windows build under Wine.
std::vector<Runner> runners() {
    std::vector<Runner> r;
#ifdef TICKER_SCRIPTED_BINARY
    r.push_back({"Native", {}, TICKER_SCRIPTED_BINARY, {}});
#endif
#ifdef TICKER_SCRIPTED_WINDOWS_BINARY
    // WINE_PREFIX is joined to the text before it by the preprocessor's literal concatenation, so
    // it must be defined as a quoted string.
    r.push_back({"Wine", wine_launch(), TICKER_SCRIPTED_WINDOWS_BINARY, {"WINEPREFIX=" WINE_PREFIX, "WINEDEBUG=-all"}});
#endif
    return r;
}

struct Outcome {
    std::vector<std::string> lines;
    std::vector<Tone> tones;
    std::vector<std::string> other_stderr;
    std::optional<int> status;
};

// Tone records carry the byte count of stdout; turn it into a line count
// against what stdout finally holds (-1: stdout was not a file then).
Outcome run_scripted(const Runner& runner, const LoopCase& c, const TempDir& dir) {
    Command cmd;
    cmd.argv = runner.prefix;
    cmd.argv.push_back(runner.binary);
    cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
    cmd.extra_env = runner.env;
    cmd.extra_env.push_back(std::string("TICKER_SCRIPT=") + c.script);
    // A regular file, not a pipe: the recording Beep reads its size with fstat and would report -1
    // for anything else.
    cmd.stdout_path = dir.file("stdout");
    cmd.stderr_path = dir.file("stderr");
    Outcome out;
    {
        ChildProcess child(cmd);
        out.status = child.wait_exit(std::chrono::seconds(60));
    }
    const std::string stdout_text = read_file(dir.file("stdout"));
    out.lines = split_lines(stdout_text);
    // For "58\n59\n0\n" these are 3, 6 and 8.
    std::vector<std::size_t> line_ends;  // byte offsets at which each line is complete
    for (std::size_t i = 0; i < stdout_text.size(); ++i) {
        if (stdout_text[i] == '\n') {
            line_ends.push_back(i + 1);
        }
    }
    for (const std::string& rec : split_lines(read_file(dir.file("stderr")))) {
        std::istringstream in(rec);
        std::string word;
        Tone t{};
        long long bytes = 0;
        // A record that does not parse as a tone is kept aside, and the test fails if there is
        // any.
        if (!(in >> word >> t.frequency >> t.duration >> bytes) || word != "tone") {
            out.other_stderr.push_back(rec);
            continue;
        }
        // While the script's "fail" holds, stdout is the null device and the count is -1. In
        // FailedWriteLosesOnlyItsLine the tone for 12 so takes over the 1 of the tone for 11.
        t.lines_before = out.tones.empty() ? 0 : out.tones.back().lines_before;  // unknown: as before
        if (bytes >= 0) {
            t.lines_before = 0;
            // Counts the line ends at or below the byte count: with ends 3, 6, 8 and 10, a count
            // of 8 gives 3 lines.
            while (t.lines_before < line_ends.size() && line_ends[t.lines_before] <= static_cast<std::size_t>(bytes)) {
                ++t.lines_before;
            }
            // The count must fall exactly on a line end, or be 0. With ends 3 and 6, a count of 5
            // gives one line, whose end 3 is not 5, and fails.
            EXPECT_EQ(t.lines_before == 0 ? 0 : line_ends[t.lines_before - 1], static_cast<std::size_t>(bytes))
                << "a tone started with a line half written";
        }
        out.tones.push_back(t);
    }
    return out;
}

void PrintTo(const Runner& r, std::ostream* os) { *os << r.name; }
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name << " [" << c.script << "]"; }

class TickLoop : public testing::TestWithParam<std::tuple<Runner, LoopCase>> {};

TEST_P(TickLoop, AnnouncesAsScripted) {
    const auto& [runner, c] = GetParam();
    TempDir dir;
    const Outcome out = run_scripted(runner, c, dir);
    // Fatal, since the checks below dereference the status.
    ASSERT_TRUE(out.status.has_value()) << "did not end when the script ran out";
    EXPECT_TRUE(WIFEXITED(*out.status) && WEXITSTATUS(*out.status) == 0)
        << (WIFSIGNALED(*out.status) ? "ended by signal " : "wait status ")
        << (WIFSIGNALED(*out.status) ? WTERMSIG(*out.status) : *out.status);
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(out.tones, c.tones);
    // The message is evaluated only on failure, so front() is never called on an empty vector.
    EXPECT_TRUE(out.other_stderr.empty()) << out.other_stderr.front();
}

INSTANTIATE_TEST_SUITE_P(Cases, TickLoop, testing::Combine(testing::ValuesIn(runners()), testing::ValuesIn(kCases)),
                         [](const auto& info) {
                             // Gives names such as Native_ClockSetBack; gtest needs them unique
                             // and made of letters, digits and underscores.
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
