// The ALSA tone, through real ALSA with a configuration the test writes:
// captured to WAV, with no device, and on the null device.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "alsa_configs.h"
#include "announced_lines.h"
#include "captured_tones.h"
#include "case_name.h"
#include "child_process.h"
#include "proc_readings.h"
#include "programs.h"
#include "temp_dir.h"
#include "tone_probe_line.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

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
    Command cmd = ticker_command(alsa_config(dir, wav_capture_pcm(wav)));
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
    EXPECT_TRUE(tones_follow_values(wav, values, ToneCheck().more_after_the_last()));
}

TEST(AlsaTone, WithoutADeviceLinesKeepTheirPaceSilentlyAndFdsStayFlat) {
    TempDir dir;
    ChildProcess child(ticker_command(alsa_config(dir, "{ type hw card 7 }")));  // no such card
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
    // PipeWire's socket is where its clients look, left by a server gone:
    // each open tries it first, and is refused.
    bool pipewire_socket_left = false;
};

const DeviceCase kDevices[] = {
    {"NullDevice", "{ type null }", 1},  // takes samples faster than real time
    {"MissingCard", "{ type hw card 7 }", 0},
    {"SoundServerNotRunning", "{ type pulse server \"unix:/nonexistent/ticker-test\" }", 0},
    {"PipeWireGoneLeavingItsSocket", "{ type hw card 7 }", 0, true},
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class BeepOn : public testing::TestWithParam<DeviceCase> {
protected:
    // The probe's environment: the case's ALSA device, and PipeWire's socket as the case has it.
    std::vector<std::string> probe_env() {
        std::vector<std::string> env = alsa_config(dir_, GetParam().pcm);
        if (GetParam().pipewire_socket_left) {
            // Bound and never listened on: a connection is refused, as at a dead server's socket.
            socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const std::string path = dir_.file("pipewire-0");
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            EXPECT_EQ(bind(socket_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
            env = {env[0], "PIPEWIRE_RUNTIME_DIR=" + dir_.path()};
        }
        return env;
    }
    void TearDown() override {
        if (socket_ >= 0) {
            close(socket_);
        }
    }

    TempDir dir_;
    int socket_ = -1;
};

TEST_P(BeepOn, LastsItsDurationAndNoMore) {
    const auto lines = run_probe(probe_command(probe_env(), 10, 200, 100), 10, seconds(5));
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
    constexpr int kTones = 3000;
    const auto lines = run_probe(probe_command(probe_env(), kTones, 1000, 1), kTones, seconds(5));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTones));
    const ProbeLine& first = lines[10];  // after the device and the samples are set up
    const ProbeLine& last = lines.back();
    EXPECT_EQ(last.fds, first.fds);
#ifndef __SANITIZE_ADDRESS__  // ASan's allocator keeps freed memory aside; the release build measures it
    EXPECT_LE(last.rss_kib - first.rss_kib, 256) << "resident memory grew from " << first.rss_kib << " KiB";
#endif
    EXPECT_EQ(last.played, GetParam().played);
}

INSTANTIATE_TEST_SUITE_P(Devices, BeepOn, testing::ValuesIn(kDevices), ByName());

}  // namespace
