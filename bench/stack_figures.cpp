// Figures of ticker and its Beep on each sound stack, each a real server of
// its own with its sink recorded: each tone's onset against its change of
// second, when Beep returns after its tone's end, tones heard against lines over a long run,
// the tones' lengths as recorded, the first tone over many starts and of
// starts just before a change, and how
// long Beep takes with a healthy server and with one that stalls.
// usage: stack_figures TICKER TONE_PROBE TICK_PROBE [SECONDS] [STARTS] [ONSETS]
//   SECONDS: lines per row (60); 0: the starts just before a change alone.
//   STARTS 0: the onsets and Beep's returns alone.
//   ONSETS: where the onsets go, as ONSETS.csv and a picture, ONSETS.svg.
//   STACK: that stack alone ("PulseAudio", "PipeWire", "PipeWireAlsa",
//   "PipeWirePulse", or ALSA's pulse plugin, "PulseAudioAlsa"), or on
//   PipeWire 1.4 ("PipeWire1_4", "PipeWirePulse1_4", "PipeWireAlsa1_4").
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
#include "onset_picture.h"
#include "sound_servers.h"
#include "temp_dir.h"
#include "timed_capture.h"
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

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The onsets' figures of a row: "tones placed, onset min/median/p99/max, spread".
std::string onset_cells(const std::vector<double>& ms) {
    if (ms.empty()) {
        return "0 | | | | | |";
    }
    const double lo = percentile(ms, 0);
    const double hi = percentile(ms, 1);
    char cells[160];
    std::snprintf(cells, sizeof cells, "%zu | %.1f | %.1f | %.1f | %.1f | %.1f |", ms.size(), lo, percentile(ms, 0.5),
                  percentile(ms, 0.99), hi, hi - lo);
    return cells;
}

// When each tone began at the sink after the change of second its line
// announces, over the run, and from the tenth tone on, when a stream's first
// seconds are past (libpulse's smoother settles in about ten): "lines, [all
// tones | from the tenth] placed, onset min/median/p99/max, spread, every tone
// whole". Each onset also goes to csv, "stack,machine,line,second,onset_ms",
// and to the picture's series.
// Behind a sink that lags (`lag_s`, PipeWire's own stream into a loopback),
// the onsets at the sink it plays into.
void onsets(const NamedStack& row, const char* ticker, int run_seconds, bool loaded, std::FILE* csv,
            std::vector<OnsetSeries>& picture, double lag_s = 0) {
    TempDir dir;
    SoundServer server(dir, row.stack, SoundServer::Start::kNow, SinkFormat::kMono16, row.release);
    if (lag_s > 0) {
        server.add_lagging_sink(lag_s);
    }
    TimedCapture capture(server, dir.file("onsets.wav"));
    std::unique_ptr<FullLoad> load;
    if (loaded) {
        load = std::make_unique<FullLoad>();
    }
    ChildProcess child(with_env({ticker}, server));
    std::vector<int> values;
    std::vector<std::int64_t> changes;
    for (int i = 0; i < run_seconds; ++i) {
        const auto line = child.read_line(seconds(3));
        if (!line) {
            break;
        }
        changes.push_back(last_change_of_second_ns());
        values.push_back(std::stoi(*line));
    }
    std::this_thread::sleep_for(milliseconds(400));
    child.kill_and_wait();
    load.reset();
    capture.stop();
    const wav_analysis::Wav w = capture.wav();
    const auto heard = tones_at_changes(changes, tones_in(w), capture.times());
    const char* machine = loaded ? "every core busy" : "idle";
    std::vector<double> all_ms;
    std::vector<double> settled_ms;
    OnsetSeries series{std::string(row.name) + ", " + machine, {}};
    for (std::size_t i = 0; i < heard.size(); ++i) {
        if (!heard[i]) {
            continue;
        }
        const double ms = static_cast<double>(heard[i]->onset) / 1e6;
        all_ms.push_back(ms);
        series.ms.emplace_back(static_cast<int>(i + 1), ms);
        if (i >= 9) {
            settled_ms.push_back(ms);
        }
        if (csv != nullptr) {
            std::fprintf(csv, "%s,%s,%zu,%d,%.3f\n", row.name, machine, i + 1, values[i], ms);
        }
    }
    picture.push_back(std::move(series));
    const auto check = tones_follow_values(w, values, ToneCheck().a_second_apart());
    if (!check) {
        std::fprintf(stderr, "%s %s: %s\n", row.name, machine, check.message());
    }
    const char* whole = check ? "every tone whole" : "NOT all whole";
    std::printf("| %s | %s | %zu | all | %s %s |\n", row.name, machine, values.size(), onset_cells(all_ms).c_str(),
                whole);
    std::printf("| %s | %s | %zu | 10th on | %s %s |\n", row.name, machine, values.size(),
                onset_cells(settled_ms).c_str(), whole);
    std::fflush(stdout);
}

// Beep called as the tick loop calls it, each tone written ahead: when it
// returned after its tone's end at the sink, "Beep calls, played, min/median/max ms".
void beep_returns(const NamedStack& row, const char* tick_probe, int count) {
    TempDir dir;
    SoundServer server(dir, row.stack, SoundServer::Start::kNow, SinkFormat::kMono16, row.release);
    TimedCapture capture(server, dir.file("returns.wav"));
    ChildProcess child(with_env({tick_probe, std::to_string(count)}, server));
    std::vector<std::int64_t> changes;
    std::vector<std::int64_t> returned;
    int played = 0;
    for (int i = 0; i < count; ++i) {
        const auto line = child.read_line(seconds(3));
        if (!line) {
            break;
        }
        changes.push_back(last_change_of_second_ns());
        int second = 0;
        int ok = 0;
        long long at = 0;
        std::sscanf(line->c_str(), "%d %d %lld", &second, &ok, &at);
        played += ok;
        returned.push_back(at);
    }
    std::this_thread::sleep_for(milliseconds(200));
    child.kill_and_wait();
    capture.stop();
    const auto heard = tones_at_changes(changes, tones_in(capture.wav()), capture.times());
    std::vector<double> after_ms;
    for (std::size_t i = 1; i < heard.size(); ++i) {  // the first may not be written ahead
        if (heard[i]) {
            after_ms.push_back(static_cast<double>(returned[i] - (changes[i] + heard[i]->end)) / 1e6);
        }
    }
    if (after_ms.empty()) {
        std::printf("| %s | %zu | %d | | | |\n", row.name, returned.size(), played);
        return;
    }
    std::printf("| %s | %zu | %d | %.1f | %.1f | %.1f |\n", row.name, returned.size(), played, percentile(after_ms, 0),
                percentile(after_ms, 0.5), percentile(after_ms, 1));
}

// Lines and tones over a long run: "lines, tones heard, shortest-longest ms, verdict".
void long_run(const NamedStack& row, const char* ticker, int run_seconds) {
    TempDir dir;
    SoundServer server(dir, row.stack, SoundServer::Start::kNow, SinkFormat::kMono16, row.release);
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
    SoundServer server(dir, row.stack, SoundServer::Start::kNow, SinkFormat::kMono16, row.release);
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

// The first line's tone of a start 30, 50 and 70 ms before a change of
// second, at the sink, ms after its change: "min / median / max" of `repeats`.
void starts_before_a_change(const NamedStack& row, const char* ticker, int repeats) {
    TempDir dir;
    SoundServer server(dir, row.stack, SoundServer::Start::kNow, SinkFormat::kMono16, row.release);
    std::printf("| %s |", row.name);
    for (const int before : {30, 50, 70}) {
        std::vector<double> onsets;
        int missing = 0;
        for (int i = 0; i < repeats; ++i) {
            // A file of its own for each: a recorder's times go beside it.
            TimedCapture capture(server, dir.file("near" + std::to_string(before) + "-" + std::to_string(i) + ".wav"));
            const std::int64_t phase = (1000 - before) * 1000000LL;
            sleep_until_into_second(phase, phase);
            ChildProcess child(with_env({ticker}, server));
            const auto line = child.read_line(seconds(3));
            const std::int64_t change = last_change_of_second_ns();
            // Two lines more: a recording long enough to be placed in time.
            child.read_line(seconds(3));
            child.read_line(seconds(3));
            std::this_thread::sleep_for(milliseconds(400));
            child.kill_and_wait();
            capture.stop();
            const auto heard = tones_at_changes({change}, tones_in(capture.wav()), capture.times());
            if (line && !heard.empty() && heard[0]) {
                onsets.push_back(static_cast<double>(heard[0]->onset) / 1e6);
            } else {
                ++missing;
            }
        }
        if (onsets.empty()) {
            std::printf(" none heard |");
            continue;
        }
        std::sort(onsets.begin(), onsets.end());
        std::printf(" %.1f / %.1f / %.1f%s |", onsets.front(), percentile(onsets, 0.5), onsets.back(),
                    missing > 0 ? (", " + std::to_string(missing) + " missing").c_str() : "");
    }
    std::printf("\n");
}

// Beep's time for 20 tones 900 ms apart, with the server stalled for 2.5 s after the third when asked.
void beep_times(const NamedStack& row, const char* probe, bool stall) {
    TempDir dir;
    SoundServer server(dir, row.stack, SoundServer::Start::kNow, SinkFormat::kMono16, row.release);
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

// The picture of onsets already measured: "stack,machine,line,second,onset_ms"
// rows, a series for each stack and machine, in the order they first come.
int draw_from_csv(const char* csv_path, const char* svg_path) {
    std::FILE* f = std::fopen(csv_path, "r");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot read %s\n", csv_path);
        return 1;
    }
    std::vector<OnsetSeries> series;
    char row[512];
    std::fgets(row, sizeof row, f);  // the header
    while (std::fgets(row, sizeof row, f) != nullptr) {
        std::string fields[5];
        std::size_t n = 0;
        for (const char* c = row; *c != '\0' && *c != '\n' && n < 5; ++c) {
            if (*c == ',') {
                ++n;
            } else {
                fields[n] += *c;
            }
        }
        if (n != 4) {
            continue;
        }
        const std::string name = fields[0] + ", " + fields[1];
        if (series.empty() || series.back().name != name) {
            series.push_back(OnsetSeries{name, {}});
        }
        series.back().ms.emplace_back(std::atoi(fields[2].c_str()), std::atof(fields[4].c_str()));
    }
    std::fclose(f);
    if (!draw_onsets(series, svg_path)) {
        std::fprintf(stderr, "cannot write %s\n", svg_path);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--draw") == 0) {
        return draw_from_csv(argv[2], argv[3]);
    }
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s TICKER TONE_PROBE TICK_PROBE [SECONDS] [STARTS] [ONSETS] [STACK | PipeWireLag]\n"
                     "       %s --draw ONSETS.csv ONSETS.svg\n",
                     argv[0], argv[0]);
        return 2;
    }
    const char* ticker = argv[1];
    const char* probe = argv[2];
    const char* tick_probe = argv[3];
    const int run_seconds = argc > 4 ? std::atoi(argv[4]) : 60;
    const int starts = argc > 5 ? std::atoi(argv[5]) : 10;
    const std::string out = argc > 6 ? argv[6] : "";
    std::FILE* csv = out.empty() ? nullptr : std::fopen((out + ".csv").c_str(), "w");
    std::vector<OnsetSeries> picture;
    std::vector<NamedStack> stacks;
    for (const auto& row : kAllStacks) {
        if (argc <= 7 || std::strcmp(argv[7], row.name) == 0) {
            stacks.push_back(row);
        }
    }
    // ALSA's pulse plugin, only when asked for: the way where libpulse is
    // missing; and PipeWire 1.4's.
    if (argc > 7 && std::strcmp(argv[7], kPulsePlugin.name) == 0) {
        stacks.push_back(kPulsePlugin);
    }
    for (const auto& row : kPipeWire1_4Stacks) {
        if (argc > 7 && std::strcmp(argv[7], row.name) == 0) {
            stacks.push_back(row);
        }
    }
    if (run_seconds == 0) {
        std::printf(
            "| stack | first tone, started 30 ms before a change: min / median / max ms after it | 50 ms | "
            "70 ms |\n|---|---|---|---|\n");
        for (const auto& row : stacks) {
            starts_before_a_change(row, ticker, starts);
        }
        return 0;
    }
    if (csv != nullptr) {
        std::fprintf(csv, "stack,machine,line,second,onset_ms\n");
    }
    std::printf(
        "| stack | machine | lines | tones | placed | onset min ms | median | p99 | max | spread | check "
        "|\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& row : stacks) {
        onsets(row, ticker, run_seconds, false, csv, picture);
        onsets(row, ticker, run_seconds, true, csv, picture);
    }
    // Behind a loopback that delays 200 ms, as Bluetooth headphones lag.
    if (argc > 7 && std::strcmp(argv[7], "PipeWireLag") == 0) {
        const NamedStack lagging{"PipeWire, 200 ms loopback", Stack::kPipeWire};
        onsets(lagging, ticker, run_seconds, false, nullptr, picture, 0.2);
        return 0;
    }
    if (csv != nullptr) {
        std::fclose(csv);
    }
    if (!out.empty() && !draw_onsets(picture, out + ".svg")) {
        std::fprintf(stderr, "cannot write %s.svg\n", out.c_str());
    }
    std::printf(
        "\n| stack | Beep calls, each tone written ahead | played | returned after the tone's end at the sink, min ms "
        "| median | max |\n|---|---|---|---|---|---|\n");
    for (const auto& row : stacks) {
        beep_returns(row, tick_probe, 20);
    }
    if (starts == 0) {
        return 0;  // the onsets and returns alone
    }
    std::printf("\n| stack | lines | tones heard | tone lengths at the sink, ms | check |\n|---|---|---|---|---|\n");
    for (const auto& row : stacks) {
        long_run(row, ticker, run_seconds);
    }
    std::printf(
        "\n| stack | first tone, started 30 ms before a change: min / median / max ms after it | 50 ms | 70 ms "
        "|\n|---|---|---|---|\n");
    for (const auto& row : stacks) {
        starts_before_a_change(row, ticker, starts);
    }
    std::printf("\n| stack | starts | first tone heard | first line < 100 ms after start |\n|---|---|---|---|\n");
    for (const auto& row : stacks) {
        first_tones(row, ticker, starts);
    }
    std::printf(
        "\n| stack | server | Beep calls | played | min ms | median ms | max ms |\n|---|---|---|---|---|---|---|\n");
    for (const auto& row : stacks) {
        beep_times(row, probe, false);
        beep_times(row, probe, true);
    }
    return 0;
}
