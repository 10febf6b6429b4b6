// The sound device on libpulse's own API, for a pulse server (PulseAudio, or
// pipewire-pulse where PipeWire's own socket is out of reach): the stream and
// its timing. Its library and its functions are pulse_library.h's, the server
// found and its main loop pulse_server.h's; every failure is an open that
// fails: ALSA's default is then tried instead.
//
// The player writes into the stream itself, under the threaded main loop's
// lock; the stream's room is what its server has asked for. Its delay is
// placed by the server's raw timing answers, asked for all the time
// (pulse_timing.h), not by libpulse's smoothed latency, which takes seconds
// to settle.
#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "monotonic_deadline.h"
#include "pulse_library.h"
#include "pulse_server.h"
#include "pulse_timing.h"
#include "sound_device.h"
#include "tone_timing.h"
#include "wakeup.h"

namespace {

namespace timing = tone_timing;

constexpr std::int64_t kFrameBytes = sizeof(std::int16_t);
// How long a server whose socket answers has to take the stream: as long as
// PipeWire's own client waits, so that one that has stalled comes back its
// own way once it goes on.
constexpr std::int64_t kOpenNs = 5000 * timing::kMs;
// What PulseAudio plays of its sink between a look and the write after it,
// and what a sink keeps next to its card's pointer when it rewinds.
constexpr std::int64_t kRewindMarginNs = 10 * timing::kMs;
// How long a write takes to reach the server, at the most, but for a server
// held up (which then plays late anyway), and how far its cycles may be
// placed wrong: a cycle due that soon after the write is counted as run.
constexpr std::int64_t kWriteWayNs = 4 * timing::kMs;
// Written over frames taken back: as much as can be taken back at once.
const std::int16_t kSilence[timing::kRate] = {};
// Timing is asked for again this long after the last answer: some 200
// answers a second, so that a second's pool holds pipewire-pulse's answer
// from just before a cycle, to a fraction of a millisecond.
constexpr std::int64_t kAskEveryNs = 4 * timing::kMs;
// A stream refused by a server that answers is asked for again so often, for
// so long: pipewire-pulse, started a moment before, refused the first for
// 50 to 200 ms here.
constexpr std::int64_t kRefusedTickNs = 50 * timing::kMs;
constexpr std::int64_t kRefusedNs = 1000 * timing::kMs;

class PulseDevice final : public SoundDevice {
public:
    ~PulseDevice() override { close(); }

    bool open(std::int64_t period_ns, std::int64_t buffer_ns, StreamShape& got) override {
        close();
        if (!woken_.ok() || !pulse_server_found()) {
            return false;
        }
        const PulseApi* pa = pulse_library();
        pa_threaded_mainloop* loop = pa != nullptr ? pulse_main_loop(*pa) : nullptr;
        if (loop == nullptr) {
            return false;
        }
        pa_ = pa;
        loop_ = loop;
        const std::int64_t until = monotonic_deadline::now_ns() + kOpenNs;
        pa->pa_threaded_mainloop_lock(loop_);
        const bool opened = connect_context() && wait_until([this] { return context_ready(); }, until) &&
                            ask_server_name() && wait_until([this] { return server_named_; }, until) &&
                            stream_taken(period_ns, buffer_ns, until);
        if (opened) {
            const pa_buffer_attr* attr = pa->pa_stream_get_buffer_attr(stream_);
            got.buffer = static_cast<std::int64_t>(attr->tlength) / kFrameBytes;
            got.period = static_cast<std::int64_t>(attr->minreq) / kFrameBytes;
            // Its room is what the server has asked for, a period or more at
            // a time, and its sink takes a block ahead of playing it (a null
            // sink, a quantum on pipewire-pulse): with two periods queued, it
            // ran dry under load.
            got.fill = timing::kServerFillPeriods * got.period;
            estimate_.set_cycle(timing::ns_of(got.period));
        }
        pa->pa_threaded_mainloop_unlock(loop_);
        if (!opened || got.period <= 0 || got.buffer <= got.period) {
            close();
            return false;
        }
        return true;
    }

    std::int64_t avail() override {
        Locked lock(*this);
        if (const std::int64_t status = trouble(); status < 0) {
            return status;
        }
        const std::size_t n = pa_->pa_stream_writable_size(stream_);
        return n == static_cast<std::size_t>(-1) ? device_status::kFailed : static_cast<std::int64_t>(n) / kFrameBytes;
    }

    HeardAt heard_at() override {
        Locked lock(*this);
        if (trouble() < 0) {
            return HeardAt{};
        }
        const std::int64_t now = monotonic_deadline::now_ns();
        ask_timing(now);
        if (!estimate_.known()) {
            return HeardAt{};  // not yet seen playing
        }
        return HeardAt{estimate_.heard_at(written_, now), !estimate_.settled()};
    }

    std::int64_t write(const std::int16_t* frames, std::int64_t count) override {
        Locked lock(*this);
        if (const std::int64_t status = trouble(); status < 0) {
            return status;
        }
        if (count <= 0) {
            return 0;
        }
        // Over what was taken back, if anything was.
        if (pa_->pa_stream_write(stream_, frames, static_cast<std::size_t>(count * kFrameBytes), nullptr,
                                 (written_ - server_end_) * kFrameBytes, PA_SEEK_RELATIVE) < 0) {
            return device_status::kFailed;
        }
        written_ += count;
        server_end_ = written_;
        return count;
    }

    // What the server will not have read by the time a write gets there:
    // pipewire-pulse's ring past the quantum a cycle may take meanwhile;
    // and with PulseAudio, which rewinds its sink to take again what it
    // read, what is not yet heard by then.
    std::int64_t rewindable() override {
        Locked lock(*this);
        return rewindable_now();
    }

    // Silence goes over the frames at once, so that nothing taken back is
    // heard whatever comes next; the next write goes in their place.
    std::int64_t rewind(std::int64_t count) override {
        Locked lock(*this);
        const std::int64_t n = std::min(count, rewindable_now());
        if (n <= 0) {
            return 0;
        }
        if (pa_->pa_stream_write(stream_, kSilence, static_cast<std::size_t>(n * kFrameBytes), nullptr,
                                 (written_ - n - server_end_) * kFrameBytes, PA_SEEK_RELATIVE) < 0) {
            return 0;
        }
        server_end_ = written_;
        written_ -= n;
        return n;
    }

    // After an underflow: the server starts the stream again by itself once
    // a period is queued; it is placed anew from its answers.
    std::int64_t recover(std::int64_t status) override {
        Locked lock(*this);
        if (status != device_status::kUnderrun || failed_ || stream_failed_) {
            return device_status::kFailed;
        }
        underrun_ = false;
        forget_answers();
        return 0;
    }

    void close() override {
        if (pa_ == nullptr) {
            return;
        }
        pa_->pa_threaded_mainloop_lock(loop_);
        forget_answers();
        drop_stream();
        if (context_ != nullptr) {
            pa_->pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_->pa_context_disconnect(context_);
            pa_->pa_context_unref(context_);
            context_ = nullptr;
        }
        pa_->pa_threaded_mainloop_unlock(loop_);
        pa_ = nullptr;
    }

private:
    class Locked {
    public:
        explicit Locked(PulseDevice& d) : d_(d) {
            if (d_.pa_ != nullptr) {
                d_.pa_->pa_threaded_mainloop_lock(d_.loop_);
            }
        }
        ~Locked() {
            if (d_.pa_ != nullptr) {
                d_.pa_->pa_threaded_mainloop_unlock(d_.loop_);
            }
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        PulseDevice& d_;
    };

    // Placed by its first answers alone, pipewire-pulse's stream is placed
    // early, and so more of it counted as read than was: what may be taken
    // back is known from the first answer, if not yet when it is heard.
    std::int64_t rewindable_now() const {
        if (trouble() < 0 || !estimate_.known()) {
            return 0;
        }
        const std::int64_t now = monotonic_deadline::now_ns();
        const std::int64_t first_at = estimate_.first_frame_at(now);
        std::int64_t fixed = 0;
        if (pipewire_) {
            // Its ring past what the cycles will have read by the time a
            // write gets there, a quantum each (pulse_timing.h): none
            // before its first cycle is seen.
            if (quantum_.quantum() <= 0 || quantum_.last_read() < 0) {
                return 0;
            }
            fixed = pulse_timing::unread_at(now + kWriteWayNs, first_at, quantum_.last_read(), quantum_.quantum(),
                                            sink_ns_);
        } else {
            fixed = timing::frames_in(now + kRewindMarginNs - first_at);
        }
        return std::clamp<std::int64_t>(written_ - fixed, 0, timing::kRate);
    }

    // Under the lock: what stops the stream from being used now, or 0.
    std::int64_t trouble() const {
        if (pa_ == nullptr || failed_ || stream_failed_ || pa_->pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return device_status::kFailed;
        }
        return underrun_ ? device_status::kUnderrun : 0;
    }

    bool connect_context() {
        failed_ = false;
        stream_failed_ = false;
        underrun_ = false;
        server_named_ = false;
        written_ = 0;
        server_end_ = 0;
        quantum_.reset();
        waiting_.reset(true);
        sink_ns_ = 0;
        context_ = pa_->pa_context_new(pa_->pa_threaded_mainloop_get_api(loop_), "ticker");
        if (context_ == nullptr) {
            return false;
        }
        pa_->pa_context_set_state_callback(context_, on_context_state, this);
        // Never a server of its own: without one, ALSA's default is tried.
        return pa_->pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }

    // A stream refused by a server that has just started (pipewire-pulse
    // before its session manager has made a sink the default) is asked for
    // again for a while: else ALSA's pulse plugin, tried next a moment
    // later, takes the server for the rest of the run.
    bool stream_taken(std::int64_t period_ns, std::int64_t buffer_ns, std::int64_t until) {
        const std::int64_t refused_until = std::min(until, monotonic_deadline::now_ns() + kRefusedNs);
        for (;;) {
            if (connect_stream(period_ns, buffer_ns) && wait_until([this] { return stream_ready(); }, until)) {
                return true;
            }
            if (failed_ || monotonic_deadline::now_ns() + kRefusedTickNs > refused_until) {
                return false;  // the server gone, or refusing for good
            }
            drop_stream();
            pa_->pa_threaded_mainloop_unlock(loop_);
            woken_.wait(kRefusedTickNs);
            pa_->pa_threaded_mainloop_lock(loop_);
        }
    }

    void drop_stream() {
        if (stream_ != nullptr) {
            pa_->pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_->pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
            pa_->pa_stream_set_moved_callback(stream_, nullptr, nullptr);
            pa_->pa_stream_disconnect(stream_);
            pa_->pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        stream_failed_ = false;
    }

    bool context_ready() const { return pa_->pa_context_get_state(context_) == PA_CONTEXT_READY; }
    bool stream_ready() const { return pa_->pa_stream_get_state(stream_) == PA_STREAM_READY; }

    bool ask_server_name() {
        pa_operation* o = pa_->pa_context_get_server_info(context_, on_server_info, this);
        if (o == nullptr) {
            return false;
        }
        pa_->pa_operation_unref(o);
        return true;
    }

    bool connect_stream(std::int64_t period_ns, std::int64_t buffer_ns) {
        const pa_sample_spec format{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(timing::kRate), 1};
        pa_channel_map mono{};
        mono.channels = 1;
        mono.map[0] = PA_CHANNEL_POSITION_MONO;
        stream_ = pa_->pa_stream_new(context_, "ticker", &format, &mono);
        if (stream_ == nullptr) {
            return false;
        }
        pa_->pa_stream_set_state_callback(stream_, on_stream_state, this);
        pa_->pa_stream_set_underflow_callback(stream_, on_underflow, this);
        pa_->pa_stream_set_moved_callback(stream_, on_moved, this);
        const auto bytes = [](std::int64_t ns) {
            return static_cast<std::uint32_t>(timing::frames_in(ns) * kFrameBytes);
        };
        // The buffer asked for is what the server may ask to have queued
        // (tlength): room for a whole tone at once. Early requests: the
        // server asks for a period at a time as it plays, and asks its sink
        // for a latency of one period, not of the buffer; the player keeps
        // only its fill queued. It starts once a period is queued (prebuf),
        // and after an underflow again so.
        pa_buffer_attr attr{};
        attr.maxlength = bytes(buffer_ns);
        attr.tlength = bytes(buffer_ns);
        attr.prebuf = bytes(period_ns);
        attr.minreq = bytes(period_ns);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_EARLY_REQUESTS);
        return pa_->pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) >= 0;
    }

    // Under the lock, which is let go while it waits: until `done`, a
    // failure or the time is up.
    template <typename Done>
    bool wait_until(Done done, std::int64_t until) {
        while (!failed_ && !stream_failed_ && !done()) {
            const std::int64_t left = until - monotonic_deadline::now_ns();
            if (left <= 0) {
                return false;
            }
            pa_->pa_threaded_mainloop_unlock(loop_);
            woken_.wait(left);
            pa_->pa_threaded_mainloop_lock(loop_);
        }
        return !failed_ && !stream_failed_;
    }

    void ask_timing(std::int64_t now) {
        if (asking_ != nullptr || now - asked_at_ < kAskEveryNs) {
            return;
        }
        asking_ = pa_->pa_stream_update_timing_info(stream_, on_timing, this);
        asked_at_ = now;
    }

    void forget_answers() {
        if (asking_ != nullptr) {
            pa_->pa_operation_cancel(asking_);
            pa_->pa_operation_unref(asking_);
            asking_ = nullptr;
        }
        estimate_.reset();
        quantum_.reset();
        waiting_.reset(false);
    }

    // The callbacks, on the main loop's thread with its lock held.
    static void on_context_state(pa_context* c, void* data) {
        auto* d = static_cast<PulseDevice*>(data);
        const pa_context_state_t s = d->pa_->pa_context_get_state(c);
        if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) {
            d->failed_ = true;  // refused, or the server gone
        }
        d->woken_.notify();
    }

    static void on_server_info(pa_context*, const pa_server_info* info, void* data) {
        auto* d = static_cast<PulseDevice*>(data);
        // pipewire-pulse calls itself "PulseAudio (on PipeWire x.y.z)"; its
        // answers are a cycle old, and so placed by their latest (pulse_timing.h).
        const bool pipewire =
            info != nullptr && info->server_name != nullptr && std::strstr(info->server_name, "PipeWire") != nullptr;
        d->estimate_.set_error(pipewire ? pulse_timing::AnswerError::kEarly : pulse_timing::AnswerError::kBothWays);
        d->pipewire_ = pipewire;
        d->server_named_ = true;
        d->woken_.notify();
    }

    static void on_stream_state(pa_stream* s, void* data) {
        auto* d = static_cast<PulseDevice*>(data);
        const pa_stream_state_t state = d->pa_->pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            d->stream_failed_ = true;  // refused, or gone with its server
        }
        d->woken_.notify();
    }

    static void on_underflow(pa_stream*, void* data) { static_cast<PulseDevice*>(data)->underrun_ = true; }

    // On another sink now, of another latency: placed anew from its answers,
    // and the one asked for before the move is not waited for.
    static void on_moved(pa_stream*, void* data) { static_cast<PulseDevice*>(data)->forget_answers(); }

    static void on_timing(pa_stream* s, int success, void* data) {
        auto* d = static_cast<PulseDevice*>(data);
        // Both clocks together: the server's stamp is on the wall clock.
        const std::int64_t received = monotonic_deadline::now_ns();
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        if (d->asking_ != nullptr) {
            d->pa_->pa_operation_unref(d->asking_);
            d->asking_ = nullptr;
        }
        const pa_timing_info* t = success ? d->pa_->pa_stream_get_timing_info(s) : nullptr;
        if (t == nullptr || t->read_index_corrupt) {
            return;
        }
        // Not its transport_usec, which for playback is the request's way
        // there; the answer is as of the server's stamp, and the way back
        // (this thread woken late, on a busy machine) is no part of it.
        pulse_timing::TimingInfo info;
        info.sent_ns = d->asked_at_;
        info.received_ns = received;
        info.wall_sec = static_cast<std::int64_t>(wall.tv_sec);
        info.wall_nsec = static_cast<std::int64_t>(wall.tv_nsec);
        info.stamp_sec = static_cast<std::int64_t>(t->timestamp.tv_sec);
        info.stamp_usec = static_cast<std::int64_t>(t->timestamp.tv_usec);
        info.read_index_bytes = static_cast<std::int64_t>(t->read_index);
        info.sink_usec = static_cast<std::int64_t>(t->sink_usec);
        const pulse_timing::Answer answer = pulse_timing::answer_of(info, kFrameBytes);
        // Not placed by it while not playing (before its start, or run dry),
        // but when it starts is bounded by the last such.
        if (!t->playing) {
            d->waiting_.add(answer);
            return;
        }
        d->sink_ns_ = info.sink_usec * 1000;
        d->quantum_.playing(answer.read_index, d->waiting_);
        d->estimate_.add(answer, d->waiting_);
    }

    const PulseApi* pa_ = nullptr;  // while a stream is open
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_operation* asking_ = nullptr;  // the timing asked for, until it is answered
    std::int64_t asked_at_ = 0;
    std::int64_t written_ = 0;  // frames written since it opened: its write index
    // The server's write index: past written_ by what was taken back and
    // covered with silence, which the next write goes over.
    std::int64_t server_end_ = 0;
    bool pipewire_ = false;     // pipewire-pulse
    std::int64_t sink_ns_ = 0;  // the sink's latency, as last answered
    pulse_timing::WaitingAnswer waiting_;
    pulse_timing::QuantumWatch quantum_;
    pulse_timing::HeardEstimate estimate_;
    // Set by the callbacks, under the lock.
    bool failed_ = false;         // the connection refused, or the server gone
    bool stream_failed_ = false;  // the stream refused, or gone
    bool underrun_ = false;       // ran dry, not yet recovered
    bool server_named_ = false;
    Wakeup woken_;  // by any of them, while it opens
};

}  // namespace

std::unique_ptr<SoundDevice> make_pulse_device() noexcept {
    return std::unique_ptr<SoundDevice>(new (std::nothrow) PulseDevice());
}
