// A sound device that plays 48 kHz of simulated time, for the tone player's
// tests: what it plays lands in a sink that keeps each frame's source and the
// moment it was heard, so a test can say exactly when a tone was heard and
// whether it was whole. Each fault it can be scripted with is one that a real
// device shows; beside each, the test on a real server or device that shows it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alsa_timing.h"
#include "pulse_timing.h"
#include "sound_device.h"
#include "wasapi_timing.h"

// The time, moved on by the test (and by a call scripted to block): the
// monotonic clock, and beside it a wall clock that can be stepped.
struct SimulatedClock {
    std::int64_t now = 0;
    // The wall clock's reading at monotonic 0, in ns since the epoch:
    // 2026-06-01 08:00:00.250 UTC, so that its seconds are not the
    // monotonic clock's.
    std::int64_t wall_at_zero = 1780300800LL * 1000000000 + 250000000;
    struct Step {
        std::int64_t at;  // monotonic
        std::int64_t by;  // ns, either way
    };
    std::vector<Step> steps;

    std::int64_t wall() const { return wall_at(now); }
    std::int64_t wall_at(std::int64_t mono) const {
        std::int64_t w = wall_at_zero + mono;
        for (const Step& s : steps) {
            w += mono >= s.at ? s.by : 0;
        }
        return w;
    }
};

struct DeviceScript {
    // Opens that fail before one succeeds: no card, no server yet
    // (AlsaTone.WithoutADevice..., Devices/BeepOn.*/MissingCard).
    int failed_opens = 0;
    // Streams, the first ones opened, that take frames but never play them:
    // a server that accepts a stream and never runs it (PulseAudio's null
    // sink holding a new stream, see OnStack.BeepLastsItsDuration...).
    int dead_streams = 0;
    // Streams opened before then take frames and never play them, even
    // after: a PipeWire server with no sink, until a card appears. With
    // dead_fail_ns, each fails that long after it opened instead, as
    // WirePlumber fails a stream it finds no sink for (measured by hand with
    // no sink: 38 opens in 10 s before the back-off).
    std::int64_t dead_until = -1;
    std::int64_t dead_fail_ns = 0;
    // Streams opened before then play nothing until then, and start by
    // dropping all they held: a PipeWire node linked late, as a guess at
    // one short first tone seen once
    // (OnStack.EveryToneIsHeardWholeTheFirstIncluded/PipeWire).
    std::int64_t linked_at = -1;
    // Streams opened before then play nothing until then, and then start
    // with all they hold: PipeWire's own stream before its first cycle.
    std::int64_t first_cycle_at = -1;
    // From then on it plays nothing and its room stays as it was: a server
    // stopped with SIGSTOP (OnStack.EverySecondIsAnnouncedThroughAStall...).
    // With stall_ns, only for so long, and then it takes at once all it
    // missed, and plays on: PipeWire's graph when its driver was held up, on
    // a busy machine (UnderFullLoad.EveryToneIsWholeForAMinute/PipeWire);
    // with stall_every_ns, held up again so often.
    std::int64_t stall_at = -1;
    std::int64_t stall_ns = 0;
    std::int64_t stall_every_ns = 0;
    // Reports an underrun at the first call from then on, though frames were
    // still queued, and loses them: the pipewire plugin when its server dies
    // (OnStack.AToneCutByTheServerDyingIsNotReportedPlayed/PipeWire).
    std::int64_t early_underrun_at = -1;
    // From then on the server is gone: the stream answers every call with
    // an underrun, and is prepared again as if all were well; a new one
    // cannot be opened. The pipewire plugin when its server dies
    // (OnStack.TonesComeBackWithinTwoSecondsOfARestart/PipeWire).
    std::int64_t server_gone_at = -1;
    // Suspended from then on (the system went to sleep), and asked to resume
    // answers EAGAIN this many times first: a hw device across a suspend.
    // No server here can be suspended, so no test here shows it.
    std::int64_t suspend_at = -1;
    int resume_refusals = 0;
    // Room in steps of a period, and none ever again once the buffer was
    // filled whole: the pulse plugin (OnStack.*/PulseAudio and PipeWirePulse).
    bool pulse_room = false;
    // Takes every frame at once: the null and file devices
    // (Devices/BeepOn.*/NullDevice, AlsaTone.CapturedSoundFollowsTheLines...).
    bool faster_than_real_time = false;
    // The period and buffer it takes, whatever it is asked for (0: as asked):
    // a card that takes no period as short as asked, or dmix, whose own
    // configuration sets them. No test here has either.
    std::int64_t period_ns = 0;
    std::int64_t buffer_ns = 0;
    // Takes a whole period at the start of each cycle, and runs dry when less
    // is queued then: PipeWire's graph, whose quantum the plugins make the
    // period, more or less (OnStack.*/PipeWire).
    bool takes_periods = false;
    // Wants this much kept queued (0: the usual): the plugins of sound
    // servers, whose streams pipewire-pulse runs short with less, and
    // PipeWire's graph on a busy machine (OnStack.*/PipeWirePulse,
    // UnderFullLoad.*/PipeWire).
    std::int64_t fill_ns = 0;
    // Then it takes nothing for this long, and plays on as if nothing had
    // happened, everything after heard that much later; it reports no
    // underrun: pipewire-pulse running its stream short by a quantum, unseen
    // through the pulse plugin (bench/stack_figures, PipeWirePulse).
    std::int64_t slip_at = -1;
    std::int64_t slip_ns = 0;
    // Heard this long after it leaves the stream's buffer, and counted in the
    // delay it reports: a server's own latency, the pipewire plugin's graph
    // and sink (measured by bench/stack_figures on each stack).
    std::int64_t server_latency_ns = 0;
    // Its delay is told wrong by up to this much either way, changing from
    // one millisecond to the next: the pulse plugin's, interpolated between
    // a server's updates (bench/stack_figures, PipeWirePulse).
    std::int64_t delay_error_ns = 0;
    // Its delay is told too long by up to this much, the error moving slowly
    // up and down over seconds while its room is told right: the pulse
    // plugin on pipewire-pulse (bench/stack_figures, PipeWirePulse).
    std::int64_t delay_wander_ns = 0;
    // Its server takes frames ahead of playing them, by an amount that moves
    // from 0 to this much and back over seconds, and frees them as room; its
    // delay counts them right: PulseAudio's requests, as the pulse plugin
    // shows them (OnStack.EachToneIsHeardAtItsSecond/PulseAudio).
    std::int64_t read_ahead_ns = 0;
    // A stream of PipeWire's own: it takes a period at each cycle's start, as
    // takes_periods, says it is timed, and tells its delay as the native
    // device does, from its last cycle's report (OnStack.*/PipeWire).
    bool pipewire_cycles = false;
    // A WASAPI stream: it says it is timed, and tells its delay from its
    // clock's answers through the device's own arithmetic (wasapi_timing.h),
    // the position in bytes, as shared mode counts it. Smooth: each answer
    // exact as of a moment 1 to 3 ms before the call, as a Windows driver
    // latches it. Stepped: in whole 10 ms steps, stamped with the call's own
    // time, as Wine's winepulse answers (UnderWine.*).
    enum class WasapiClock { kNone, kSmooth, kStepped };
    WasapiClock wasapi_clock = WasapiClock::kNone;
    // A pulse server's own stream: it says it is timed, and tells its delay
    // from its server's timing answers through the device's own arithmetic
    // (pulse_timing.h), one asked at each heard_at() call and answered at once,
    // as of transport_ns before. Exact: as PulseAudio answers, as of its
    // reply (OnStack.*/PulseAudio). Stale: as pipewire-pulse answers, the
    // read index and delay of the last cycle before its reply, a period
    // taken at each cycle's start (OnStack.*/PipeWirePulse).
    enum class PulseAnswers { kNone, kExact, kStale };
    PulseAnswers pulse_answers = PulseAnswers::kNone;
    std::int64_t transport_ns = 0;
    // Its sink's clock runs this many ppm fast (below zero: slow) against
    // the monotonic clock, as a sound card's does by tens of ppm. No test on
    // a real server shows it: their null sinks run on the system's clock.
    std::int64_t clock_ppm = 0;
    // Then its stream is moved to another sink, of this latency: the frames
    // taken from then on are heard that long after (MovedOn.*).
    std::int64_t moved_at = -1;
    std::int64_t moved_latency_ns = 0;
    // From then on a better way to the sound has come: Windows' default
    // endpoint changed (headphones plugged in). Asks to be opened again.
    std::int64_t default_changes_at = -1;
    // Takes back what it holds, not yet taken, but the first rewind_keep_ns
    // of it: PipeWire's own ring (0, the default of pipewire_cycles),
    // PulseAudio's queue (a period past what it has read), a card through
    // ALSA (snd_pcm_rewindable). pipewire-pulse's (stale answers): what no
    // cycle will have taken rewind_keep_ns on. Below zero: nothing, as
    // WASAPI and the ALSA plugins of sound servers.
    std::int64_t rewind_keep_ns = -1;
    // pipewire-pulse's answers before it plays are not seen (the thread
    // elsewhere as it starts): its first answers place it early.
    bool waiting_unseen = false;
    // Cannot tell its delay: the pulse plugin before its first timing update.
    bool delay_unknown = false;
    // Each heard_at() call takes this long, and answers as of its end: the pulse
    // plugin's takes its lock and waits on a busy server (bench/alsa_call_times).
    std::int64_t delay_call_ns = 0;
    // The first call from then on takes this long: a server that answers
    // late (AlsaToneOnPulseAudio.BeepStaysInBoundsWhenTheServerStalls...).
    std::int64_t block_at = -1;
    std::int64_t block_ns = 0;
};

// A script with a few of its fields set, for a row of a table of cases.
inline DeviceScript script(void (*edit)(DeviceScript&)) {
    DeviceScript s;
    edit(s);
    return s;
}

// A stretch of frames heard back to back, from one source.
struct HeardRun {
    const std::int16_t* from;
    std::int64_t count;
    std::int64_t at;     // when its first frame was heard
    int run;             // which start of a stream, from 1
    std::int64_t index;  // its first frame's place in that run
};

class SimulatedDevice final : public SoundDevice {
public:
    SimulatedDevice(SimulatedClock& clock, DeviceScript script) : clock_(clock), script_(script) {}

    bool open(std::int64_t period_ns, std::int64_t buffer_ns, StreamShape& got) override;
    std::int64_t avail() override;
    HeardAt heard_at() override;
    std::int64_t write(const std::int16_t* frames, std::int64_t count) override;
    std::int64_t rewindable() override;
    std::int64_t rewind(std::int64_t count) override;
    std::int64_t recover(std::int64_t status) override;
    void close() override;
    bool wants_reopen() override {
        return script_.default_changes_at >= 0 && clock_.now >= script_.default_changes_at && !opened_at_.empty() &&
               opened_at_.back() < script_.default_changes_at;
    }

    // When each stream was opened and closed.
    const std::vector<std::int64_t>& opened_at() const { return opened_at_; }
    const std::vector<std::int64_t>& closed_at() const { return closed_at_; }
    // When a stream was prepared again after an underrun or a suspend.
    const std::vector<std::int64_t>& prepared_at() const { return prepared_at_; }
    const StreamShape& shape() const { return shape_; }

    // Moves the stream on to the clock's time; the tests call it before reading the sink.
    void catch_up();

    // When frames[0, count) began to be heard, the first time from `after`
    // on, if it was then heard whole, back to back; else nothing, and why.
    std::optional<std::int64_t> heard_whole(const std::int16_t* frames, std::int64_t count, std::int64_t after,
                                            std::string* why) const;
    // How many of frames[0, count) were heard from `after` on.
    std::int64_t heard_of(const std::int16_t* frames, std::int64_t count, std::int64_t after) const;
    // Where frames[0] was first heard from `after` on: its run and its place in it.
    std::optional<HeardRun> first_heard(const std::int16_t* frames, std::int64_t count, std::int64_t after) const;
    // The earliest place in its run that a frame written at `at` could have
    // gone: past what the device had taken by then and what it keeps of the
    // rest, and past the last frame of sound; past all it held, where it
    // takes nothing back. As of the first write from `at` on, before it; -1
    // if none came.
    std::int64_t earliest_place(std::int64_t at) const;
    // The same, as of the last write that put a frame at `index` of run
    // `run`, and when that was: -1 if none did.
    std::pair<std::int64_t, std::int64_t> earliest_place_of(int run, std::int64_t index) const;

private:
    enum class State { kClosed, kPrepared, kRunning, kUnderrun, kSuspended, kWedged };
    struct Queued {
        const std::int16_t* from;
        std::int64_t count;
    };

    // Each call: a scripted block, then the stream moved on to now.
    void enter();
    // avail() as the stream answers it, the estimate not told.
    std::int64_t room();
    // Through ALSA: none of PipeWire's, WASAPI's or a pulse server's own answers.
    bool alsa() const {
        return !script_.pipewire_cycles && script_.wasapi_clock == DeviceScript::WasapiClock::kNone &&
               script_.pulse_answers == DeviceScript::PulseAnswers::kNone;
    }
    void hear(std::int64_t frames, std::int64_t at);
    void drop_queue();
    std::int64_t wasapi_heard_at();
    std::int64_t pulse_heard_at();
    // Frames due to have been played `ns` after the stream started, and when
    // frame `index` was played, by its sink's clock.
    std::int64_t frames_due(std::int64_t ns) const;
    std::int64_t played_at(std::int64_t index) const;
    std::int64_t queued() const;
    // When the stall now under way began, or -1.
    std::int64_t stalled_since() const {
        if (script_.stall_at < 0 || clock_.now < script_.stall_at) {
            return -1;
        }
        const std::int64_t since = clock_.now - script_.stall_at;
        const std::int64_t began =
            script_.stall_at +
            (script_.stall_every_ns > 0 ? since / script_.stall_every_ns * script_.stall_every_ns : 0);
        return script_.stall_ns == 0 || clock_.now < began + script_.stall_ns ? began : -1;
    }
    bool stalled() const { return stalled_since() >= 0; }
    bool dead() const {
        return opens_ <= script_.dead_streams || (!opened_at_.empty() && opened_at_.back() < script_.dead_until) ||
               (script_.linked_at >= 0 && clock_.now < script_.linked_at) || clock_.now < script_.first_cycle_at;
    }
    // Playing from `at` (not after now), with what it holds.
    void start(std::int64_t at);
    bool gone() const { return script_.server_gone_at >= 0 && clock_.now >= script_.server_gone_at; }

    // The stream as the player found it at a write.
    struct Found {
        std::int64_t at;
        int run;
        std::int64_t written;    // its place in the run: all written so far
        std::int64_t taken;      // what the device had taken of it
        std::int64_t kept;       // and past that, what it could no longer take back
        std::int64_t count;      // what the write then put there
        std::int64_t sound_end;  // past the last frame that was not silence
    };
    void note_found(std::int64_t count);
    // What it holds and can no longer take back, of what it has not taken.
    std::int64_t kept() const;

    SimulatedClock& clock_;
    DeviceScript script_;
    std::vector<Found> found_;
    StreamShape shape_;
    State state_ = State::kClosed;
    int opens_ = 0;
    int open_calls_ = 0;
    int runs_ = 0;
    bool blocked_ = false;
    bool moved_ = false;
    std::deque<Queued> queue_;
    std::int64_t started_at_ = 0;  // when the running stream started
    std::int64_t heard_ = 0;       // frames heard since it started
    std::vector<HeardRun> sink_;
    wasapi_timing::HeardClock wasapi_heard_;
    alsa_timing::HeardEstimate alsa_heard_;
    pulse_timing::HeardEstimate pulse_heard_;
    pulse_timing::WaitingAnswer pulse_waiting_;
    std::vector<std::int64_t> opened_at_;
    std::vector<std::int64_t> closed_at_;
    std::vector<std::int64_t> prepared_at_;
};
