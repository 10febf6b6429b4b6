// The real binary where the system refuses it what its sound needs: a
// thread, memory, a descriptor. It must never abort or say a word: the lines
// keep their pace, and Beep still takes each tone's time, in silence.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "announced_lines.h"
#include "child_process.h"
#include "programs.h"
#include "sound_servers.h"
#include "temp_dir.h"
#include "tone_probe_line.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct LimitCase {
    const char* name;
    std::vector<std::string> limit;  // the command that runs the program under it
    bool as_another_user;            // the limit binds only a user without privilege
    bool thread_refused;             // no sound thread can start: nothing is played
    bool refused = true;             // false: nothing is refused, and every tone is played
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

const LimitCase kLimits[] = {
    // As a container or a systemd unit (TasksMax) sets it: no thread beyond the first.
    {"ProcessLimit", {"prlimit", "--nproc=1:1"}, true, true},
    // Too little address space for a thread's stack, or for a sound library.
    {"SmallAddressSpace", {"prlimit", "--as=12000000"}, false, false},
    // Descriptors enough to start, none for the wake-ups or the device.
    {"FewDescriptors", {"prlimit", "--nofile=4:4"}, false, false},
    // No realtime priority for a user without privilege: the sound thread's
    // and PipeWire's data thread's are refused, and the tones play all the same.
    {"NoRealtime", {"prlimit", "--rtprio=0:0"}, true, false, false},
    // Nothing refused: the way to the device is open, and each tone played.
    {"NoLimit", {"prlimit"}, false, false, false},
};

// Where the tones go: ALSA's null device, or a real server through ticker's
// own stream, which loads a library, a loop and its threads at the first
// open: PipeWire, PulseAudio, pipewire-pulse.
enum class Reached { kNullDevice, kPipeWire, kPulseAudio, kPipeWirePulse };

const char* name_of(Reached r) {
    switch (r) {
        case Reached::kNullDevice:
            return "NullDevice";
        case Reached::kPipeWire:
            return "PipeWire";
        case Reached::kPulseAudio:
            return "PulseAudio";
        case Reached::kPipeWirePulse:
            return "PipeWirePulse";
    }
    return "";
}

class UnderALimit : public testing::TestWithParam<std::tuple<LimitCase, Reached>> {
protected:
    static const LimitCase& limit() { return std::get<0>(GetParam()); }

    void SetUp() override {
        const LimitCase& c = limit();
        if (emulated()) {
            GTEST_SKIP() << "the emulator itself needs threads, address space and descriptors that these limits refuse";
        }
#ifdef __SANITIZE_ADDRESS__
        if (c.refused && c.limit[1] != "--nproc=1:1") {
            GTEST_SKIP() << "the sanitizers' runtime needs more address space and descriptors than these limits leave";
        }
#endif
        if (c.as_another_user && geteuid() != 0) {
            GTEST_SKIP() << "becoming another user needs root";
        }
        // A copy anyone may run, wherever this build lives.
        chmod(dir_.path().c_str(), 0755);
        for (const std::string& path : {ticker_path(), probe_path()}) {
            const std::string name = std::filesystem::path(path).filename();
            std::filesystem::copy_file(path, dir_.file(name));
            chmod(dir_.file(name).c_str(), 0755);
        }
        // The null device: a tone fails for want of the refused thing alone.
        // Through a server, its own way alone: ALSA's default is a card that
        // does not exist, so that a tone played is the server's.
        const Reached reached = std::get<1>(GetParam());
        const bool server = reached != Reached::kNullDevice;
        write_file(dir_.file("alsa.conf"),
                   server ? "pcm.!default { type hw card 7 }\n" : "pcm.!default { type null }\n");
        chmod(dir_.file("alsa.conf").c_str(), 0644);
        if (server) {
            const Stack stack = reached == Reached::kPipeWire     ? Stack::kPipeWire
                                : reached == Reached::kPulseAudio ? Stack::kPulseAudio
                                                                  : Stack::kPipeWirePulse;
            server_ = std::make_unique<SoundServer>(dir_, stack);
            // Its sockets within another user's reach.
            chmod(dir_.file("run").c_str(), 0755);
            for (const char* socket : {"run/pipewire-0", "run/pulse/native"}) {
                chmod(dir_.file(socket).c_str(), 0777);
            }
            chmod(dir_.file("run/pulse").c_str(), 0755);
            mkdir(dir_.file("home").c_str(), 0700);
            chown(dir_.file("home").c_str(), 65534, 65534);
            // Once its sink is heard, its session manager links new streams.
            recorder_ = server_->record(dir_.file("sink.wav"));
        }
    }

    Command under_limit(std::vector<std::string> program) const {
        const LimitCase& c = limit();
        Command cmd;
        if (c.as_another_user) {
            cmd.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        cmd.argv.insert(cmd.argv.end(), c.limit.begin(), c.limit.end());
        if (!emulator_command().empty()) {
            cmd.argv.push_back(emulator_command());
        }
        cmd.argv.insert(cmd.argv.end(), program.begin(), program.end());
        // LeakSanitizer's check at exit needs a thread of its own.
        cmd.extra_env = {"ALSA_CONFIG_PATH=" + dir_.file("alsa.conf"), "ASAN_OPTIONS=detect_leaks=0"};
        if (server_) {
            for (const std::string& e : server_->client_env()) {
                if (e.rfind("ALSA_CONFIG_PATH=", 0) != 0) {
                    cmd.extra_env.push_back(e);
                }
            }
            if (c.as_another_user) {
                // Another user reaches a pulse server in a runtime directory
                // not its own by naming it, and has a home of its own: else
                // libpulse refuses the one and warns of the other's cookie.
                cmd.extra_env.push_back("PULSE_SERVER=unix:" + dir_.file("run/pulse/native"));
                cmd.extra_env.push_back("HOME=" + dir_.file("home"));
            }
        }
        return cmd;
    }

    TempDir dir_;
    std::unique_ptr<SoundServer> server_;
    std::unique_ptr<ChildProcess> recorder_;
};

TEST_P(UnderALimit, LinesKeepTheirPaceSilently) {
    ChildProcess child(under_limit({dir_.file("ticker")}));
    const std::vector<int> values = read_following_lines(child, 4, seconds(3), milliseconds(2500));
    EXPECT_EQ(values.size(), 4u);
    EXPECT_TRUE(child.running());
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
}

TEST_P(UnderALimit, BeepTakesTheToneTime) {
    ChildProcess child(under_limit({dir_.file("tone_probe"), "5", "200", "100"}));
    for (int i = 0; i < 5; ++i) {
        const ProbeLine p = parse_probe_line(child.read_line(seconds(5)));
        ASSERT_GE(p.took_us, 0) << "no line from the probe";
        EXPECT_GE(p.took_us, 100000);
        EXPECT_LT(p.took_us, 250000);
        if (limit().thread_refused) {
            EXPECT_EQ(p.played, 0) << "played with no sound thread";
        }
        // The first may come before the stream plays, and be dropped.
        if (!limit().refused && i > 0) {
            EXPECT_EQ(p.played, 1) << "tone " << i;
        }
    }
    const auto status = child.wait_exit(seconds(5));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_EQ(child.take_stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Limits, UnderALimit,
                         testing::Combine(testing::ValuesIn(kLimits),
                                          testing::Values(Reached::kNullDevice, Reached::kPipeWire,
                                                          Reached::kPulseAudio, Reached::kPipeWirePulse)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + name_of(std::get<1>(info.param));
                         });

}  // namespace
