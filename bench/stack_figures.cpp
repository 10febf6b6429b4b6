// Figures of ticker and its Beep on each sound stack, each a real server of
// its own with its sink recorded: tones heard against lines over a long run,
// the tones' lengths as recorded, the first tone over many starts, and how
// long Beep takes with a healthy server and with one that stalls.
// usage: stack_figures TICKER TONE_PROBE [SECONDS] [STARTS]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "announced_lines.h"
#include "captured_tones.h"
#include "child_process.h"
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
    std::printf("| stack | lines | tones heard | tone lengths at the sink, ms | check |\n|---|---|---|---|---|\n");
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
