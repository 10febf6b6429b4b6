// Beep on Linux through ALSA's "default" device. Nothing is ever printed.
//
// Why it is built this way: one stream is opened as the process starts, by a
// sound thread of this file's own, and kept running for the life of the
// process. The thread keeps its buffer filled, with silence between tones, as
// any steady player does; a tone goes into that same stream straight after
// the silence already queued, and is heard that long (about 50 ms) after the
// call. Starting a stream for every tone and stopping it after does not work
// everywhere: each plugin (pulse, pipewire) reports the play position
// differently around a start, so tones were cut or lost, and the first tone
// waited for an open that takes tens of milliseconds. A stream that never
// stops has no start, drain or drop in a tone's path, and its buffer's fill
// alone tells how far it has played. It is kept full because a PulseAudio
// server asks for more only as it plays what it was given: a stream kept
// short of its buffer stops being played.
//
// The calling thread makes no ALSA call at all: Beep hands over the samples
// and waits, so a sound server that stalls (every ALSA call can then block
// for seconds) can never hold the tick loop. Beep returns no sooner than the
// duration and no later than kLateNs after it. A tone that the thread cannot
// hand over in time (no device yet, a stalled or a dead server) is dropped,
// never played late. After an error, or when the stream takes nothing for
// long, it is closed and opened again, so a restarted server is found again.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "monotonic_deadline.h"
#include "platform.h"
#include "tone_samples.h"

namespace {

namespace deadline = monotonic_deadline;

// "default" is what the user configured: PipeWire or PulseAudio through their
// ALSA plugins on a desktop, dmix on the first card elsewhere.
constexpr const char* kDevice = "default";
constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kRate = tone_samples::kRate;
// A period short enough for the servers to take small steps (PipeWire sizes
// its quantum from it); a buffer that holds enough for a server taking a
// quantum at a time never to find it empty, and little enough to hear the
// tone close to the second. All but one period of it is kept filled.
constexpr unsigned kPeriodUs = 10000;
constexpr unsigned kBufferUs = 60000;
// How often the thread looks at the stream when no tone wakes it.
constexpr std::int64_t kTickNs = 5 * kMs;
// How long past its call a tone may wait for a stream still opening; later
// it would be heard late, so it is dropped. On a stream already running, a
// tone is taken whenever the thread gets to it while Beep still waits: a
// thread that is late to look (a busy machine) costs a few ms, not the tone.
constexpr std::int64_t kHandOverNs = 50 * kMs;
// Queued past a full buffer by more than this, a tone would be heard late.
constexpr std::int64_t kBehindFrames = 60 * kRate / 1000;
// A stream that has taken nothing for this long is opened anew.
constexpr std::int64_t kStuckNs = 400 * kMs;
// A new stream that has taken nothing for this long will not start: it is opened again at once.
constexpr std::int64_t kStartNs = 200 * kMs;
// The latest Beep returns, past the tone's duration.
constexpr std::int64_t kLateNs = 100 * kMs;
// How long a closed stream waits before it is opened again.
constexpr std::int64_t kReopenNs = 250 * kMs;

// One tone at a time: Beep waits for its own before the next one comes.
enum class Slot {
    kEmpty,    // no tone asked for
    kWaiting,  // asked for, not yet taken by the thread
    kTaken,    // in the stream, not yet played out
    kPlayed,   // the device has taken all of it
    kFailed,   // dropped, cut or lost with the stream
};

struct Request {
    const std::int16_t* frames = nullptr;
    std::int64_t count = 0;
    std::int64_t asked_at = 0;
    std::int64_t give_up = 0;
    std::uint64_t id = 0;
};

// A wake-up with a relative timeout. Not a condition variable: its waits run
// to an absolute time, which a shifted clock (libfaketime, in the tests) can
// put out of reach.
class Wakeup {
public:
    Wakeup() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    void notify() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
    }
    // Waits for a notify or for the time to pass, whichever is first.
    void wait(std::int64_t ns) const {
        pollfd p{fd_, POLLIN, 0};
        if (ns > 0) {
            poll(&p, 1, static_cast<int>((ns + kMs - 1) / kMs));
        }
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

struct Shared {
    std::mutex mutex;
    Wakeup to_thread;
    Wakeup to_beep;
    Request request;
    Slot slot = Slot::kEmpty;
};

void silent_alsa_errors(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/, const char* /*fmt*/,
                        ...) {}

// The running stream as the sound thread sees it. All positions count frames
// since the stream was opened.
class Stream {
public:
    ~Stream() { close(); }

    bool is_open() const { return pcm_ != nullptr; }

    bool open(std::int64_t now) {
        if (snd_pcm_open(&pcm_, kDevice, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
            pcm_ = nullptr;
            return false;
        }
        if (!configure()) {
            close();
            return false;
        }
        opened_at_ = now;
        written_ = 0;
        played_ = 0;
        played_at_ = now;
        progress_at_ = now;
        return true;
    }

    void close() {
        if (pcm_ != nullptr) {
            snd_pcm_close(pcm_);
            pcm_ = nullptr;
        }
    }

    // Reads how far the device has played; false when the stream has failed.
    bool update(std::int64_t now) {
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
        if (avail < 0) {
            return recover(static_cast<int>(avail), now);
        }
        // The buffer's fill alone tells how far the stream has played: a
        // plugin's delay is a guess that differs from server to server.
        room_ = std::max<std::int64_t>(0, avail - period_);
        const std::int64_t in_buffer = std::max<std::int64_t>(0, buffer_ - avail);
        // A device may take frames faster than they can be heard (null, a
        // file): count no more as played than the time since allows.
        const std::int64_t real = played_ + playable_since(now);
        const std::int64_t played = std::min(written_ - in_buffer, real);
        if (played > played_) {
            played_ = played;
            progress_at_ = now;
        }
        played_at_ = now;
        return true;
    }

    std::int64_t queued() const { return written_ - played_; }
    std::int64_t written() const { return written_; }
    std::int64_t played() const { return played_; }
    // How many times frames written were lost unplayed.
    std::int64_t losses() const { return losses_; }
    // Holding more than a full buffer: a tone now would be heard late.
    bool behind() const { return queued() > full() + kBehindFrames; }
    // Taking nothing for long: a stalled server, or a PulseAudio stream that
    // waits for more than it will ever be given.
    bool stuck(std::int64_t now) const { return now - progress_at_ > (played_ == 0 ? kStartNs : kStuckNs); }
    bool started() const { return played_ > 0; }
    bool opened_by(std::int64_t when) const { return is_open() && opened_at_ <= when; }

    // Writes what the device has room for; how many frames it took, or -1
    // when the stream failed. A period is always left free: the pulse plugin
    // stops reporting room for good once its buffer has been filled.
    std::int64_t write(const std::int16_t* frames, std::int64_t count) {
        count = std::min(count, room_);
        if (count <= 0) {
            return 0;
        }
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, frames, static_cast<snd_pcm_uframes_t>(count));
        if (n == -EAGAIN) {
            return 0;
        }
        if (n < 0) {
            return -1;
        }
        written_ += n;
        room_ -= n;
        return n;
    }

    // Fills the buffer up with silence.
    bool feed_silence() {
        // Never destroyed: the thread may still write it as the process exits.
        static const auto& silence = *new std::vector<std::int16_t>(kRate);
        const std::int64_t want = std::min<std::int64_t>(full() - queued(), kRate);
        return want <= 0 || write(silence.data(), want) >= 0;
    }

private:
    // All of the buffer but the period that is always left free.
    std::int64_t full() const { return buffer_ - period_; }

    bool configure() {
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        unsigned rate = tone_samples::kRate;
        unsigned period_us = kPeriodUs;
        unsigned buffer_us = kBufferUs;
        if (snd_pcm_hw_params_any(pcm_, hw) < 0 ||
            snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
            snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16) < 0 ||
            snd_pcm_hw_params_set_channels(pcm_, hw, 1) < 0 || snd_pcm_hw_params_set_rate_resample(pcm_, hw, 1) < 0 ||
            snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0) < 0 ||
            snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period_us, nullptr) < 0 ||
            snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer_us, nullptr) < 0 ||
            snd_pcm_hw_params(pcm_, hw) < 0) {
            return false;
        }
        snd_pcm_uframes_t buffer = 0;
        snd_pcm_uframes_t period = 0;
        snd_pcm_hw_params_get_buffer_size(hw, &buffer);
        snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
        buffer_ = static_cast<std::int64_t>(buffer);
        period_ = static_cast<std::int64_t>(period);
        room_ = full();

        // The stream starts by itself once it is filled; an underrun is recovered here.
        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        return snd_pcm_sw_params_current(pcm_, sw) >= 0 &&
               snd_pcm_sw_params_set_start_threshold(pcm_, sw, full()) >= 0 &&
               snd_pcm_sw_params_set_avail_min(pcm_, sw, period) >= 0 && snd_pcm_sw_params(pcm_, sw) >= 0 &&
               snd_pcm_prepare(pcm_) >= 0;
    }

    // An underrun or a suspend, prepared again. A real underrun means the
    // device played all it had; one reported sooner than that could have
    // played lost those frames (the pipewire plugin says so when its server
    // is gone) and is no progress: a stream that does nothing else is soon
    // stuck, and opened anew. After a prepare the buffer is empty.
    bool recover(int err, std::int64_t now) {
        if (err == -ESTRPIPE) {
            while (snd_pcm_resume(pcm_) == -EAGAIN) {
                deadline::sleep_until(deadline::now_ns() + kMs);
            }
        }
        if ((err != -EPIPE && err != -ESTRPIPE) || snd_pcm_prepare(pcm_) < 0) {
            return false;
        }
        if (queued() <= playable_since(now) + period_) {
            played_ = written_;
            progress_at_ = now;
        } else {
            written_ = played_;
            ++losses_;
        }
        played_at_ = now;
        room_ = full();
        return true;
    }

    // The most a device can have played since the last look, with a little
    // over for one whose clock runs fast.
    std::int64_t playable_since(std::int64_t now) const {
        return (now - played_at_) * kRate * 21 / 20 / 1000000000 + 1;
    }

    snd_pcm_t* pcm_ = nullptr;
    std::int64_t buffer_ = 0;
    std::int64_t period_ = 0;
    std::int64_t room_ = 0;  // what may still be written before the next look
    std::int64_t opened_at_ = 0;
    std::int64_t written_ = 0;
    std::int64_t played_ = 0;
    std::int64_t played_at_ = 0;
    std::int64_t progress_at_ = 0;
    std::int64_t losses_ = 0;
};

// The tone the thread is writing and watching.
struct InFlight {
    Request request;
    std::int64_t sent = 0;     // frames of it written so far
    std::int64_t end_at = -1;  // stream position of its last frame, once all is written
    std::int64_t losses = 0;   // the stream's losses when it was taken: a loss since cuts it
    bool active = false;
};

// Writes the tone's next frames, straight after the silence queued; false when the stream failed.
bool send_tone(Stream& stream, InFlight& tone) {
    if (tone.sent == 0 && !stream.feed_silence()) {
        return false;
    }
    const std::int64_t n = stream.write(tone.request.frames + tone.sent, tone.request.count - tone.sent);
    if (n < 0) {
        return false;
    }
    tone.sent += n;
    if (tone.sent == tone.request.count) {
        tone.end_at = stream.written();
    }
    return true;
}

[[noreturn]] void sound_thread(Shared* s) {
    snd_lib_error_set_handler(silent_alsa_errors);
    Stream stream;
    InFlight tone;
    std::int64_t open_at = deadline::now_ns();
    std::uint64_t seen = 0;  // the last request looked at
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        lock.unlock();
        std::int64_t now = deadline::now_ns();
        if (!stream.is_open() && now >= open_at && !stream.open(now)) {
            open_at = now + kReopenNs;
        }
        if (stream.is_open() && (!stream.update(now) || stream.stuck(now))) {
            open_at = stream.started() ? now + kReopenNs : now;
            stream.close();
        }
        now = deadline::now_ns();

        lock.lock();
        seen = s->request.id;
        if (s->slot == Slot::kWaiting) {
            const Request& r = s->request;
            const bool in_time = now <= r.asked_at + kHandOverNs || (stream.opened_by(r.asked_at) && now < r.give_up);
            if (in_time && stream.is_open() && !tone.active && !stream.behind()) {
                tone = InFlight{r, 0, -1, stream.losses(), true};
                s->slot = Slot::kTaken;
            } else if (!in_time) {
                s->slot = Slot::kFailed;  // a tone nobody could take in time is dropped
                s->to_beep.notify();
            }
        }
        lock.unlock();

        Slot outcome = Slot::kTaken;
        if (tone.active && (!stream.is_open() || stream.losses() != tone.losses)) {
            outcome = Slot::kFailed;
        } else if (tone.active && tone.end_at < 0) {
            if (now > tone.request.give_up) {
                outcome = Slot::kFailed;  // could not all go over in time: the rest is dropped
            } else if (!send_tone(stream, tone)) {
                outcome = Slot::kFailed;
                stream.close();
                open_at = now + kReopenNs;
            }
        } else if (tone.active && stream.played() >= tone.end_at) {
            outcome = Slot::kPlayed;
        }
        const bool sending = tone.active && tone.end_at < 0 && outcome == Slot::kTaken;
        if (!sending && stream.is_open() && !stream.feed_silence()) {
            stream.close();
            open_at = now + kReopenNs;
            outcome = tone.active ? Slot::kFailed : outcome;
        }

        lock.lock();
        if (tone.active && outcome != Slot::kTaken) {
            if (s->request.id == tone.request.id && s->slot == Slot::kTaken) {
                s->slot = outcome;
                s->to_beep.notify();
            }
            tone.active = false;
        }
        // Look again at the next tick, or as soon as a tone is asked for; a
        // tone that did not all fit is looked after more often.
        const std::int64_t tick = sending ? kMs : kTickNs;
        if (!(s->slot == Slot::kWaiting && s->request.id != seen)) {
            lock.unlock();
            s->to_thread.wait(tick);
            lock.lock();
        }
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

// The stream is opened as the process starts, so that the first tone finds it ready.
[[maybe_unused]] const bool kOpenedAtStart = (shared(), true);

}  // namespace

bool Beep(std::uint32_t frequency, std::uint32_t duration) {
    const std::int64_t start = deadline::now_ns();
    const std::int64_t done_at = deadline::after_ms(start, duration);
    const std::int64_t give_up = done_at + kLateNs;
    const std::vector<std::int16_t>& frames = tone_samples::cached(frequency, duration);

    Shared& s = shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.request = Request{frames.data(), static_cast<std::int64_t>(frames.size()), start, give_up, s.request.id + 1};
    s.slot = Slot::kWaiting;
    s.to_thread.notify();
    // Waits are whole milliseconds, so the last one ends a little before give_up.
    const std::int64_t last_wait = give_up - 2 * kMs;
    for (std::int64_t now = start; s.slot != Slot::kPlayed && s.slot != Slot::kFailed && now < last_wait;
         now = deadline::now_ns()) {
        lock.unlock();
        s.to_beep.wait(std::min(last_wait - now, kTickNs));
        lock.lock();
    }
    // A tone still asked for is dropped by the thread once its hand-over time has passed.
    const bool played = s.slot == Slot::kPlayed;
    lock.unlock();
    deadline::arrive_at(done_at);
    return played;
}
