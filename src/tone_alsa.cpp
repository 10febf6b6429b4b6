// Beep on Linux through ALSA. The device is opened at the first tone and kept
// open; after any error it is closed and opened again at a later tone. With no
// device the tone's time passes in silence. Nothing is ever printed.
//
// Timing: Beep returns no sooner than the duration after it was called, and
// no later than kDrainBudgetNs after that, however long the sound path would
// hold the samples; whatever is still queued then is dropped.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>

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

snd_pcm_t* pcm = nullptr;

void silent_alsa_errors(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                        const char* /*fmt*/, ...) {}

void close_device() {
    if (pcm != nullptr) {
        snd_pcm_close(pcm);
        pcm = nullptr;
    }
}

bool open_device() {
    static const bool quiet = (snd_lib_error_set_handler(silent_alsa_errors), true);
    (void)quiet;
    // Non-blocking, so that no call can hold the loop past the tone's bound.
    if (snd_pcm_open(&pcm, kDevice, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
        pcm = nullptr;
        return false;
    }
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, tone_samples::kRate,
                           1 /* let the plug layer convert */, kBufferUs) < 0) {
        close_device();
        return false;
    }
    return true;
}

int ms_until(std::int64_t when_ns) {
    const std::int64_t left = when_ns - deadline::now_ns();
    return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
}

// Hands every frame to the device, or as many as it takes before give_up.
bool write_all(const std::int16_t* frames, std::size_t count, std::int64_t give_up_ns) {
    if (snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED && snd_pcm_prepare(pcm) < 0) {
        return false;
    }
    while (count > 0) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, frames, count);
        if (n == -EAGAIN) {
            if (ms_until(give_up_ns) == 0) {
                return true;  // the device is too slow for this tone; it is cut here
            }
            if (snd_pcm_wait(pcm, ms_until(give_up_ns)) < 0) {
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
    // A tone shorter than the start threshold would otherwise never start.
    return snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED || snd_pcm_start(pcm) >= 0;
}

// Waits until what was written has been heard, or until give_up.
bool wait_played(std::int64_t give_up_ns) {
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
        deadline::sleep_until(std::min(give_up_ns, now + static_cast<std::int64_t>(delay) * 1000000000 / tone_samples::kRate));
    }
}

}  // namespace

bool Beep(std::uint32_t frequency, std::uint32_t duration) {
    const std::int64_t start = deadline::now_ns();
    const std::int64_t done_at = deadline::after_ms(start, duration);
    const std::int64_t give_up = done_at + kDrainBudgetNs;
    const std::vector<std::int16_t>& frames = tone_samples::cached(frequency, duration);

    const bool played =
        (pcm != nullptr || open_device()) && write_all(frames.data(), frames.size(), give_up) && wait_played(give_up);
    if (played) {
        snd_pcm_drop(pcm);  // stops the stream; cuts only what a slow path still held at give_up
    } else {
        close_device();
    }
    deadline::sleep_until(done_at);  // a device faster than real time is waited out
    return played;
}
