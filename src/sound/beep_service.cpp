// Beep, on every platform: the tone is played by a sound thread of this
// file's own, started as the process starts, so that its stream is open and running by
// the first tone. Beep only hands the samples over (tone_mailbox.h) and
// waits, so a sound server that stalls (its every call can then block for
// seconds) never holds the tick loop: Beep returns no sooner than the
// duration and no later than tone_timing::kLateNs after it; at once where
// its line's tone, written ahead, was heard out before its call.
//
// Nothing here may end the process or write a word. Whatever cannot be had
// (a thread at a process limit, memory under an address-space limit, a
// descriptor), the tones are silent and Beep still takes their time.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "beep_wait.h"
#include "clock_watch.h"
#include "monotonic_deadline.h"
#include "platform.h"
#include "sound_device.h"
#include "sound_platform.h"
#include "tone_mailbox.h"
#include "tone_player.h"
#include "tone_samples.h"
#include "tone_timing.h"
#include "wakeup.h"

namespace {

namespace deadline = monotonic_deadline;
namespace timing = tone_timing;

struct SoundService {
    Wakeup to_player;
    Wakeup to_beep;
    ToneMailbox mailbox{[this] { to_beep.notify(); }};
    std::unique_ptr<SoundDevice> device = make_platform_device(to_player);
    std::atomic<bool> running{true};
};

// From the first tone on, the priority sound clients take. Not before: the
// process starts, and its first line is read, with nothing of the sound's
// in the way.
class Priority {
public:
    void follow(StreamState state) {
        if (raised_ || (state != StreamState::kSending && state != StreamState::kFinishing)) {
            return;
        }
        raised_ = true;
        raise_sound_thread_priority();
    }

private:
    bool raised_ = false;
};

}  // namespace

void run_sound_thread(void* arg) {
    auto* s = static_cast<SoundService*>(arg);
    try {
        // Each second's tone written ahead once a tick loop reads the clock.
        TonePlayer player(*s->device, s->mailbox, deadline::now_ns,
                          [] { return utc_clock_watched() ? utc_now_ns() : -1; });
        Priority priority;
        for (;;) {
            const std::int64_t wake = player.step();
            priority.follow(player.state());
            s->to_player.wait(wake - deadline::now_ns());
        }
    } catch (...) {
        // Out of memory, say: from now on every tone is silent.
    }
    s->running = false;
    s->to_beep.notify();
}

namespace {

// Made once, never destroyed: the thread may still use it as the process
// exits. Nothing when the service cannot run; then Beep only waits.
SoundService* start_service() noexcept {
    SoundService* s = nullptr;
    try {
        s = new SoundService;
    } catch (...) {
        return nullptr;
    }
    if (!s->to_player.ok() || !s->to_beep.ok() || s->device == nullptr || !start_sound_thread(s)) {
        delete s;
        return nullptr;
    }
    return s;
}

SoundService* service() {
    static SoundService* const s = start_service();
    return s;
}

// Started as the process starts, so that the first tone finds the stream ready.
[[maybe_unused]] const bool kStartedWithTheProcess = (service(), true);

// Hands the tone over and waits for it to be played or given up on.
ToneOutcome play(SoundService& s, std::uint32_t frequency, std::uint32_t duration, std::int64_t start) {
    const auto& frames = tone_samples::cached(frequency, duration);
    const std::int64_t give_up = deadline::after_ms(start, duration) + timing::kLateNs;
    // Nothing between a tick loop's line and its Beep reads the clock: the
    // second it last read is its line's.
    const std::int64_t line_second = utc_clock_watched() ? utc_second_last_read_ns() : -1;
    const std::uint64_t id =
        s.mailbox.ask(frames.data(), static_cast<std::int64_t>(frames.size()), start, give_up, line_second);
    s.to_player.notify();
    const BeepWaiting waiting{deadline::now_ns, [&s](std::int64_t ns) { s.to_beep.wait(ns); },
                              [&s] { return s.running.load(); }};
    return wait_for_tone(s.mailbox, id, give_up, waiting) ? s.mailbox.outcome(id) : ToneOutcome::kFailed;
}

}  // namespace

bool Beep(std::uint32_t frequency, std::uint32_t duration) {
    const std::int64_t start = deadline::now_ns();
    ToneOutcome outcome = ToneOutcome::kFailed;
    if (SoundService* s = service(); s != nullptr && s->running) {
        try {
            outcome = play(*s, frequency, duration, start);
        } catch (...) {
            // No memory for the samples, say: this tone is silent.
        }
    }
    // A tone heard before its call (the loop held past it) has taken its time already.
    if (outcome != ToneOutcome::kHeardBefore) {
        deadline::arrive_at(deadline::after_ms(start, duration));
    }
    return heard(outcome);
}
