// Beep on Linux through ALSA. The device is opened at the first tone and kept
// open; after any error it is closed and opened again at a later tone. With no
// device the tone's time passes in silence. Nothing is ever printed.
//
// Timing: Beep returns no sooner than the duration after it was called, and
// no later than kDrainBudgetNs after that. Every other ALSA call can block for
// as long as a sound server stalls (seconds with PulseAudio, measured), so the
// calling thread makes only the one that cannot: the write that hands over the
// samples at the second. A sound thread of this file's own starts the stream,
// watches it play out, stops it and prepares it again; while it is stuck,
// tones are silent and the tick loop keeps its pace.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "monotonic_deadline.h"
#include "platform.h"
#include "tone_samples.h"

namespace {

namespace deadline = monotonic_deadline;

// "default" is what the user configured: PipeWire or PulseAudio through their
// ALSA plugins on a desktop, dmix on the first card elsewhere.
constexpr const char* kDevice = "default";
// Room for a whole tone and a little more, so that every sample is handed over
// in one write at the second and no later write can stall (PulseAudio's plugin
// stops reporting free space while a short stream plays); far below the
// seconds that some devices offer, so the stream stays tight.
constexpr unsigned kBufferUs = 120000;
// How long past the tone's nominal end to wait for the device to play it out.
constexpr std::int64_t kDrainBudgetNs = 100 * 1000000LL;
// How long a tone waits for the device to open before it goes silent.
constexpr std::int64_t kOpenWaitNs = 30 * 1000000LL;

// Who has the device, and what the sound thread is to do with it.
enum class Device {
    kClosed,   // nobody; the next tone asks for it to be opened
    kOpening,  // sound thread: open and prepare it
    kReady,    // prepared; the next tone may take it
    kPlaying,  // sound thread: start it, play the tone out, report, then stop and prepare it again
    kClosing,  // sound thread: it failed, close it
};

struct Tone {
    const std::int16_t* rest;  // frames the calling thread's write did not take
    std::size_t rest_count;
    std::int64_t give_up_ns;
};

struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    Device state = Device::kClosed;
    snd_pcm_t* pcm = nullptr;
    Tone tone{};
    // Set by the sound thread when the tone has been heard or given up on;
    // atomic, so that Beep can watch it at the tone's end without the lock.
    std::atomic<bool> tone_over{false};
    std::atomic<bool> tone_played{false};
};

void silent_alsa_errors(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/, const char* /*fmt*/,
                        ...) {}

snd_pcm_t* close_device(snd_pcm_t* pcm) {
    snd_pcm_close(pcm);
    return nullptr;
}

snd_pcm_t* open_device() {
    snd_pcm_t* pcm = nullptr;
    // Non-blocking, so that a write never waits for room on the calling thread.
    if (snd_pcm_open(&pcm, kDevice, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
        return nullptr;
    }
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, tone_samples::kRate,
                           1 /* let the plug layer convert */, kBufferUs) < 0) {
        return close_device(pcm);
    }
    return pcm;
}

int ms_until(std::int64_t when_ns) {
    const std::int64_t left = when_ns - deadline::now_ns();
    return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
}

// Hands over the frames the first write did not take, as room appears.
bool write_rest(snd_pcm_t* pcm, const Tone& tone) {
    const std::int16_t* frames = tone.rest;
    std::size_t count = tone.rest_count;
    while (count > 0 && ms_until(tone.give_up_ns) > 0) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, frames, count);
        if (n == -EAGAIN) {
            if (snd_pcm_wait(pcm, ms_until(tone.give_up_ns)) < 0) {
                return false;
            }
            continue;
        }
        if (n < 0) {
            return false;
        }
        frames += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;  // what did not fit before give_up is cut
}

// Waits until what was written has been heard, or until give_up.
bool wait_played(snd_pcm_t* pcm, std::int64_t give_up_ns) {
    for (;;) {
        if (snd_pcm_state(pcm) == SND_PCM_STATE_XRUN) {
            return true;  // the buffer ran dry after the last frame: all of it played
        }
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm, &delay) < 0) {
            return false;
        }
        const std::int64_t now = deadline::now_ns();
        if (delay <= 0 || now >= give_up_ns) {
            return true;
        }
        deadline::arrive_at(
            std::min(give_up_ns, now + static_cast<std::int64_t>(delay) * 1000000000 / tone_samples::kRate));
    }
}

// The start threshold is a full buffer, so a tone that fits has not started
// the stream yet; one that filled a smaller buffer has.
bool play_out(snd_pcm_t* pcm, const Tone& tone) {
    return (snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED || snd_pcm_start(pcm) >= 0) && write_rest(pcm, tone) &&
           wait_played(pcm, tone.give_up_ns);
}

[[noreturn]] void sound_thread(Shared* s) {
    snd_lib_error_set_handler(silent_alsa_errors);
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        s->changed.wait(lock, [s] {
            return s->state == Device::kOpening || s->state == Device::kPlaying || s->state == Device::kClosing;
        });
        const Device job = s->state;
        snd_pcm_t* pcm = s->pcm;
        const Tone tone = s->tone;
        lock.unlock();
        bool healthy = job != Device::kClosing;
        if (job == Device::kOpening) {
            pcm = open_device();
        } else if (job == Device::kPlaying) {
            healthy = play_out(pcm, tone);
            lock.lock();
            s->tone_played = healthy;
            s->tone_over = true;
            s->changed.notify_all();
            lock.unlock();
            // Stopping cuts only what a slow path still held at give_up.
            healthy = healthy && snd_pcm_drop(pcm) >= 0 && snd_pcm_prepare(pcm) >= 0;
        }
        if (!healthy) {
            pcm = close_device(pcm);
        }
        lock.lock();
        s->pcm = pcm;
        s->state = pcm != nullptr ? Device::kReady : Device::kClosed;
        s->changed.notify_all();
    }
}

Shared& shared() {
    // Never destroyed: the sound thread may still use it while the process exits.
    static Shared* const s = [] {
        auto* made = new Shared;
        std::thread(sound_thread, made).detach();
        return made;
    }();
    return *s;
}

std::chrono::nanoseconds until(std::int64_t when_ns) { return std::chrono::nanoseconds(when_ns - deadline::now_ns()); }

}  // namespace

bool Beep(std::uint32_t frequency, std::uint32_t duration) {
    const std::int64_t start = deadline::now_ns();
    const std::int64_t done_at = deadline::after_ms(start, duration);
    const std::int64_t give_up = done_at + kDrainBudgetNs;
    const std::vector<std::int16_t>& frames = tone_samples::cached(frequency, duration);

    Shared& s = shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.state == Device::kClosed) {
        s.state = Device::kOpening;
        s.changed.notify_all();
    }
    // A device still opening, or still being stopped after the last tone, gets a little time.
    s.changed.wait_for(lock, until(start + kOpenWaitNs),
                       [&s] { return s.state == Device::kReady || s.state == Device::kClosed; });
    bool played = false;
    if (s.state == Device::kReady) {
        // The one call made here: it copies the samples into ALSA's buffer and never waits.
        const snd_pcm_sframes_t taken = snd_pcm_writei(s.pcm, frames.data(), frames.size());
        if (taken < 0 && taken != -EAGAIN) {
            s.state = Device::kClosing;
        } else {
            const std::size_t n = taken < 0 ? 0 : static_cast<std::size_t>(taken);
            s.tone = Tone{frames.data() + n, frames.size() - n, give_up};
            s.tone_over = false;
            s.state = Device::kPlaying;
        }
        s.changed.notify_all();
        if (s.state == Device::kPlaying) {
            s.changed.wait_for(lock, until(done_at - deadline::kSpinNs), [&s] { return s.tone_over.load(); });
            lock.unlock();
            // From just before the tone's end, look without sleeping, as arrive_at does.
            while (!s.tone_over && deadline::now_ns() < give_up) {
            }
            played = s.tone_over && s.tone_played;
        }
    }
    if (lock.owns_lock()) {
        lock.unlock();
    }
    deadline::arrive_at(done_at);  // a device faster than real time is waited out
    return played;
}
