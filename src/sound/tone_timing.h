// The tone service's timing, in one place, with how the figures hang
// together checked by the compiler: each limit is set against the others.
#pragma once

#include <cstdint>

#include "tone_for_second.h"
#include "tone_samples.h"

namespace tone_timing {

constexpr std::int64_t kMs = 1000000;  // in ns, the unit of every time here
constexpr std::int64_t kRate = tone_samples::kRate;

// A stream to PipeWire, its own or through ALSA's pipewire plugin, asks for
// a quantum of one period, and every client in its graph must answer each
// cycle within one: at 25 ms that is 1024 frames, 21.3 ms, PipeWire's own
// default (its own stream asks for the power of two within the period,
// pipewire_timing::quantum_for; the plugin for the period, 1200 frames,
// which the graph rounds down to a power of two). A 10 ms period gave 256 frames, 5.3 ms,
// less than a busy virtual machine holds a thread up, and each late answer
// cut a quantum out of a tone; the stream's timing wandered by 3 ms too.
constexpr std::int64_t kPeriodNs = 25 * kMs;
// Room for the fill, the silence before a tone and the whole of the longest
// tone at once, with a period free: a tone taken is in the stream whole at
// once, so a thread held up once it has begun (a busy host holds even a
// realtime thread for 20 ms) can no longer cut it. What is queued between
// tones is the fill alone, so the buffer's size delays no tone.
constexpr std::int64_t kBufferNs = 250 * kMs;
// The longest tone the loop asks for: the minute's.
constexpr std::int64_t kLongestToneNs = tone_for_second(0).duration * kMs;
// What the stream is kept filled to between tones, little so that a tone is
// heard soon: two periods, as pipewire-pulse wants queued before it starts a
// stream, and enough that a server taking a quantum at a time never finds it
// empty while the thread is held up 25 ms. On a stream given a longer period
// (a device's own), the fill is that much more.
constexpr std::int64_t kFillNs = 50 * kMs;
// A sound server's stream, its own or through its ALSA plugin, is kept
// three periods full. With two, pipewire-pulse ran it short by a quantum 2 to 4 times in
// 40 s on an idle machine, unseen, and every tone after was heard that much
// later. And PipeWire's graph, held up for as long as 65 ms on a busy
// machine, takes all the quanta it missed at once when it goes on: with two
// periods, more than was queued, 2 to 8 times a minute.
constexpr std::int64_t kServerFillPeriods = 3;
// How long the looks that place a stream's frames are kept, twice over: the
// pulse plugin's room is seen fresh within half a second.
constexpr std::int64_t kPlacingSpanNs = 500 * kMs;
// Delay answers that measure a server's part, a second's worth of looks.
constexpr std::int64_t kServerLooks = 210;
// A tone written ahead is heard this long after its change of second: the
// line, written some 30 us after it, still comes first.
constexpr std::int64_t kOnsetNs = 1 * kMs;
// Time for the thread to be woken by a tone and write it.
constexpr std::int64_t kWakeNs = 2 * kMs;
// How often the thread looks at the stream when no tone wakes it: well
// within a period, so the fill never runs low between looks, and not a
// whole fraction of one, so that a device freeing its room in steps of a
// period (the pulse plugin) is seen at every phase of its steps within a
// span, and the look least late places the stream to 0.6 ms (every 5 ms,
// each look saw its steps the same 4 ms late). 234 frames, so that every
// look falls on a whole frame.
constexpr std::int64_t kTickNs = 4875 * kMs / 1000;
// How often it looks while a tone does not all fit yet.
constexpr std::int64_t kSendTickNs = 1 * kMs;
// How long past its call a tone may wait for a stream still opening; later
// it would be heard late, so it is dropped. On a stream already open when it
// was asked for, it is taken whenever the thread gets to it before Beep gives
// up: a thread late to look (a busy machine) costs a few ms, not the tone.
constexpr std::int64_t kHandOverNs = 50 * kMs;
// The latest Beep returns, past the tone's duration.
constexpr std::int64_t kLateNs = 100 * kMs;
// Beep's last look at its tone, this long before it gives up: time for a
// thread woken late to be back. With every core busy, a last look 2 ms
// before giving up came back past it 5 times in 800 here, by up to 4.7 ms;
// at 5 ms before, never. Staying awake for the last 10 ms instead, looking
// without a pause, was worse, 294 times in 800: a thread that spins is
// preempted.
constexpr std::int64_t kBeepLastLookNs = 5 * kMs;
// The wall clock read against the monotonic one moves by more than this
// only when it is stepped: a tone written ahead is then placed anew. A
// slewing clock moves 0.5 ms a second at the most.
constexpr std::int64_t kClockStepNs = 2 * kMs;
// The two clocks read within this of each other, or read again at the next
// pass: far less than a step.
constexpr std::int64_t kClockReadNs = kMs / 2;
// Queued past the fill by more than this, a tone would be heard late.
constexpr std::int64_t kBehindNs = 60 * kMs;
// A stream that has taken nothing for this many periods (and a look) is
// held: no healthy one holds its frames so long, a quantum's graph or a
// plugin freeing room in periods included.
constexpr std::int64_t kHeldPeriods = 3;
// A stream that has played nothing for this long has stalled: opened anew.
constexpr std::int64_t kStuckNs = 400 * kMs;
// A new stream that has played nothing for this long will not start: it is
// opened again at once.
constexpr std::int64_t kStartNs = 200 * kMs;
// How long a stream closed after an error waits before it is opened again.
constexpr std::int64_t kReopenNs = 250 * kMs;
// A new stream that never played, given up on or failed, is opened again
// as usual for kRetryAsUsualNs: a PulseAudio just restarted holds its new
// streams for two seconds and more (with 2 s here, the tones came back 4 s
// after a restart, not 2). From then on until a stream plays, after waits
// that double from the first to the most: a PipeWire server with no sink
// takes stream after stream and fails each, and opened again every 250 ms
// it was opened 38 times in 10 s, its session manager busy with each.
constexpr std::int64_t kRetryAsUsualNs = 5000 * kMs;
constexpr std::int64_t kRetryFirstNs = 125 * kMs;
constexpr std::int64_t kRetryMostNs = 2000 * kMs;
constexpr std::int64_t next_retry(std::int64_t last_wait) {
    return last_wait <= 0 ? kRetryFirstNs : last_wait < kRetryMostNs / 2 ? 2 * last_wait : kRetryMostNs;
}
// How soon a suspended stream is asked again to resume.
constexpr std::int64_t kResumeTickNs = 1 * kMs;

// Whole seconds apart from the rest: a product of the clock's ns (days since
// boot) or a stream's frames (two days of it) with the other unit overflows.
constexpr std::int64_t frames_in(std::int64_t ns) {
    return ns / 1000000000 * kRate + ns % 1000000000 * kRate / 1000000000;
}
constexpr std::int64_t ns_of(std::int64_t frames) {
    return frames / kRate * 1000000000 + frames % kRate * 1000000000 / kRate;
}
static_assert(frames_in(-1500 * 1000000) == -72000 && ns_of(-72001) == -1500020833, "truncated toward zero, as before");
static_assert(frames_in(400LL * 86400 * 1000000000) == 400LL * 86400 * kRate, "a year and more of the clock");

// The fill on a stream of this period and buffer: what its device wants
// (0: as much past a period as at kPeriodNs), and a period and more always
// left free.
constexpr std::int64_t fill_frames(std::int64_t period, std::int64_t buffer, std::int64_t wanted = 0) {
    const std::int64_t fill = wanted > 0 ? wanted : period + frames_in(kFillNs) - frames_in(kPeriodNs);
    return fill < buffer - 2 * period ? fill : buffer - 2 * period;
}

static_assert(kPeriodNs < kBufferNs, "a period is always left free");
static_assert(kServerFillPeriods * kPeriodNs + kTickNs + kWakeNs + kLongestToneNs + kPeriodNs <= kBufferNs,
              "a tone goes into the stream whole, behind the deepest fill and the silence to its frame");
static_assert(ns_of(fill_frames(frames_in(kPeriodNs), frames_in(kBufferNs))) == kFillNs,
              "the usual stream keeps its fill");
static_assert(kFillNs > kPeriodNs + kWakeNs, "a server taking a quantum at a time never finds the stream empty");
// The pulse plugin stops reporting room for good once its buffer has been
// filled whole: the fill leaves a period free and more.
static_assert(kFillNs + kPeriodNs < kBufferNs, "the fill never fills the buffer whole");
static_assert(kServerFillPeriods * kPeriodNs + kWakeNs + kBeepLastLookNs < kLateNs,
              "a tone behind a server's fill is heard out before Beep gives up");
static_assert(kServerFillPeriods * kPeriodNs + kPeriodNs < kBufferNs, "and its fill never fills the buffer whole");
static_assert(kClockReadNs < kClockStepNs, "a pass held up between its clock reads is no step");
static_assert(kTickNs < kPeriodNs, "looked at more often than a period plays");
static_assert(kPeriodNs % kTickNs != 0, "the looks drift across a period's steps");
static_assert(kServerLooks * kTickNs >= 1000 * kMs, "a server's part is measured over a second at least");
static_assert(kSendTickNs <= kTickNs, "a tone that did not fit is looked after sooner");
// A tone taken at the last moment, behind a full fill, still ends by the
// time Beep gives up on it.
static_assert(kHandOverNs + kFillNs <= kLateNs, "a tone taken in time ends before Beep gives up");
// A fresh stream starts once filled; if it has not after several times
// that, it never will.
static_assert(kStartNs > 3 * kFillNs, "a new stream has time to start");
static_assert(kStartNs < kStuckNs, "a stream that never started is given up on first");
static_assert(next_retry(next_retry(0)) == 2 * kRetryFirstNs && next_retry(kRetryMostNs) == kRetryMostNs,
              "the waits double up to the most");
static_assert(kRetryMostNs <= 2000 * kMs, "a stream that can play again is tried within two seconds");
// A restarted server is found again well within two seconds.
static_assert(kStuckNs + kReopenNs + kStartNs < 2000 * kMs, "a restarted server is found again soon");

}  // namespace tone_timing
