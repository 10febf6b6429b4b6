// ticker through the sound stacks that desktops run, each a real server of
// the test's own: what reaches the sink, recorded at the sink, against
// the lines the program wrote; and Beep through a real PulseAudio that
// stalls, dies and comes back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alsa_configs.h"
#include "announced_lines.h"
#include "captured_tones.h"
#include "case_name.h"
#include "child_process.h"
#include "programs.h"
#include "server_test.h"
#include "sound_servers.h"
#include "temp_dir.h"
#include "timed_capture.h"
#include "tone_for_second.h"
#include "tone_probe_line.h"
#include "wav_analysis.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kMsNs = 1000000;

// The stream each stack's ticker plays through, by the name its server knows
// it by: PipeWire's own wherever its socket is in reach, else a pulse
// server's own wherever its socket is, else ALSA's default. PipeWire 1.4's
// ALSA plugin names its stream after the program.
std::string own_stream(Stack stack, PipeWireRelease release = PipeWireRelease::kDebian12) {
    switch (stack) {
        case Stack::kPipeWire:
        case Stack::kPulseAudio:
        case Stack::kPipeWirePulse:
            return "ticker";
        case Stack::kPipeWireAlsa:
            return release == PipeWireRelease::k1_4 ? "alsa_playback.ticker" : "ALSA Playback";
        case Stack::kPulseAudioAlsa:
            break;
    }
    return "ALSA plug-in [ticker]";
}

// The names of the streams playing into the server once one plays: none within 5 s, none.
std::vector<std::string> streams_once_playing(const SoundServer& server) {
    const auto until = std::chrono::steady_clock::now() + seconds(5);
    for (;;) {
        auto names = server.playing_streams();
        if (!names.empty() || std::chrono::steady_clock::now() > until) {
            return names;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
}

class OnStack : public StackTest {
protected:
    // The next `count` lines, and the recording of their tones. The recorder
    // may take long to start (PulseAudio's, up to a second after a stall):
    // lines written meanwhile are left out, and their tones, heard before the
    // first line's (whole, cut by the recording's start, or not at all), with
    // them. `earlier` says how many such lines there were.
    std::vector<int> recorded_lines(ChildProcess& child, int count, const std::string& wav, std::size_t& earlier) {
        EXPECT_TRUE(child.read_line(milliseconds(2500)).has_value());
        std::this_thread::sleep_for(milliseconds(250));
        auto recorder = server_->record(wav);
        earlier = 1 + split_lines(child.take_stdout()).size();
        const auto values = read_following_lines(child, count, milliseconds(2500), milliseconds(2500));
        std::this_thread::sleep_for(milliseconds(400));  // the last line's tone plays out
        stop_recording(*recorder);
        return values;
    }
    // Two seconds after a disruption of the server: the next three lines, each with its tone.
    void expect_tones_back(ChildProcess& child) {
        std::this_thread::sleep_for(seconds(2));
        child.take_stdout();
        std::size_t earlier = 0;
        const auto after = recorded_lines(child, 3, dir_.file("after.wav"), earlier);
        // Back the stack's own way: PipeWire's own stream does not give way to ALSA for a stall.
        EXPECT_EQ(server_->playing_streams(),
                  std::vector<std::string>{own_stream(GetParam().stack, GetParam().release)});
        child.kill_and_wait();
        EXPECT_EQ(child.take_stderr(), "");
        ASSERT_EQ(after.size(), 3u);
        EXPECT_TRUE(
            tones_follow_values(dir_.file("after.wav"), after, ToneCheck().a_second_apart().earlier_up_to(earlier)));
    }
};

// From the very first, one whole tone per line, a second apart, none cut.
TEST_P(OnStack, EveryToneIsHeardWholeTheFirstIncluded) {
    const std::string wav = dir_.file("tones.wav");
    auto recorder = server_->record(wav);
    // Started just after a change of second, so that its first line comes
    // a second later: the stream it opens as it starts has that long to be
    // ready, however slow the build (the sanitizers of the debug one). A
    // first line a few ms after the start has its tone dropped, rightly.
    sleep_until_into_second(20 * kMsNs, 20 * kMsNs);
    ChildProcess child(ticker());
    std::vector<int> values = read_following_lines(child, 7, seconds(3), milliseconds(2500));
    std::this_thread::sleep_for(milliseconds(400));
    child.kill_and_wait();
    stop_recording(*recorder);
    EXPECT_EQ(child.take_stderr(), "");
    ASSERT_EQ(values.size(), 7u);
    EXPECT_TRUE(tones_follow_values(wav, values, ToneCheck().a_second_apart()));
}

// How far from its change of second a tone may be heard, at the most, on
// each stack; the benchmark gives the figures (within 2 ms on ticker's own
// streams, idle or every core busy). Through an ALSA plugin, whose delay is
// its server's smoothed figure, 15.
std::int64_t onset_bound_ms(Stack stack) {
    return stack == Stack::kPipeWireAlsa || stack == Stack::kPulseAudioAlsa ? 15 : 10;
}

// The next `count` lines, each with the change of second it announces, on
// the monotonic clock.
void read_announced(ChildProcess& child, int count, std::vector<int>& values, std::vector<std::int64_t>& changes) {
    for (int i = 0; i < count; ++i) {
        const auto line = child.read_line(seconds(3));
        ASSERT_TRUE(line.has_value()) << "line " << values.size();
        changes.push_back(last_change_of_second_ns());
        values.push_back(std::stoi(*line));
    }
}

// The servers' own streams take back what they hold; their ALSA plugins do not.
bool takes_back(Stack stack) {
    return stack == Stack::kPipeWire || stack == Stack::kPulseAudio || stack == Stack::kPipeWirePulse;
}

// How late the first line's tone may be heard, on a stream started 50 ms
// before its change. A stream that can take back what it holds, once placed
// (the three servers' own), has it written ahead at its second, or at worst
// at the earliest frame it can still change, within 25 ms of it. An ALSA
// plugin takes nothing back: the tone goes in behind what the stream holds,
// its fill and its server's latency.
std::int64_t first_onset_bound_ms(Stack stack) { return takes_back(stack) ? 25 : 100; }

// How late a tone may be heard that goes in at its line, after a step of
// the clock: at the earliest frame the stream can change by the time the
// write gets there. pipewire-pulse's is the first of the next cycle due
// more than 4 ms on: within its quantum (1024 frames at 48 kHz, 21.3 ms) and
// those 4 ms, with a ms for the wake-up.
std::int64_t late_onset_bound_ms(Stack stack) {
    if (!takes_back(stack)) {
        return 100;
    }
    return stack == Stack::kPipeWirePulse ? 27 : 25;
}

// Started 50 ms before a change of second, the stream opened as ticker
// starts: the first line's tone is heard after its line and within its
// bound; every one after at its second.
TEST_P(OnStack, StartedJustBeforeAChangeItsFirstToneIsNearItsLine) {
    TimedCapture capture(*server_, dir_.file("timed.wav"));
    sleep_until_into_second(950 * kMsNs, 950 * kMsNs);
    ChildProcess child(ticker());
    std::vector<int> values;
    std::vector<std::int64_t> changes;
    ASSERT_NO_FATAL_FAILURE(read_announced(child, 3, values, changes));
    std::this_thread::sleep_for(milliseconds(400));
    child.kill_and_wait();
    capture.stop();
    EXPECT_EQ(child.take_stderr(), "");
    const auto heard = tones_at_changes(changes, tones_in(capture.wav()), capture.times());
    ASSERT_EQ(heard.size(), 3u);
    for (std::size_t i = 0; i < heard.size(); ++i) {
        ASSERT_TRUE(heard[i].has_value()) << "no tone for line " << i << " (" << values[i] << ")";
        const std::int64_t bound = i == 0 ? first_onset_bound_ms(GetParam().stack) : onset_bound_ms(GetParam().stack);
        EXPECT_GE(heard[i]->onset, -bound * 1000000) << "line " << i << ": heard before its second";
        EXPECT_LE(heard[i]->onset, bound * 1000000)
            << "line " << i << " (" << values[i] << "): heard " << heard[i]->onset / 1e6 << " ms after its second";
        std::printf("line %zu (%d): heard %.1f ms after its second\n", i, values[i],
                    static_cast<double>(heard[i]->onset) / 1e6);
    }
}

// The wall clock, ticker's alone, stepped back 60 ms 50 ms before a change
// of second, with that change's tone written ahead, and later on 640 ms in
// the middle of a second. Every tone is heard after its line, one to a line:
// the one written ahead is taken back and heard at its change as the clock
// now has it; the line that the step on brings at once has its tone within
// 25 ms. Through an ALSA plugin, which takes nothing back, the step back
// costs at most its one tone, and the tone after the step on is late by the
// stream's fill.
TEST_P(OnStack, AStepOfTheClockMovesTheNextToneWithItsLine) {
    SteppedWallClock clock(dir_.file("wall_offset"));
    TimedCapture capture(*server_, dir_.file("timed.wav"));
    Command cmd = ticker();
    clock.run(cmd);
    ChildProcess child(cmd);
    std::vector<int> values;
    std::vector<std::int64_t> lines;  // when each was read, on the monotonic clock
    const auto read_line = [&] {
        const auto line = child.read_line(seconds(3));
        ASSERT_TRUE(line.has_value()) << "line " << lines.size();
        lines.push_back(monotonic_ns());
        values.push_back(std::stoi(*line));
    };
    for (int i = 0; i < 3; ++i) {
        read_line();
    }
    // 50 ms before the next change, as ticker's clock has it: back 60 ms.
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(lines.back() + 950 * 1000000LL)));
    clock.set_offset_ns(-60 * 1000000LL);
    const std::size_t stepped_back = lines.size();
    for (int i = 0; i < 2; ++i) {
        read_line();
    }
    // Half way through a second: on 640 ms, and a line at once.
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(lines.back() + 500 * 1000000LL)));
    clock.set_offset_ns(640 * 1000000LL);
    const std::size_t stepped_on = lines.size();
    for (int i = 0; i < 3; ++i) {
        read_line();
    }
    std::this_thread::sleep_for(milliseconds(400));
    child.kill_and_wait();
    capture.stop();
    EXPECT_EQ(child.take_stderr(), "");
    const auto tones = tones_in(capture.wav());
    const auto heard = tones_at_changes(lines, tones, capture.times());
    const bool rewinds = takes_back(GetParam().stack);
    const auto in_run = std::count_if(tones.begin(), tones.end(), [&](const wav_analysis::Segment& t) {
        const std::int64_t at = capture.times().at(t.begin);
        return at > lines.front() - 50000000 && at < lines.back() + 300000000;
    });
    EXPECT_EQ(in_run, static_cast<std::ptrdiff_t>(lines.size())) << "one tone to a line";
    for (std::size_t i = 1; i < heard.size(); ++i) {
        const bool after_step = i == stepped_back || i == stepped_on;
        if (!rewinds && i == stepped_back) {
            continue;  // the one tone the step back may cost
        }
        ASSERT_TRUE(heard[i].has_value()) << "no tone for line " << i << " (" << values[i] << ")";
        const std::int64_t bound = after_step && (rewinds || i == stepped_on) ? late_onset_bound_ms(GetParam().stack)
                                                                              : onset_bound_ms(GetParam().stack);
        std::printf("line %zu (%d)%s: heard %.1f ms after it\n", i, values[i],
                    i == stepped_back ? ", after the step back"
                    : i == stepped_on ? ", after the step on"
                                      : "",
                    static_cast<double>(heard[i]->onset) / 1e6);
        EXPECT_GE(heard[i]->onset, -2000000) << "line " << i << ": heard before its line";
        EXPECT_LE(heard[i]->onset, bound * 1000000) << "line " << i << " (" << values[i] << ")";
    }
}

// Each second's tone, written ahead, is heard at its change of second, not
// after the line that announces it: from the second line on (the first may
// come before the stream is placed), its onset at the sink within a few ms
// of the change, as the sink's recording, placed on this machine's clock,
// shows.
TEST_P(OnStack, EachToneIsHeardAtItsSecond) {
    TimedCapture capture(*server_, dir_.file("timed.wav"));
    ChildProcess child(ticker());
    std::vector<int> values;
    std::vector<std::int64_t> changes;
    ASSERT_NO_FATAL_FAILURE(read_announced(child, 8, values, changes));
    std::this_thread::sleep_for(milliseconds(400));  // the last line's tone plays out
    child.kill_and_wait();
    capture.stop();
    EXPECT_EQ(child.take_stderr(), "");
    const auto w = capture.wav();
    const auto heard = tones_at_changes(changes, tones_in(w), capture.times());
    const std::int64_t bound = onset_bound_ms(GetParam().stack);
    for (std::size_t i = 1; i < heard.size(); ++i) {
        ASSERT_TRUE(heard[i].has_value()) << "no tone for line " << i << " (" << values[i] << ")";
        EXPECT_LE(std::llabs(heard[i]->onset), bound * 1000000)
            << "line " << i << " (" << values[i] << "): heard " << heard[i]->onset / 1e6 << " ms after its second";
        std::printf("line %zu (%d): heard %.1f ms after its second\n", i, values[i],
                    static_cast<double>(heard[i]->onset) / 1e6);
    }
}

// Beep, called as the tick loop calls it, returns once its tone has been
// heard out at the sink: neither before its end nor long after it.
TEST_P(OnStack, BeepReturnsAsItsToneEndsAtTheSink) {
    TimedCapture capture(*server_, dir_.file("timed.wav"));
    ChildProcess child(tick_probe(7));
    std::vector<std::int64_t> changes;
    std::vector<std::int64_t> returned;
    for (int i = 0; i < 7; ++i) {
        const auto line = child.read_line(seconds(3));
        ASSERT_TRUE(line.has_value()) << "line " << i;
        // Read about 100 ms after the change it follows: still in its second.
        changes.push_back(last_change_of_second_ns());
        std::istringstream fields(*line);
        int second = 0;
        int played = 0;
        long long at = 0;
        fields >> second >> played >> at;
        EXPECT_TRUE(played == 1 || i == 0) << "tone " << i << " not played";
        returned.push_back(at);
    }
    std::this_thread::sleep_for(milliseconds(200));
    child.kill_and_wait();
    capture.stop();
    EXPECT_EQ(child.take_stderr(), "");
    const auto heard = tones_at_changes(changes, tones_in(capture.wav()), capture.times());
    // Beep knows its tone's end as well as the stream places its onset:
    // within a few ms.
    const std::int64_t bound = onset_bound_ms(GetParam().stack);
    const std::int64_t early = 5;
    const std::int64_t late = bound + 5;
    for (std::size_t i = 1; i < heard.size(); ++i) {
        ASSERT_TRUE(heard[i].has_value()) << "no tone for Beep " << i;
        const std::int64_t after_end = returned[i] - (changes[i] + heard[i]->end);
        EXPECT_GE(after_end, -early * 1000000)
            << "Beep " << i << " returned " << -after_end / 1e6 << " ms before its tone ended";
        EXPECT_LE(after_end, late * 1000000) << "Beep " << i << " returned " << after_end / 1e6 << " ms after its end";
    }
}

// A server that stops answering costs no line; once it answers again, so do the tones.
TEST_P(OnStack, EverySecondIsAnnouncedThroughAStallAndTonesComeBack) {
    ChildProcess child(ticker());
    std::vector<int> values = read_following_lines(child, 2, seconds(3), milliseconds(2500));
    server_->stall();
    const auto during = read_following_lines(child, 3, milliseconds(2500), milliseconds(2500));
    server_->resume();
    ASSERT_EQ(during.size(), 3u);
    EXPECT_EQ(during.front(), (values.back() + 1) % 60) << "a second was lost as the server stalled";
    expect_tones_back(child);
}

TEST_P(OnStack, TonesComeBackWithinTwoSecondsOfARestart) {
    ChildProcess child(ticker());
    read_following_lines(child, 2, seconds(3), milliseconds(2500));
    server_->restart();
    expect_tones_back(child);
}

// Beep on a healthy server: never early, never more than 100 ms late, and
// every tone played but the first, which the probe asks for as the process
// starts, before any stream can be open (ticker's first comes a second change
// later). What it reports played is what reaches the sink. The sink is
// recorded throughout, as a sink that is really heard is played: PulseAudio's
// null sink, with nothing reading its monitor, holds a new stream for a second
// or two (aplay waits there too).
TEST_P(OnStack, BeepLastsItsDurationAndReportsEveryTonePlayed) {
    const std::string wav = dir_.file("tones.wav");
    auto recorder = server_->record(wav);
    ChildProcess child(probe(8, 900));
    std::vector<long long> took;
    int played = 0;
    bool first_played = false;
    for (int i = 0; i < 8; ++i) {
        const ProbeLine t = parse_probe_line(child.read_line(seconds(5)));
        ASSERT_GE(t.took_us, 0) << "no line from the probe";
        EXPECT_TRUE(t.played == 1 || i == 0) << "tone " << i << " not played";
        EXPECT_GE(t.took_us, 100000);
        EXPECT_LT(t.took_us, 200000);
        took.push_back(t.took_us);
        played += t.played == 1 ? 1 : 0;
        first_played = first_played || (i == 0 && t.played == 1);
    }
    std::this_thread::sleep_for(milliseconds(200));
    stop_recording(*recorder);
    // The first, if not reported played, may still have been heard: it was
    // taken as the stream opened and played out past Beep's last wait.
    if (first_played || !tones_follow_values(wav, std::vector<int>(played + 1, 1))) {
        EXPECT_TRUE(tones_follow_values(wav, std::vector<int>(played, 1)));
    }
    std::sort(took.begin(), took.end());
    RecordProperty("beep_median_us", std::to_string(took[took.size() / 2]));
    RecordProperty("beep_max_us", std::to_string(took.back()));
    EXPECT_EQ(child.take_stderr(), "");
}

// The server dies while a tone plays: that tone is not reported played.
TEST_P(OnStack, AToneCutByTheServerDyingIsNotReportedPlayed) {
    auto recorder = server_->record(dir_.file("tones.wav"));  // a sink that is heard, as above
    ChildProcess child(probe(5, 900));
    child.read_line(seconds(5));  // asked for as the process starts
    ASSERT_EQ(parse_probe_line(child.read_line(seconds(5))).played, 1);
    ASSERT_EQ(parse_probe_line(child.read_line(seconds(5))).played, 1);
    // The next tone is asked for 900 ms after that line, and goes in at the
    // earliest its stream can change: heard out some 100 to 180 ms later.
    std::this_thread::sleep_for(milliseconds(900 + 50));
    server_->kill();
    const ProbeLine cut = parse_probe_line(child.read_line(seconds(5)));
    EXPECT_GE(cut.took_us, 100000);
    EXPECT_LT(cut.took_us, 200000);
    EXPECT_NE(cut.played, 1) << "a tone cut short reported played";
    EXPECT_EQ(child.take_stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Stacks, OnStack, testing::ValuesIn(kAllStacks), ByName());
// The same through ALSA's pulse plugin, as where libpulse is missing: its
// tones and its stream (tests/CMakeLists.txt runs these two of its cases;
// the stalls through it are AlsaToneOnPulseAudio's).
INSTANTIATE_TEST_SUITE_P(Plugin, OnStack, testing::Values(kPulsePlugin), ByName());
// On PipeWire 1.4 and WirePlumber 0.5, each way to the server
// (tests/CMakeLists.txt runs the cases that prove it).
INSTANTIATE_TEST_SUITE_P(PipeWire1_4, OnStack, testing::ValuesIn(kPipeWire1_4Stacks), ByName());

class StreamOn : public StackTest {};

TEST_P(StreamOn, IsTheOneOfTheStacksOwnWay) {
    ChildProcess child(ticker());
    const auto names = streams_once_playing(*server_);
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
    EXPECT_EQ(names, std::vector<std::string>{own_stream(GetParam().stack, GetParam().release)});
}

INSTANTIATE_TEST_SUITE_P(Stacks, StreamOn, testing::ValuesIn(kAllStacks), ByName());
INSTANTIATE_TEST_SUITE_P(Plugin, StreamOn, testing::Values(kPulsePlugin), ByName());
INSTANTIATE_TEST_SUITE_P(PipeWire1_4, StreamOn, testing::ValuesIn(kPipeWire1_4Stacks), ByName());

// Moved to another sink while it plays, as a user moves it (another output
// chosen, headphones plugged in), between two tones: each tone is whole on
// one sink or the other, and those on the new sink are at their seconds,
// placed by its own timing from the next tone on.
class MovedOn : public StackTest {};

TEST_P(MovedOn, EachToneIsWholeOnOneSinkAndThoseOnTheNewOneAtTheirSeconds) {
    server_->add_other_sink();
    TimedCapture first(*server_, dir_.file("first.wav"));
    TimedCapture other(*server_, dir_.file("other.wav"), Sink::kOther);
    ChildProcess child(ticker());
    constexpr std::size_t kMovedAfter = 3;  // lines
    std::vector<int> values;
    std::vector<std::int64_t> changes;
    for (std::size_t i = 0; i < kMovedAfter + 4; ++i) {
        const auto line = child.read_line(seconds(3));
        ASSERT_TRUE(line.has_value()) << "line " << i;
        changes.push_back(last_change_of_second_ns());
        values.push_back(std::stoi(*line));
        if (i + 1 == kMovedAfter) {
            std::this_thread::sleep_for(milliseconds(400));  // its tone played out
            server_->move_stream_to_other_sink();
        }
    }
    std::this_thread::sleep_for(milliseconds(400));
    child.kill_and_wait();
    first.stop();
    other.stop();
    EXPECT_EQ(child.take_stderr(), "");
    const auto on_first = tones_at_changes(changes, tones_in(first.wav()), first.times());
    const auto on_other = tones_at_changes(changes, tones_in(other.wav()), other.times());
    const std::int64_t bound = onset_bound_ms(GetParam().stack) * 1000000;
    for (std::size_t i = 1; i < changes.size(); ++i) {
        const bool moved = i >= kMovedAfter;
        const auto& heard = moved ? on_other[i] : on_first[i];
        ASSERT_TRUE(heard.has_value()) << "no tone for line " << i << " on the " << (moved ? "new" : "first")
                                       << " sink";
        EXPECT_FALSE((moved ? on_first[i] : on_other[i]).has_value())
            << "line " << i << ": a tone on the " << (moved ? "first" : "new") << " sink too";
        const std::int64_t length = tone_for_second(values[i]).duration * 1000000;
        EXPECT_NEAR(static_cast<double>(heard->end - heard->onset), static_cast<double>(length), 1e6)
            << "line " << i << ": not whole";
        EXPECT_LE(std::llabs(heard->onset), bound)
            << "line " << i << ": heard " << heard->onset / 1e6 << " ms after its second";
        std::printf("line %zu, %s sink: heard %.1f ms after its second\n", i, moved ? "new" : "first",
                    static_cast<double>(heard->onset) / 1e6);
    }
}

// The pulse servers, where pactl moves a stream.
INSTANTIATE_TEST_SUITE_P(Stacks, MovedOn,
                         testing::Values(NamedStack{"PulseAudio", Stack::kPulseAudio},
                                         NamedStack{"PipeWirePulse", Stack::kPipeWirePulse}),
                         ByName());

#ifdef TICKER_WITHOUT_LIBPIPEWIRE_BINARY
// Where PipeWire's library is missing, a PipeWire server in reach is heard
// through ALSA's default, every tone whole, and not a word is written of it.
// PipeWire's server, reached through ALSA's pipewire plugin.
class NoPipeWire : public ServerTestOn<Stack::kPipeWire> {};

TEST_F(NoPipeWire, TheOtherDeviceIsOpenedAndNothingIsWritten) {
    const std::string wav = dir_.file("tones.wav");
    auto recorder = server_->record(wav);
    Command cmd = ticker();
    cmd.argv[0] = TICKER_WITHOUT_LIBPIPEWIRE_BINARY;
    ChildProcess child(cmd);
    EXPECT_EQ(streams_once_playing(*server_), std::vector<std::string>{own_stream(Stack::kPipeWireAlsa)});
    child.read_line(seconds(3));  // its tone may come before the recording's start
    const auto values = read_following_lines(child, 4, milliseconds(2500), milliseconds(2500));
    std::this_thread::sleep_for(milliseconds(400));
    child.kill_and_wait();
    stop_recording(*recorder);
    EXPECT_EQ(child.take_stderr(), "");
    ASSERT_EQ(values.size(), 4u);
    EXPECT_TRUE(tones_follow_values(wav, values, ToneCheck().a_second_apart().earlier_up_to(1)));
}
#endif

// PipeWire gone for good (killed, its socket removed) while ticker plays
// through it: the next open finds ALSA's default (here a file), and every
// tone from then on is there, whole.
class PipeWireGone : public ServerTestOn<Stack::kPipeWire> {};

TEST_F(PipeWireGone, GivesWayToAlsasDefault) {
    TempDir alsa_dir;
    const std::string wav = alsa_dir.file("alsa.wav");
    std::vector<std::string> env = server_->client_env();
    for (std::string& e : env) {
        if (e.rfind("ALSA_CONFIG_PATH=", 0) == 0) {
            e = alsa_config(alsa_dir, wav_capture_pcm(wav))[0];
        }
    }
    ChildProcess child(ticker_command(env));
    ASSERT_EQ(streams_once_playing(*server_), std::vector<std::string>{own_stream(Stack::kPipeWire)});
    ASSERT_TRUE(child.read_line(seconds(3)).has_value());
    server_->kill();
    std::this_thread::sleep_for(seconds(2));
    // Their tones may be in the file, or only some of them: ALSA's stream opened meanwhile.
    const std::size_t earlier = split_lines(child.take_stdout()).size();
    const auto values = read_following_lines(child, 3, milliseconds(2500), milliseconds(2500));
    std::this_thread::sleep_for(milliseconds(400));  // the last line's tone plays out
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
    ASSERT_EQ(values.size(), 3u);
    EXPECT_TRUE(tones_follow_values(wav, values, ToneCheck().earlier_up_to(earlier)));
}

// ticker runs first, silent, and the server appears after a line: every
// tone from the first that can be recorded on is whole, a second apart.
class ServerAppearing : public StackTest {
protected:
    ServerAppearing() : StackTest(SoundServer::Start::kLater) {}
};

TEST_P(ServerAppearing, EveryToneHeardAfterItIsWhole) {
    ChildProcess child(ticker());
    read_following_lines(child, 2, seconds(3), milliseconds(2500));
    server_->start();
    const std::string wav = dir_.file("tones.wav");
    auto recorder = server_->record(wav);
    // The recording begins only once the server is up; a tone heard before
    // then may be in it cut. Once a line's tone has played out, what the file
    // holds is left out, and the tones are checked from the next line on: a
    // tone written ahead is heard at its change of second, with its line.
    child.take_stdout();
    ASSERT_TRUE(child.read_line(milliseconds(2500)).has_value());
    std::this_thread::sleep_for(milliseconds(400));
    std::error_code ec;
    const auto recorded = std::filesystem::file_size(wav, ec);
    const auto first = child.read_line(milliseconds(2500));
    ASSERT_TRUE(first.has_value());
    std::vector<int> values{std::stoi(*first)};
    const auto more = read_following_lines(child, 4, milliseconds(2500), milliseconds(2500));
    values.insert(values.end(), more.begin(), more.end());
    std::this_thread::sleep_for(milliseconds(400));  // the last line's tone plays out
    stop_recording(*recorder);
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
    ASSERT_EQ(values.size(), 5u);
    wav_analysis::Wav w;
    ASSERT_TRUE(!ec && wav_analysis::read_wav(wav, &w));
    const auto skip = std::min<std::size_t>(w.samples.size(), (recorded - 44) / 2);
    w.samples.erase(w.samples.begin(), w.samples.begin() + static_cast<std::ptrdiff_t>(skip));
    // That first line may come before the new stream plays: if its tone is
    // not heard at all, every later one still must be, whole.
    const std::vector<int> but_first(values.begin() + 1, values.end());
    const auto all = tones_follow_values(w, values, ToneCheck().a_second_apart());
    EXPECT_TRUE(all || tones_follow_values(w, but_first, ToneCheck().a_second_apart())) << all.message();
}

INSTANTIATE_TEST_SUITE_P(Stacks, ServerAppearing, testing::ValuesIn(kAllStacks), ByName());

// A recording that ended before it was stopped (its server gone, say) is
// refused rather than read as tones missing from the sink.
class Recorder : public ServerTestOn<Stack::kPulseAudio> {};

TEST_F(Recorder, ARecordingCutShortIsRefused) {
    auto whole = server_->record(dir_.file("whole.wav"));
    EXPECT_NO_THROW(stop_recording(*whole));
    auto cut = server_->record(dir_.file("cut.wav"));
    server_->kill();
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_THROW(stop_recording(*cut), std::runtime_error);
}

// The recorder of a server's FIFO, fed by the test as the server would feed
// it: through a descriptor held open for reading and writing.
class PipeRecorder : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        server_end_ = open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(server_end_, 0);
    }
    void TearDown() override { close(server_end_); }

    std::unique_ptr<ChildProcess> start() {
        Command cmd;
        cmd.argv = {PIPE_RECORDER_BINARY, fifo_, wav_};
        cmd.stdout_path = dir_.file("recorder.log");
        cmd.stderr_path = dir_.file("recorder.log");
        auto recorder = std::make_unique<ChildProcess>(cmd);
        // Its header is written once what came before it has been dropped.
        const auto deadline = std::chrono::steady_clock::now() + seconds(5);
        std::error_code ec;
        while (!(std::filesystem::file_size(wav_, ec) >= 44 && !ec) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(5));
        }
        return recorder;
    }
    // What the server writes, in pieces of these sizes in bytes.
    void send(const std::vector<std::int16_t>& samples, const std::vector<std::size_t>& pieces) {
        const char* p = reinterpret_cast<const char*>(samples.data());
        for (const std::size_t n : pieces) {
            ASSERT_EQ(write(server_end_, p, n), static_cast<ssize_t>(n));
            p += n;
        }
    }

    TempDir dir_;
    std::string fifo_ = dir_.file("sink.fifo");
    std::string wav_ = dir_.file("sink.wav");
    int server_end_ = -1;
};

TEST_F(PipeRecorder, KeepsEverySampleSentFromItsStartAndNoneBefore) {
    send(std::vector<std::int16_t>(1000, 7), {2000});  // before the recording
    auto recorder = start();
    std::vector<std::int16_t> sent(4800);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<std::int16_t>(static_cast<int>(i * 13 % 60000) - 30000);
    }
    send(sent, {3, 2001, 5000, 2596});  // samples split across writes
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_NO_THROW(stop_recording(*recorder));
    wav_analysis::Wav w;
    ASSERT_TRUE(wav_analysis::read_wav(wav_, &w));
    EXPECT_EQ(w.rate, 48000u);
    EXPECT_EQ(w.samples, sent);
}

// A full FIFO makes the server drop what it cannot write: that recording is refused.
TEST_F(PipeRecorder, RefusesARecordingDuringWhichTheFifoFilled) {
    auto recorder = start();
    recorder->send(SIGSTOP);
    static const char kChunk[4096] = {};
    std::size_t queued = 0;
    while (write(server_end_, kChunk, sizeof kChunk) > 0) {
        queued += sizeof kChunk;
    }
    EXPECT_GE(queued, 65536u);
    recorder->send(SIGCONT);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_THROW(stop_recording(*recorder), std::runtime_error);
}

ProbeLine parse_probe(const std::optional<std::string>& line) {
    EXPECT_TRUE(line.has_value()) << "tone probe gave no line in time";
    return parse_probe_line(line);
}

class AlsaToneOnPulseAudio : public ServerTestOn<Stack::kPulseAudioAlsa> {};

TEST_F(AlsaToneOnPulseAudio, EverySecondIsAnnouncedSilentlyEvenWhileTheServerStalls) {
    ChildProcess child(ticker());
    read_following_lines(child, 3, seconds(3), milliseconds(2500));
    server_->stall();
    read_following_lines(child, 3, milliseconds(2500), milliseconds(2500));
    server_->resume();
    read_following_lines(child, 2, milliseconds(2500), milliseconds(2500));
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
}

// A stalled server holds every sample it is given and answers nothing: Beep
// must still return in bounds. A server that dies fails the tone; one that
// comes back is used again.
TEST_F(AlsaToneOnPulseAudio, BeepStaysInBoundsWhenTheServerStallsOrGoesAway) {
    // The sink is recorded, as a sink that is heard is played: with nothing
    // reading its monitor, PulseAudio's null sink plays no stream for about
    // two seconds after it starts or comes back from a stall.
    auto recorder = server_->record(dir_.file("before.wav"));
    ChildProcess child(probe(100000));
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
    server_->stall();
    EXPECT_EQ(wait_for_played(0, 3), 0) << "tones reported played with the server stalled";
    for (int i = 0; i < 10; ++i) {
        check_bounds(next());
    }
    server_->resume();
    EXPECT_EQ(wait_for_played(1, 50), 1) << "not played again once the server resumed";

    server_->kill();
    EXPECT_EQ(wait_for_played(0, 5), 0) << "tones still reported played with the server gone";
    recorder->kill_and_wait();  // gone with its server
    server_->restart();
    // Counted from when the new server plays a stream: the recorder's.
    recorder = server_->record(dir_.file("after.wav"));
    child.take_stdout();
    EXPECT_EQ(wait_for_played(1, 20), 1) << "the restarted server was not used again";
    stop_recording(*recorder);
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
}

}  // namespace
