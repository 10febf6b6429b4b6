// ticker.exe under Wine, its tones through Wine's WASAPI (winepulse) to a
// real PulseAudio of the test's own, recorded at its null sink.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "announced_lines.h"
#include "captured_tones.h"
#include "case_name.h"
#include "child_process.h"
#include "sound_servers.h"
#include "temp_dir.h"
#include "timed_capture.h"
#include "wav_analysis.h"
#include "wine_launch.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kMsNs = 1000000;

// ticker.exe in the suite's prefix, with the server's environment.
Command ticker_exe(const SoundServer* server, std::vector<std::string> env = {}) {
    Command cmd;
    cmd.argv = wine_launch();
    cmd.argv.push_back(TICKER_WINDOWS_BINARY);
    cmd.extra_env = {"WINEPREFIX=" WINE_PREFIX, "WINEDEBUG=-all"};
    if (server != nullptr) {
        cmd.extra_env.insert(cmd.extra_env.end(), server->client_env().begin(), server->client_env().end());
    }
    cmd.extra_env.insert(cmd.extra_env.end(), env.begin(), env.end());
    return cmd;
}

// Wine's threads that carry a stream's frames to its server (winepulse's
// timer and main loop) run at a realtime priority, where allowed, as
// Windows' audio engine does: at the default one, a machine whose every
// core is busy held them up past the 30 ms or so queued at the server, and
// a tone ticker.exe had written whole came out with a gap in it. Watched
// for the program's life: each stream opened anew has a timer of its own.
class WineFeedAtEnginePriority {
public:
    explicit WineFeedAtEnginePriority(pid_t pid) : pid_(pid), watcher_([this] { watch(); }) {}
    ~WineFeedAtEnginePriority() {
        done_ = true;
        watcher_.join();
    }
    WineFeedAtEnginePriority(const WineFeedAtEnginePriority&) = delete;
    WineFeedAtEnginePriority& operator=(const WineFeedAtEnginePriority&) = delete;

private:
    void watch() {
        std::set<pid_t> raised;
        while (!done_) {
            std::error_code ec;
            for (const auto& task :
                 std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
                const pid_t tid = std::atoi(task.path().filename().c_str());
                if (raised.count(tid) == 0 && read_file(task.path().string() + "/comm").rfind("winepulse_", 0) == 0) {
                    const sched_param realtime{10};
                    sched_setscheduler(tid, SCHED_FIFO, &realtime);  // refused without the right: left as it is
                    raised.insert(tid);
                }
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
    }

    pid_t pid_;
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

class UnderWine : public testing::Test {
protected:
    virtual SinkFormat sink_format() const { return SinkFormat::kMono16; }

    void SetUp() override {
        server_ = std::make_unique<SoundServer>(dir_, Stack::kPulseAudio, SoundServer::Start::kNow, sink_format());
        // The recorder's 2 ms periods make the null sink render 2 ms blocks,
        // which winepulse's stream, on a busy machine, ran dry against once
        // in five full runs (a tone cut to 56 ms); the 50 ms bound here needs
        // no finer time base than 1024-frame periods give.
        server_->time_recordings_by_periods_of(1024);
    }

    TempDir dir_;
    std::unique_ptr<SoundServer> server_;
};

// Wine's mix format is float32 of its sink's channels, and ticker.exe
// writes in it: on a mono sink, one sample a frame; on a stereo one, the
// format Windows' engine usually mixes in, each frame's on both channels.
struct SinkCase {
    const char* name;
    SinkFormat format;
    const char* stream;  // the samples ticker.exe's stream plays in, as pactl says them
};
void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }

class UnderWineOnSink : public UnderWine, public testing::WithParamInterface<SinkCase> {
protected:
    SinkFormat sink_format() const override { return GetParam().format; }
};

// One whole tone per line, of its pitch and length, a second apart, the
// minute's high one at 0 among them; each heard near its change of second.
TEST_P(UnderWineOnSink, EveryToneIsWholeAndNearItsSecond) {
    TimedCapture capture(*server_, dir_.file("timed.wav"));
    ChildProcess child(ticker_exe(server_.get()));
    const WineFeedAtEnginePriority feed(child.pid());
    const auto first = child.read_line(seconds(30));
    ASSERT_TRUE(first.has_value()) << "no line from ticker.exe";
    std::vector<int> values;
    std::vector<std::int64_t> changes;
    // At least 25 lines, and on to a change to 0.
    bool zero = false;
    while (values.size() < 25 || !zero) {
        const auto line = child.read_line(milliseconds(2500));
        ASSERT_TRUE(line.has_value()) << "line " << values.size() << " did not come in time";
        changes.push_back(last_change_of_second_ns());
        values.push_back(std::stoi(*line));
        zero = zero || values.back() == 0;
    }
    // Asked once its tones have played: ticker.exe started just before a
    // change of second writes its first line before Wine has its stream up.
    EXPECT_EQ(server_->playing_formats(), std::vector<std::string>{GetParam().stream});
    std::this_thread::sleep_for(milliseconds(400));
    child.kill_and_wait();
    capture.stop();
    EXPECT_EQ(child.take_stderr(), "");
    const auto w = capture.wav();
    EXPECT_TRUE(tones_follow_values(w, values, ToneCheck().a_second_apart().earlier_up_to(1)));
    const auto heard = tones_at_changes(changes, tones_in(w), capture.times());
    std::vector<double> onsets_ms;
    for (std::size_t i = 1; i < heard.size(); ++i) {
        ASSERT_TRUE(heard[i].has_value()) << "no tone for line " << i << " (" << values[i] << ")";
        onsets_ms.push_back(static_cast<double>(heard[i]->onset) / 1e6);
        std::printf("%.1f ", onsets_ms.back());
        // Wine's clock leaves out what its server holds, a constant of each
        // stream (-5.5 to +18 ms seen), and its timer thread stalls now and
        // then (one run in five here spread 24.5 ms): the bound is Wine's,
        // not the program's. A tone played at Beep's call instead of written
        // ahead would come 55 ms or more after its second.
        EXPECT_LE(std::abs(onsets_ms.back()), 50.0) << "line " << i << " (" << values[i] << ")";
    }
    std::printf("\n");
    std::sort(onsets_ms.begin(), onsets_ms.end());
    const double median = onsets_ms[onsets_ms.size() / 2];
    std::printf("onsets after the change of second, ms: min %.1f median %.1f max %.1f spread %.1f (%zu tones)\n",
                onsets_ms.front(), median, onsets_ms.back(), onsets_ms.back() - onsets_ms.front(), onsets_ms.size());
}

INSTANTIATE_TEST_SUITE_P(Wine, UnderWineOnSink,
                         testing::Values(SinkCase{"Mono16", SinkFormat::kMono16, "float32le 1ch 48000Hz"},
                                         SinkCase{"StereoFloat", SinkFormat::kStereoFloat, "float32le 2ch 48000Hz"}),
                         ByName());

// When ticker.exe's stream appears on the server after it is started, on
// the monotonic clock; -1 if not within `wait`.
std::int64_t stream_opened_at(const SoundServer& server, milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        if (!server.playing_streams().empty()) {
            return monotonic_ns();
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return -1;
}

// Started so that its stream opens some 50 ms before a change of second
// (how long Wine takes to open it measured by a first start), the first
// line's tone is heard once and whole, within the stream's fill (50 ms) of
// its line: WASAPI cannot take back what the engine holds, so a tone too
// near its second to be written ahead at it goes in behind that, and at
// once, not at its line. Wine's own offset (up to 50 ms, as above) on top.
TEST_F(UnderWine, StartedJustBeforeAChangeItsFirstToneIsWithinTheFill) {
    TimedCapture capture(*server_, dir_.file("timed.wav"));
    // From start to the stream open, with Wine's own processes up: the
    // second of two starts, each just after a change of second and ended
    // as its stream opens, long before a tone is due.
    std::int64_t takes = 0;
    for (int i = 0; i < 2; ++i) {
        sleep_until_into_second(10 * kMsNs, 10 * kMsNs);
        const std::int64_t started = monotonic_ns();
        ChildProcess child(ticker_exe(server_.get()));
        const std::int64_t opened = stream_opened_at(*server_, seconds(30));
        ASSERT_GE(opened, 0) << "no stream from ticker.exe";
        takes = opened - started;
        child.kill_and_wait();
    }
    sleep_until_into_second(950 * kMsNs - takes);
    ChildProcess child(ticker_exe(server_.get()));
    const WineFeedAtEnginePriority feed(child.pid());
    const std::int64_t opened = stream_opened_at(*server_, seconds(30));
    std::vector<int> values;
    std::vector<std::int64_t> changes;
    for (int i = 0; i < 3; ++i) {
        const auto line = child.read_line(i == 0 ? seconds(30) : milliseconds(2500));
        ASSERT_TRUE(line.has_value()) << "line " << i;
        changes.push_back(last_change_of_second_ns());
        values.push_back(std::stoi(*line));
    }
    std::this_thread::sleep_for(milliseconds(400));
    child.kill_and_wait();
    capture.stop();
    EXPECT_EQ(child.take_stderr(), "");
    const auto w = capture.wav();
    // Whole and in order; not a second apart, as the first may come up to
    // a fill later than its line and the next at theirs.
    EXPECT_TRUE(tones_follow_values(w, values));
    const auto heard = tones_at_changes(changes, tones_in(w), capture.times());
    ASSERT_TRUE(heard[0].has_value()) << "no tone for the first line (" << values[0] << ")";
    const double onset_ms = static_cast<double>(heard[0]->onset) / 1e6;
    std::printf("stream opened %.1f ms before the first line's change (%.1f ms after start); its tone %.1f ms after\n",
                static_cast<double>(changes[0] - opened) / 1e6, static_cast<double>(takes) / 1e6, onset_ms);
    EXPECT_GE(onset_ms, -50.0);
    EXPECT_LE(onset_ms, 50.0 + 50.0);
    // The tones after it are written ahead, each near its own second.
    for (std::size_t i = 1; i < heard.size(); ++i) {
        ASSERT_TRUE(heard[i].has_value()) << "no tone for line " << i << " (" << values[i] << ")";
        EXPECT_LE(std::abs(static_cast<double>(heard[i]->onset) / 1e6), 50.0) << "line " << i;
    }
}

// The server restarted under it: within two seconds its tones are back,
// whole, one per line.
TEST_F(UnderWine, TonesComeBackAfterTheServerRestarts) {
    ChildProcess child(ticker_exe(server_.get()));
    const WineFeedAtEnginePriority feed(child.pid());
    ASSERT_TRUE(child.read_line(seconds(30)).has_value()) << "no line from ticker.exe";
    read_following_lines(child, 2, milliseconds(2500), milliseconds(2500));
    server_->restart();
    std::this_thread::sleep_for(seconds(2));
    child.take_stdout();
    ASSERT_TRUE(child.read_line(milliseconds(2500)).has_value());
    std::this_thread::sleep_for(milliseconds(250));
    auto recorder = server_->record(dir_.file("after.wav"));
    // Lines written while the recorder started: their tones may come first.
    const std::size_t earlier = 1 + split_lines(child.take_stdout()).size();
    const auto values = read_following_lines(child, 3, milliseconds(2500), milliseconds(2500));
    std::this_thread::sleep_for(milliseconds(400));
    stop_recording(*recorder);
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
    ASSERT_EQ(values.size(), 3u);
    EXPECT_TRUE(
        tones_follow_values(dir_.file("after.wav"), values, ToneCheck().a_second_apart().earlier_up_to(earlier)));
}

}  // namespace
