// The real ticker binary, as a user runs it: through a pipe, paused, on a
// full device and under a shifted clock. Bounds are generous on purpose.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "child_process.h"
#include "programs.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A missing line fails the test without stopping it: the caller gets -1, which no real reading can
// be, and goes on to its later checks.
int seconds_value(const std::optional<std::string>& line) {
    EXPECT_TRUE(line.has_value()) << "no line in time";
    if (!line) {
        return -1;
    }
    EXPECT_FALSE(line->empty());
    EXPECT_EQ(line->find_first_not_of("0123456789"), std::string::npos) << "not a number: " << *line;
    const int v = std::stoi(*line);
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 59);
    return v;
}

// Seconds wrap at the minute: 58 gives 59, and 59 gives 0.
int next_of(int v) { return (v + 1) % 60; }

TEST(Program, LinesReachAPipeAtOnceAndFollowEachOther) {
    ChildProcess child(ticker_command());
    int v = seconds_value(child.read_line(seconds(3)));
    for (int i = 0; i < 3; ++i) {
        // A line is due every second, so this wait leaves about 1.5 s for a slow machine.
        const int w = seconds_value(child.read_line(milliseconds(2500)));
        EXPECT_EQ(w, next_of(v));
        v = w;
    }
    EXPECT_TRUE(child.running());
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
}

TEST(Program, AfterAPauseAnnouncesTheValueThenReadWithoutCatchingUp) {
    ChildProcess child(ticker_command());
    const int before = seconds_value(child.read_line(seconds(3)));
    child.send(SIGSTOP);
    // Long enough for the clock to pass at least two changes of second while the program is
    // stopped.
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_EQ(child.take_stdout(), "") << "wrote while stopped";
    child.send(SIGCONT);
    const int after = seconds_value(child.read_line(seconds(2)));
    // Adding 60 keeps the difference from going negative across a minute: 58 before and 1 after
    // give (1 - 58 + 60) % 60 = 3. A program replaying what it missed would give 1.
    const int step = (after - before + 60) % 60;
    EXPECT_GE(step, 2) << "caught up on a skipped second";
    EXPECT_LE(step, 4);
    EXPECT_EQ(seconds_value(child.read_line(milliseconds(2500))), next_of(after));
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
}

TEST(Program, KeepsRunningSilentlyWhenStdoutIsFull) {
    Command cmd = ticker_command();
    // Every write to this device fails for want of space, so there are no lines to read and only
    // the process itself can be watched.
    cmd.stdout_path = "/dev/full";
    ChildProcess child(cmd);
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_TRUE(child.running());
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
}

// As in `ticker | head -1`: the write after the reader has gone ends the program.
TEST(Program, EndsWhenTheReaderOfItsPipeGoesAway) {
    ChildProcess child(ticker_command());
    // Waiting for a line proves the program is up and writing before its reader goes; the value
    // itself doesn't matter.
    seconds_value(child.read_line(seconds(3)));
    child.close_stdout();
    const auto status = child.wait_exit(seconds(5));
    ASSERT_TRUE(status.has_value()) << "still running with nobody reading";
    // Death by the signal is required: an ordinary exit, whatever its code, fails here.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE);
    EXPECT_EQ(child.take_stderr(), "");
}

TEST(Program, UnderAShiftedClockAnnouncesFiftyNineThenZero) {
    Command cmd = ticker_command();
    // Starting at 58 puts the minute's wrap two changes away; the starting second itself gets no
    // line.
    under_faketime(cmd, "@2026-01-01 12:34:58");
    ChildProcess child(cmd);
    EXPECT_EQ(child.read_line(seconds(3)), "59");
    EXPECT_EQ(child.read_line(seconds(3)), "0");
    const std::string state = "/dev/shm/sem.faketime_sem_" + std::to_string(child.pid());
    // Checked while the program still runs: with a wrong name, the check for its absence at the
    // end would pass without proving anything.
    EXPECT_TRUE(std::filesystem::exists(state)) << "libfaketime names its state otherwise: " << state;
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
    // Killed, the faked program cannot remove it; left, it fails a later one given this pid.
    EXPECT_FALSE(std::filesystem::exists(state));
}

}  // namespace
