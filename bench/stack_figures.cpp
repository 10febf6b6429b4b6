// Figures of ticker and its Beep on each sound stack, each a real server of
// its own with its sink recorded: tones heard against lines over a long run,
// the tones' lengths as recorded, the first tone over many starts, and how
// long Beep takes with a healthy server and with one that stalls.
// usage: stack_figures TICKER TONE_PROBE [SECONDS] [STARTS]  (STARTS 0: the onsets alone)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "announced_lines.h"
#include "captured_tones.h"
#include "child_process.h"
#include "full_load.h"
#include "sound_servers.h"
#include "temp_dir.h"
#include "tone_probe_line.h"
#include "wav_analysis.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What reached the sink: the tones, as stretches of sound.
std::vector<wav_analysis::Segment> heard(const std::string& wav) {
    wav_analysis::Wav w;
    return wav_analysis::read_wav(wav, &w) ? tones_in(w) : std::vector<wav_analysis::Segment>{};
}

Command with_env(std::vector<std::string> argv, const SoundServer& server) {
    Command cmd;
    cmd.argv = std::move(argv);
    cmd.extra_env = server.client_env();
    return cmd;
}

std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The sink's monitor recorded to a file whose growth is timed: a frame can
// have reached the sink no later than it reached the file, so the earliest of
// (time seen - frames before it) places the recording on this clock. What the
// recorder takes to deliver a frame (a graph cycle or more) is counted in:
// onsets read late by that much, never early.
class TimedCapture {
public:
    TimedCapture(const SoundServer& server, std::string wav)
        : wav_(std::move(wav)),
          recorder_(server.record(wav_, SoundServer::Timing::kTimed)),
          watcher_([this] { watch(); }) {}
    ~TimedCapture() {
        try {
            stop();
        } catch (const std::exception&) {
            // a recording not whole is reported by the stop() that a reading calls
        }
    }

    void stop() {
        if (watcher_.joinable()) {
            done_ = true;
            watcher_.join();
            stop_recording(*recorder_);
        }
    }
    // The time on this clock at which frame 0 reached the sink: from the
    // recorder's own times where it gives them (the capture's delay at each
    // read, PipeWire), else from the file's growth, at the latest.
    std::int64_t origin() const {
        std::FILE* f = std::fopen((wav_ + ".times").c_str(), "r");
        if (f == nullptr) {
            return origin_;
        }
        std::vector<std::int64_t> at;
        long long frames = 0;
        long long captured = 0;
        while (std::fscanf(f, "%lld %lld", &frames, &captured) == 2) {
            at.push_back(captured - frames * 1000000000 / 48000);
        }
        std::fclose(f);
        if (at.empty()) {
            return origin_;
        }
        std::sort(at.begin(), at.end());
        return at[at.size() / 2];
    }
    wav_analysis::Wav wav() const {
        wav_analysis::Wav w;
        wav_analysis::read_wav(wav_, &w);
        return w;
    }

private:
    void watch() {
        // Timed late under the load it measures, a look would place the
        // recording late: realtime where allowed, above the spinners.
        const sched_param realtime{20};
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime);
        std::int64_t seen = -1;
        while (!done_) {
            struct stat st {};
            const std::int64_t at = now_ns();
            if (::stat(wav_.c_str(), &st) == 0 && st.st_size != seen) {
                seen = st.st_size;
                const std::int64_t frames = std::max<std::int64_t>(0, (st.st_size - 44) / 2);
                origin_ = std::min(origin_, at - frames * 1000000000 / 48000);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    std::string wav_;
    std::unique_ptr<ChildProcess> recorder_;
    std::int64_t origin_ = INT64_MAX;
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// When each tone began at the sink after the change of second its line
// announces, and the tones' spacing against the lines': "lines, tones placed,
// onset min/median/p99/max, spread, spacing off the lines' at most, every
// tone whole". Each onset is also written to ONSETS_CSV when it is set.
void onsets(const NamedStack& row, const char* ticker, int run_seconds, bool loaded) {
    TempDir dir;
    SoundServer server(dir, row.stack);
    TimedCapture capture(server, dir.file("onsets.wav"));
    std::unique_ptr<FullLoad> load;
    if (loaded) {
        load = std::make_unique<FullLoad>();
    }
    ChildProcess child(with_env({ticker}, server));
    std::vector<int> values;
    std::vector<std::int64_t> line_at;
    for (int i = 0; i < run_seconds; ++i) {
        const auto line = child.read_line(seconds(3));
        if (!line) {
            break;
        }
        // The change of second the line announces, on the steady clock: read
        // beside the wall clock, within a millisecond of the line.
        const std::int64_t steady = now_ns();
        const std::int64_t wall = wall_ns();
        line_at.push_back(steady - wall % 1000000000);
        values.push_back(std::stoi(*line));
    }
    std::this_thread::sleep_for(milliseconds(400));
    child.kill_and_wait();
    load.reset();
    capture.stop();
    const wav_analysis::Wav w = capture.wav();
    const auto tones = tones_in(w);
    std::vector<double> delay_ms;
    std::vector<double> spacing_off_ms;
    std::int64_t last_line = -1;
    std::int64_t last_tone = -1;
    std::size_t next = 0;
    for (const std::int64_t at : line_at) {
        // A tone written ahead may be heard a little before its change, never 50 ms.
        while (next < tones.size() &&
               capture.origin() + static_cast<std::int64_t>(tones[next].begin) * 1000000000 / 48000 < at - 50000000) {
            ++next;
        }
        if (next == tones.size()) {
            break;
        }
        const std::int64_t onset = capture.origin() + static_cast<std::int64_t>(tones[next].begin) * 1000000000 / 48000;
        if (onset - at > 300000000) {
            last_line = -1;  // no tone for this line
            continue;
        }
        delay_ms.push_back(static_cast<double>(onset - at) / 1e6);
        if (last_line >= 0) {
            spacing_off_ms.push_back(std::abs(static_cast<double>((onset - last_tone) - (at - last_line)) / 1e6));
        }
        last_line = at;
        last_tone = onset;
        ++next;
    }
    const auto check = tones_follow_values(w, values, ToneCheck().a_second_apart());
    const bool whole = check;
    if (!whole) {
        std::fprintf(stderr, "%s%s: %s\n", row.name, loaded ? " busy" : "", check.message());
    }
    if (delay_ms.empty()) {
        std::printf("| %s | %s | %zu | 0 | | | | | | | %s |\n", row.name, loaded ? "every core busy" : "idle",
                    values.size(), whole ? "every tone whole" : "NOT all whole");
        return;
    }
    std::fprintf(stderr, "%s%s onsets, ms:", row.name, loaded ? " busy" : "");
    for (const double d : delay_ms) {
        std::fprintf(stderr, " %.1f", d);
    }
    std::fprintf(stderr, "\n");
    const double lo = percentile(delay_ms, 0);
    const double hi = percentile(delay_ms, 1);
    std::printf("| %s | %s | %zu | %zu | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %s |\n", row.name,
                loaded ? "every core busy" : "idle", values.size(), delay_ms.size(), lo, percentile(delay_ms, 0.5),
                percentile(delay_ms, 0.99), hi, hi - lo, spacing_off_ms.empty() ? 0.0 : percentile(spacing_off_ms, 1),
                whole ? "every tone whole" : "NOT all whole");
}

// Lines and tones over a long run: "lines, tones heard, shortest-longest ms, verdict".
void long_run(const NamedStack& row, const char* ticker, int run_seconds) {
    TempDir dir;
    SoundServer server(dir, row.stack);
    const std::string wav = dir.file("run.wav");
    auto recorder = server.record(wav);
    ChildProcess child(with_env({ticker}, server));
    const std::vector<int> values = read_following_lines(child, run_seconds, seconds(3), milliseconds(2500));
    std::this_thread::sleep_for(milliseconds(400));
    child.kill_and_wait();
    stop_recording(*recorder);
    const auto tones = heard(wav);
    double shortest = 1e9;
    double longest = 0;
    for (const auto& t : tones) {
        const double ms = static_cast<double>(t.end - t.begin) / 48.0;
        shortest = std::min(shortest, ms);
        longest = std::max(longest, ms);
    }
    const bool whole = tones_follow_values(wav, values, ToneCheck().a_second_apart());
    std::printf("| %s | %zu | %zu | %.1f-%.1f | %s |\n", row.name, values.size(), tones.size(), shortest, longest,
                whole ? "every tone whole, 1 s apart" : "NOT all whole");
}

// The first tone of each of many starts: "starts, first tone heard, starts within 100 ms of a change".
void first_tones(const NamedStack& row, const char* ticker, int starts) {
    TempDir dir;
    SoundServer server(dir, row.stack);
    int heard_first = 0;
    int close_to_change = 0;
    for (int i = 0; i < starts; ++i) {
        const std::string wav = dir.file("start" + std::to_string(i) + ".wav");
        auto recorder = server.record(wav);
        const auto started = std::chrono::steady_clock::now();
        ChildProcess child(with_env({ticker}, server));
        const auto first = child.read_line(seconds(3));
        const auto first_after = std::chrono::steady_clock::now() - started;
        child.read_line(milliseconds(1500));
        std::this_thread::sleep_for(milliseconds(300));
        child.kill_and_wait();
        stop_recording(*recorder);
        const auto tones = heard(wav);
        // The first tone is heard when two are, the first about a second before the second.
        heard_first += tones.size() == 2 ? 1 : 0;
        close_to_change += first && first_after < milliseconds(100) ? 1 : 0;
    }
    std::printf("| %s | %d | %d | %d |\n", row.name, starts, heard_first, close_to_change);
}

// Beep's time for 20 tones 900 ms apart, with the server stalled for 2.5 s after the third when asked.
void beep_times(const NamedStack& row, const char* probe, bool stall) {
    TempDir dir;
    SoundServer server(dir, row.stack);
    auto recorder = server.record(dir.file("beeps.wav"));
    ChildProcess child(with_env({probe, "20", "200", "100", "900"}, server));
    std::vector<long long> took;
    int played = 0;
    for (int i = 0; i < 20; ++i) {
        if (stall && i == 3) {
            server.stall();
        }
        if (stall && i == 6) {
            server.resume();
        }
        const ProbeLine p = parse_probe_line(child.read_line(seconds(5)));
        if (p.took_us < 0) {
            break;
        }
        took.push_back(p.took_us);
        played += p.played == 1 ? 1 : 0;
    }
    if (stall) {
        server.resume();
    }
    child.kill_and_wait();
    stop_recording(*recorder);
    std::sort(took.begin(), took.end());
    if (took.empty()) {
        std::printf("| %s | %s | no lines |\n", row.name, stall ? "stalled 2.5 s" : "healthy");
        return;
    }
    std::printf("| %s | %s | %zu | %d | %.1f | %.1f | %.1f |\n", row.name, stall ? "stalled 2.5 s" : "healthy",
                took.size(), played, took.front() / 1000.0, took[took.size() / 2] / 1000.0, took.back() / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TICKER TONE_PROBE [SECONDS] [STARTS]\n", argv[0]);
        return 2;
    }
    const char* ticker = argv[1];
    const char* probe = argv[2];
    const int run_seconds = argc > 3 ? std::atoi(argv[3]) : 26;
    const int starts = argc > 4 ? std::atoi(argv[4]) : 10;
    std::printf(
        "| stack | machine | lines | tones placed | onset min ms | median | p99 | max | spread | spacing off the "
        "lines' at most, ms | check |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& row : kAllStacks) {
        onsets(row, ticker, run_seconds, false);
        onsets(row, ticker, run_seconds, true);
    }
    if (starts == 0) {
        return 0;  // the onsets alone
    }
    std::printf("\n| stack | lines | tones heard | tone lengths at the sink, ms | check |\n|---|---|---|---|---|\n");
    for (const auto& row : kAllStacks) {
        long_run(row, ticker, run_seconds);
    }
    std::printf("\n| stack | starts | first tone heard | first line < 100 ms after start |\n|---|---|---|---|\n");
    for (const auto& row : kAllStacks) {
        first_tones(row, ticker, starts);
    }
    std::printf(
        "\n| stack | server | Beep calls | played | min ms | median ms | max ms |\n|---|---|---|---|---|---|---|\n");
    for (const auto& row : kAllStacks) {
        beep_times(row, probe, false);
        beep_times(row, probe, true);
    }
    return 0;
}
