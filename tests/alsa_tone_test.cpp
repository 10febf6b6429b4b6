// The ALSA tone, through real ALSA with a configuration the test writes:
// captured to WAV, with no device, and through a real PulseAudio server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "captured_tones.h"
#include "child_process.h"
#include "sound_servers.h"
#include "tone_probe_line.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Command program(std::vector<std::string> env) {
    Command cmd;
    cmd.argv = {TICKER_BINARY};
    cmd.extra_env = std::move(env);
    return cmd;
}

Command probe(std::vector<std::string> env, int count, unsigned frequency, unsigned duration) {
    Command cmd;
    cmd.argv = {TONE_PROBE_BINARY, std::to_string(count), std::to_string(frequency), std::to_string(duration)};
    cmd.extra_env = std::move(env);
    return cmd;
}

ProbeLine parse_probe(const std::optional<std::string>& line) {
    EXPECT_TRUE(line.has_value()) << "tone probe gave no line in time";
    return parse_probe_line(line);
}

std::vector<ProbeLine> run_probe(const Command& cmd, int count, milliseconds each) {
    ChildProcess child(cmd);
    std::vector<ProbeLine> lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back(parse_probe(child.read_line(each)));
        if (lines.back().played < 0) {
            break;
        }
    }
    EXPECT_EQ(child.take_stderr(), "");
    return lines;
}

// The lines, one for one, in the captured sound: each tone's length, pitch and
// cleanliness, back to back in the order of the lines.
TEST(AlsaTone, CapturedSoundFollowsTheLinesAcrossAMinute) {
    TempDir dir;
    const std::string wav = dir.file("tones.wav");
    Command cmd = program({alsa_config(dir, wav_capture_pcm(wav))});
    under_faketime(cmd, "@2026-03-01 10:20:55 x10");  // ten times real speed, from 55 s past the minute
    ChildProcess child(cmd);
    // Tone k is complete once line k+1 has been written, so read one line more than is checked;
    // the stream goes on past it.
    std::vector<int> values = read_following_lines(child, 10, seconds(3), seconds(2));
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
    ASSERT_EQ(values.size(), 10u);
    ASSERT_EQ(values[4], 0) << "did not cross the minute where expected";

    values.pop_back();
    EXPECT_TRUE(tones_follow_values(wav, values, false, true));
}

TEST(AlsaTone, WithoutADeviceLinesKeepTheirPaceSilentlyAndFdsStayFlat) {
    TempDir dir;
    ChildProcess child(program({alsa_config(dir, "{ type hw card 7 }")}));  // no such card
    read_following_lines(child, 2, seconds(3), milliseconds(2500));
    const int fds_early = open_fd_count(child.pid());
    read_following_lines(child, 4, milliseconds(2500), milliseconds(2500));
    EXPECT_EQ(open_fd_count(child.pid()), fds_early);
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
}

struct DeviceCase {
    const char* name;
    const char* pcm;
    int played;
};

const DeviceCase kDevices[] = {
    {"NullDevice", "{ type null }", 1},  // takes samples faster than real time
    {"MissingCard", "{ type hw card 7 }", 0},
    {"SoundServerNotRunning", "{ type pulse server \"unix:/nonexistent/ticker-test\" }", 0},
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class BeepOn : public testing::TestWithParam<DeviceCase> {};

TEST_P(BeepOn, LastsItsDurationAndNoMore) {
    TempDir dir;
    const auto lines = run_probe(probe({alsa_config(dir, GetParam().pcm)}, 10, 200, 100), 10, seconds(5));
    ASSERT_EQ(lines.size(), 10u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const ProbeLine& p = lines[i];
        // The first is asked for as the process starts: on a busy machine, or
        // under emulation, the stream may not be open in time, and a tone
        // dropped then is right (it would be heard late). None after it may go.
        if (i > 0 || GetParam().played == 0) {
            EXPECT_EQ(p.played, GetParam().played) << "tone " << i;
        }
        EXPECT_GE(p.took_us, 100000);
        EXPECT_LT(p.took_us, 100000 + 150000);
    }
}

TEST_P(BeepOn, KeepsFdsAndMemoryFlatOverThousandsOfTones) {
    TempDir dir;
    constexpr int kTones = 3000;
    const auto lines = run_probe(probe({alsa_config(dir, GetParam().pcm)}, kTones, 1000, 1), kTones, seconds(5));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTones));
    const ProbeLine& first = lines[10];  // after the device and the samples are set up
    const ProbeLine& last = lines.back();
    EXPECT_EQ(last.fds, first.fds);
#ifndef __SANITIZE_ADDRESS__  // ASan's allocator keeps freed memory aside; the release build measures it
    EXPECT_LE(last.rss_kib - first.rss_kib, 256) << "resident memory grew from " << first.rss_kib << " KiB";
#endif
    EXPECT_EQ(last.played, GetParam().played);
}

INSTANTIATE_TEST_SUITE_P(Devices, BeepOn, testing::ValuesIn(kDevices),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AlsaToneOnPulseAudio, EverySecondIsAnnouncedSilentlyEvenWhileTheServerStalls) {
    if (const std::string why = why_no_sound_servers(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    SoundServer pulse(dir, Stack::kPulseAudio);
    ChildProcess child(program(pulse.client_env()));
    read_following_lines(child, 3, seconds(3), milliseconds(2500));
    pulse.stall();
    read_following_lines(child, 3, milliseconds(2500), milliseconds(2500));
    pulse.resume();
    read_following_lines(child, 2, milliseconds(2500), milliseconds(2500));
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
}

// A stalled server holds every sample it is given and answers nothing: Beep
// must still return in bounds. A server that dies fails the tone; one that
// comes back is used again.
TEST(AlsaToneOnPulseAudio, BeepStaysInBoundsWhenTheServerStallsOrGoesAway) {
    if (const std::string why = why_no_sound_servers(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    SoundServer pulse(dir, Stack::kPulseAudio);
    ChildProcess child(probe(pulse.client_env(), 100000, 200, 100));
    auto next = [&] { return parse_probe(child.read_line(seconds(5))); };
    auto check_bounds = [](const ProbeLine& p) {
        EXPECT_GE(p.took_us, 100000);
        EXPECT_LT(p.took_us, 100000 + 300000);
    };
    auto wait_for_played = [&](int want, int tries) {
        ProbeLine p;
        for (int i = 0; i < tries && p.played != want; ++i) {
            p = next();
            check_bounds(p);
        }
        return p.played;
    };
    // Back to back, a tone can go silent on a busy machine while the device is
    // still opening or being stopped after the last one; most play.
    ASSERT_EQ(wait_for_played(1, 30), 1) << "tones not played through the server";
    int played = 0;
    for (int i = 0; i < 6; ++i) {
        const ProbeLine p = next();
        played += p.played;
        check_bounds(p);
    }
    EXPECT_GE(played, 3);
    pulse.stall();
    EXPECT_EQ(wait_for_played(0, 3), 0) << "tones reported played with the server stalled";
    for (int i = 0; i < 10; ++i) {
        check_bounds(next());
    }
    pulse.resume();
    EXPECT_EQ(wait_for_played(1, 50), 1) << "not played again once the server resumed";

    pulse.kill();
    EXPECT_EQ(wait_for_played(0, 5), 0) << "tones still reported played with the server gone";
    pulse.restart();
    EXPECT_EQ(wait_for_played(1, 20), 1) << "the restarted server was not used again";
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
}

}  // namespace
