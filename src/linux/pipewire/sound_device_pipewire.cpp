// The sound device on PipeWire's own API: the only file that calls PipeWire.
// Its library is loaded at the first open (dlopen), so that ticker runs where
// PipeWire is not installed, and every failure, from a missing library to a
// server that refuses the stream, is an open that fails: ALSA's default is
// then tried instead.
//
// The player writes into a ring (frame_ring.h); the stream's process
// callback, on PipeWire's realtime data thread, reads a quantum from it each
// cycle and reports the cycle's timing (pipewire_timing.h), from which the
// delay tells exactly when the next frame written is heard.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "frame_ring.h"
#include "monotonic_deadline.h"
#include "pipewire_timing.h"
#include "server_lookup.h"
#include "sound_device.h"
#include "tone_timing.h"
#include "wakeup.h"

namespace {

namespace timing = tone_timing;
using server_lookup::env;
using server_lookup::find;
using server_lookup::is_socket;

#ifndef TICKER_PIPEWIRE_LIBRARY
#define TICKER_PIPEWIRE_LIBRARY "libpipewire-0.3.so.0"
#endif
// The library's soname since 0.3; a test build names one that is missing.
constexpr const char* kLibrary = TICKER_PIPEWIRE_LIBRARY;

// How long a server whose socket answers has to accept the stream. One that
// has stalled (SIGSTOP) is waited for, as ALSA's plugins wait, so that the
// stream comes back its own way once it goes on, not through ALSA; one that
// never answers gives way to ALSA after this. Beep does not wait on it.
constexpr std::int64_t kOpenNs = 5000 * timing::kMs;

// The functions used, each named once, found in the library by that name.
// pw_stream_get_time_n and pw_buffer.requested make it PipeWire 0.3.50 or later.
#define TICKER_PIPEWIRE_FUNCTIONS(F) \
    F(pw_init)                       \
    F(pw_log_set)                    \
    F(pw_log_set_level)              \
    F(pw_thread_loop_new)            \
    F(pw_thread_loop_start)          \
    F(pw_thread_loop_lock)           \
    F(pw_thread_loop_unlock)         \
    F(pw_thread_loop_get_loop)       \
    F(pw_context_new)                \
    F(pw_context_connect)            \
    F(pw_core_disconnect)            \
    F(pw_properties_new)             \
    F(pw_stream_new)                 \
    F(pw_stream_add_listener)        \
    F(pw_stream_connect)             \
    F(pw_stream_destroy)             \
    F(pw_stream_dequeue_buffer)      \
    F(pw_stream_queue_buffer)        \
    F(pw_stream_get_time_n)

// Each member named and typed as the function it holds.
struct PipeWireApi {
#define TICKER_PIPEWIRE_MEMBER(name) decltype(&::name) name;
    TICKER_PIPEWIRE_FUNCTIONS(TICKER_PIPEWIRE_MEMBER)
#undef TICKER_PIPEWIRE_MEMBER
};

// Logs nothing: ticker writes nothing but the seconds.
void log_nothing(void*, spa_log_level, const char*, int, const char*, const char*, ...) {}
void logv_nothing(void*, spa_log_level, const char*, int, const char*, const char*, va_list) {}
void logt_nothing(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*, const char*, ...) {}
void logtv_nothing(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*, const char*, va_list) {}
void topic_init_nothing(void*, spa_log_topic*) {}
const spa_log_methods kLogNothing{SPA_VERSION_LOG_METHODS, log_nothing,       logv_nothing, logt_nothing,
                                  logtv_nothing,           topic_init_nothing};
spa_log silent_log{{SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, {&kLogNothing, nullptr}}, SPA_LOG_LEVEL_NONE};

// Loaded and started once, never unloaded: nothing while it cannot be.
const PipeWireApi* api() {
    static PipeWireApi functions;
    static const PipeWireApi* const loaded = [] {
        PipeWireApi* a = server_lookup::load(kLibrary, functions, [](void* lib, PipeWireApi& f) {
            bool found = true;
#define TICKER_PIPEWIRE_FIND(name) found = found && find(lib, #name, f.name);
            TICKER_PIPEWIRE_FUNCTIONS(TICKER_PIPEWIRE_FIND)
#undef TICKER_PIPEWIRE_FIND
            return found;
        });
        if (a != nullptr) {
            a->pw_init(nullptr, nullptr);
            a->pw_log_set(&silent_log);
            a->pw_log_set_level(SPA_LOG_LEVEL_NONE);
        }
        return a;
    }();
    return loaded;
}

// Whether a server's socket is where a client looks for it, as PipeWire
// looks: so that with none (most reopens, where there is no PipeWire) the
// library is not touched at all. A remote named in a way this does not know
// (a list, say) is left to the library to find.
bool server_socket_found() {
    const char* remote = env("PIPEWIRE_REMOTE");
    const std::string name = remote != nullptr ? remote : "pipewire-0";
    if (name.find_first_of(",[ ") != std::string::npos) {
        return true;
    }
    if (name[0] == '/') {
        return is_socket(name);
    }
    const char* dir = env("PIPEWIRE_RUNTIME_DIR");
    dir = dir != nullptr ? dir : env("XDG_RUNTIME_DIR");
    dir = dir != nullptr ? dir : env("USERPROFILE");
    // A system-wide server's, where newer versions look when no directory is set.
    return is_socket(std::string(dir != nullptr ? dir : "/run/pipewire") + "/" + name);
}

// The process's one loop and context, made at the first open that finds a
// server and kept, so that a reopen only connects again.
struct Connection {
    pw_thread_loop* loop = nullptr;
    bool started = false;
    pw_context* context = nullptr;
};

Connection* connection(const PipeWireApi& pw) {
    static Connection c;
    if (c.context != nullptr) {
        return &c;
    }
    if (c.loop == nullptr) {
        c.loop = pw.pw_thread_loop_new("ticker-pipewire", nullptr);
    }
    if (!c.started) {
        // A thread refused (a process limit): the loop is kept, started again at the next open.
        c.started = c.loop != nullptr && pw.pw_thread_loop_start(c.loop) >= 0;
        if (!c.started) {
            return nullptr;
        }
    }
    pw.pw_thread_loop_lock(c.loop);
    // client-rt.conf: a realtime data thread where the system allows one.
    c.context = pw.pw_context_new(pw.pw_thread_loop_get_loop(c.loop),
                                  pw.pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (c.context == nullptr) {
        c.context = pw.pw_context_new(pw.pw_thread_loop_get_loop(c.loop), nullptr, 0);
    }
    pw.pw_thread_loop_unlock(c.loop);
    return c.context != nullptr ? &c : nullptr;
}

class PipeWireDevice final : public SoundDevice {
public:
    PipeWireDevice() : ring_(timing::frames_in(timing::kBufferNs)) {}
    ~PipeWireDevice() override { close(); }

    bool open(std::int64_t period_ns, std::int64_t /*buffer_ns*/, StreamShape& got) override {
        close();
        if (!woken_.ok() || !server_socket_found()) {
            return false;
        }
        const PipeWireApi* pw = api();
        Connection* c = pw != nullptr ? connection(*pw) : nullptr;
        if (c == nullptr) {
            return false;
        }
        pw_ = pw;
        loop_ = c->loop;
        ring_.clear();
        board_.clear();
        quantum_ = pipewire_timing::quantum_for(period_ns);
        node_made_ = false;
        failed_ = false;
        pw->pw_thread_loop_lock(loop_);
        const bool connected = connect(*pw, c->context);
        pw->pw_thread_loop_unlock(loop_);
        if (!connected || !wait_for_node()) {
            close();
            return false;
        }
        got.buffer = ring_.capacity();
        got.period = quantum_;
        got.fill = timing::kServerFillPeriods * quantum_;
        return true;
    }

    std::int64_t avail() override { return failed_ ? device_status::kFailed : ring_.room(); }

    HeardAt heard_at() override {
        const std::optional<pipewire_timing::Cycle> cycle = board_.read();
        // No cycle yet (not yet linked), or none to be read now.
        if (failed_ || !cycle || cycle->at_ns < 0) {
            return HeardAt{};
        }
        const std::int64_t now = monotonic_deadline::now_ns();
        return HeardAt{pipewire_timing::heard_at(*cycle, ring_.written(), now)};
    }

    std::int64_t write(const std::int16_t* frames, std::int64_t count) override {
        return failed_ ? device_status::kFailed : ring_.put(frames, count);
    }

    // What the process callback has not yet read of the ring: the graph
    // has none of it.
    std::int64_t rewindable() override { return failed_ ? 0 : ring_.unread(); }
    std::int64_t rewind(std::int64_t count) override { return failed_ ? 0 : ring_.take_back(count); }

    // It never runs dry or is suspended to the player: a cycle that finds
    // the ring short is made up with silence.
    std::int64_t recover(std::int64_t /*status*/) override { return device_status::kFailed; }

    void close() override {
        if (pw_ == nullptr) {
            return;
        }
        pw_->pw_thread_loop_lock(loop_);
        if (stream_ != nullptr) {
            pw_->pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        if (core_ != nullptr) {
            spa_hook_remove(&core_listener_);
            pw_->pw_core_disconnect(core_);
            core_ = nullptr;
        }
        pw_->pw_thread_loop_unlock(loop_);
        pw_ = nullptr;
    }

private:
    bool connect(const PipeWireApi& pw, pw_context* context) {
        core_ = pw.pw_context_connect(context, nullptr, 0);
        if (core_ == nullptr) {
            return false;
        }
        static const pw_core_events core_events = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = on_core_error;
            return e;
        }();
        spa_zero(core_listener_);
        pw_core_add_listener(core_, &core_listener_, &core_events, this);
        // The quantum asked for, as both ALSA plugins ask it.
        const std::string latency = std::to_string(quantum_) + "/" + std::to_string(timing::kRate);
        stream_ = pw.pw_stream_new(
            core_, "ticker",
            pw.pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_APP_NAME,
                                 "ticker", PW_KEY_NODE_NAME, "ticker", PW_KEY_NODE_LATENCY, latency.c_str(), nullptr));
        if (stream_ == nullptr) {
            return false;
        }
        static const pw_stream_events stream_events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = on_state_changed;
            e.process = on_process;
            return e;
        }();
        spa_zero(stream_listener_);
        pw.pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

        std::uint8_t pod[512];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, pod, sizeof pod);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S16;
        info.rate = timing::kRate;
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        const spa_pod* params[] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_RT_PROCESS);
        return pw.pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) >= 0;
    }

    // Until the server has made the stream's node, or refused it, or the time is up.
    bool wait_for_node() {
        const std::int64_t until = monotonic_deadline::now_ns() + kOpenNs;
        while (!failed_ && !node_made_) {
            const std::int64_t left = until - monotonic_deadline::now_ns();
            if (left <= 0) {
                return false;
            }
            woken_.wait(left);
        }
        return !failed_;
    }

    static void on_state_changed(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* /*error*/) {
        auto* d = static_cast<PipeWireDevice*>(data);
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
            d->failed_ = true;  // refused, or the server gone
        } else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            d->node_made_ = true;
        }
        d->woken_.notify();
    }

    static void on_core_error(void* data, std::uint32_t id, int /*seq*/, int res, const char* /*message*/) {
        auto* d = static_cast<PipeWireDevice*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) {
            d->failed_ = true;  // the connection is gone
            d->woken_.notify();
        }
    }

    // On the realtime data thread: no lock, no allocation, no wait.
    static void on_process(void* data) {
        auto* d = static_cast<PipeWireDevice*>(data);
        pw_buffer* b = d->pw_->pw_stream_dequeue_buffer(d->stream_);
        if (b == nullptr) {
            return;
        }
        spa_data& out = b->buffer->datas[0];
        if (out.data == nullptr || out.chunk == nullptr) {
            d->pw_->pw_stream_queue_buffer(d->stream_, b);
            return;
        }
        constexpr std::int64_t kStride = sizeof(std::int16_t);
        const std::int64_t most = out.maxsize / kStride;
        const std::int64_t n = std::min<std::int64_t>(most, b->requested > 0 ? b->requested : d->quantum_);
        auto* frames = static_cast<std::int16_t*>(out.data);
        const std::int64_t got = d->ring_.read(frames, n);
        std::fill(frames + got, frames + n, std::int16_t{0});  // the ring ran short: silence, in time
        out.chunk->offset = 0;
        out.chunk->stride = kStride;
        out.chunk->size = static_cast<std::uint32_t>(n * kStride);
        d->pw_->pw_stream_queue_buffer(d->stream_, b);

        pw_time t{};
        if (d->pw_->pw_stream_get_time_n(d->stream_, &t, sizeof t) < 0 || t.rate.denom == 0) {
            return;
        }
        d->board_.publish(pipewire_timing::cycle_report(
            t.now, t.delay, t.rate.num, t.rate.denom, static_cast<std::int64_t>(t.buffered), n, d->ring_.frames_read(),
            monotonic_deadline::now_ns(), d->quantum_));
    }

    const PipeWireApi* pw_ = nullptr;  // while a stream is open
    pw_thread_loop* loop_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook core_listener_{};
    spa_hook stream_listener_{};
    FrameRing ring_;
    pipewire_timing::CycleBoard board_;
    std::int64_t quantum_ = 0;            // asked for at open, from the period
    std::atomic<bool> node_made_{false};  // the server has made the stream's node
    std::atomic<bool> failed_{false};     // refused, or the server gone
    Wakeup woken_;                        // by either
};

}  // namespace

std::unique_ptr<SoundDevice> make_pipewire_device() noexcept {
    try {
        return std::make_unique<PipeWireDevice>();
    } catch (...) {
        return nullptr;  // no memory for its ring
    }
}
