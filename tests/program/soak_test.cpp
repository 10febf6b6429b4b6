// Long runs of the real binary: one simulated hour, and a short run under
// valgrind. These run alone, so that no other test takes their processor.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "alsa_configs.h"
#include "announced_lines.h"
#include "captured_tones.h"
#include "child_process.h"
#include "proc_readings.h"
#include "programs.h"
#include "temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An hour at ten times real speed (6 min), tones captured to a file. Every
// wait of the program's shrinks by that much, and a real hold-up does not: a
// tone whose sound thread is held up past its last moment to start (5 ms of
// real time at forty times, 20 ms at ten) is dropped, as it should be. At
// forty, a tone was dropped in 2 of 7 full runs of the suite, once beside a
// single light test on 15 cores; at a hundred, a simulated second (10 ms)
// could pass whole inside one hold-up.
// Under emulation ten too: at forty the program's clock loop and its sound
// thread filled both cores of a two-core machine, and a starved sound thread
// cut tones and the start missed a second; at twenty (10 ms of real time for
// a tone to be taken), with two tests on real servers running beside it,
// more than one tone in a hundred went in one full run of the suite.
TEST(Soak, OneSimulatedHourAnnouncesEverySecondWithFlatResources) {
    TempDir dir;
    const std::string wav = dir.file("hour.wav");
    Command cmd = ticker_command(alsa_config(dir, wav_capture_pcm(wav)));
    constexpr int speed = 10;
    under_faketime(cmd, "@2026-06-01 08:00:00 x" + std::to_string(speed));
    ChildProcess child(cmd);

    // The faked clock runs ten times the machine's wall clock, and so jumps
    // ten times as far when the machine's clock is stepped: a virtual
    // machine paused for a snapshot moved it 44 s at once in one run.
    constexpr int kSeconds = 3600;
    std::vector<int> values = read_following_lines_at_speed(child, 60, seconds(3), seconds(2), speed);
    const int fds_first_minute = open_fd_count(child.pid());
    const long rss_first_minute = resident_kib(child.pid());
    const std::vector<int> rest =
        read_following_lines_at_speed(child, kSeconds - 60 + 1, seconds(2), seconds(2), speed);
    values.insert(values.end(), rest.begin(), rest.end());
    const int fds_last_minute = open_fd_count(child.pid());
    const long rss_last_minute = resident_kib(child.pid());
    child.kill_and_wait();

    ASSERT_EQ(values.size(), static_cast<std::size_t>(kSeconds + 1));
    EXPECT_EQ(values.front(), 1);
    EXPECT_EQ(fds_last_minute, fds_first_minute);
    EXPECT_LE(rss_last_minute - rss_first_minute, 128) << "resident memory grew from " << rss_first_minute << " KiB";
    EXPECT_EQ(child.take_stderr(), "");
    values.pop_back();  // its tone may have been cut by the kill
    if (emulated()) {
        values.pop_back();  // under emulation the capture runs more than a second behind the lines
    }
    // At ten times, a tone has 20 ms of real time (Beep's 200 ms) to be
    // taken by the sound thread, which qemu on a busy machine overruns now
    // and then: under emulation a few tones anywhere may go or be cut short
    // (5 of 3600 seen on two cores at forty, 1 at twenty), never more than
    // one in a hundred, and every other tone must be whole and in order.
    if (emulated()) {
        EXPECT_TRUE(
            tones_follow_values(wav, values, ToneCheck().more_after_the_last().missing_up_to(values.size() / 100)));
        return;
    }
    // The first change of second comes at most 100 ms of real time after the
    // start, and opening the stream takes real time, so its tone may be
    // dropped, as it may whenever ticker starts just before a change.
    const std::vector<int> from_second(values.begin() + 1, values.end());
    const testing::AssertionResult all = tones_follow_values(wav, values, ToneCheck().more_after_the_last());
    const testing::AssertionResult but_first = tones_follow_values(wav, from_second, ToneCheck().more_after_the_last());
    EXPECT_TRUE(all || but_first) << all.message() << "; without the first: " << but_first.message();
}

TEST(Soak, ValgrindFindsNoErrorsAndNoLeaks) {
    if (emulated()) {
        GTEST_SKIP() << "under emulation: valgrind cannot check a program of another architecture";
    }
    TempDir dir;
    Command cmd;
    cmd.argv = {"valgrind",
                "-q",
                "--leak-check=full",
                "--show-leak-kinds=definite",
                "--errors-for-leak-kinds=definite",
                "--log-file=" + dir.file("valgrind.log"),
                ticker_path()};
    cmd.extra_env = alsa_config(dir, "{ type null }");
    ChildProcess child(cmd);
    read_following_lines(child, 3, seconds(20), seconds(5));  // each with a tone through ALSA
    child.send(SIGINT);  // ended as from the console; valgrind then checks for leaks
    EXPECT_TRUE(child.wait_exit(seconds(60)).has_value());
    EXPECT_EQ(read_file(dir.file("valgrind.log")), "");
    EXPECT_EQ(child.take_stderr(), "");
}

}  // namespace
