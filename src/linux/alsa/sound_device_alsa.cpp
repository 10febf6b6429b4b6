// The sound device through ALSA's "default": the only file that calls ALSA.
// It opens the stream non-blocking, so that no call waits on the device's
// room, and silences ALSA's own error messages: ticker writes nothing but the
// seconds.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>
#include <string_view>

#include "alsa_timing.h"
#include "monotonic_deadline.h"
#include "sound_device.h"
#include "tone_timing.h"

namespace {

// What the user configured: PipeWire or PulseAudio through their ALSA plugins
// on a desktop, dmix on the first card elsewhere.
constexpr const char* kDevice = "default";

enum class Plugin { kNone, kPulse, kPipeWire };

// A sound server's plugin, pulse or pipewire, by the name it gives itself.
Plugin server_plugin(snd_pcm_t* pcm) {
    snd_output_t* out = nullptr;
    if (snd_output_buffer_open(&out) < 0) {
        return Plugin::kNone;
    }
    char* text = nullptr;
    const std::size_t size = snd_pcm_dump(pcm, out) >= 0 ? snd_output_buffer_string(out, &text) : 0;
    // Not a C string: the buffer holds just its size.
    const std::string_view dump = text != nullptr ? std::string_view(text, size) : std::string_view();
    const Plugin found = dump.find("<-> PulseAudio PCM") != std::string_view::npos ? Plugin::kPulse
                         : dump.find("<-> PipeWire PCM") != std::string_view::npos ? Plugin::kPipeWire
                                                                                   : Plugin::kNone;
    snd_output_close(out);
    return found;
}

void silent_alsa_errors(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/, const char* /*fmt*/,
                        ...) {}

std::int64_t status_of(long err) {
    switch (err) {
        case -EPIPE:
            return device_status::kUnderrun;
        case -ESTRPIPE:
            return device_status::kSuspended;
        case -EAGAIN:
            return device_status::kAgain;
        default:
            return device_status::kFailed;
    }
}

class AlsaDevice final : public SoundDevice {
public:
    AlsaDevice() { snd_lib_error_set_handler(silent_alsa_errors); }
    ~AlsaDevice() override { close(); }

    bool open(std::int64_t period_ns, std::int64_t buffer_ns, StreamShape& got) override {
        close();
        if (snd_pcm_open(&pcm_, kDevice, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
            pcm_ = nullptr;
            return false;
        }
        if (!configure(static_cast<unsigned>(period_ns / 1000), static_cast<unsigned>(buffer_ns / 1000), got)) {
            close();
            return false;
        }
        const Plugin plugin = server_plugin(pcm_);
        if (plugin != Plugin::kNone) {
            got.fill = tone_timing::kServerFillPeriods * got.period;
        }
        // The pulse plugin frees room only as its server asks for more, a
        // period at a time, and its delay is libpulse's own figure.
        got.room_in_steps = plugin == Plugin::kPulse;
        estimate_.reset(monotonic_deadline::now_ns(), got, plugin == Plugin::kPulse);
        // A plugin of its own (a sound server's, through the ioplug API) has
        // handed its frames on as they came, and one that writes a file has
        // written them: taking them back would only move its pointer.
        const snd_pcm_type_t type = snd_pcm_type(pcm_);
        rewinds_ = plugin == Plugin::kNone && type != SND_PCM_TYPE_IOPLUG && type != SND_PCM_TYPE_FILE;
        return true;
    }

    // What the card has not yet played, but what its DMA may be reading.
    std::int64_t rewindable() override {
        if (!rewinds_) {
            return 0;
        }
        const snd_pcm_sframes_t n = snd_pcm_rewindable(pcm_);
        return n > kRewindSafety ? n - kRewindSafety : 0;
    }

    std::int64_t rewind(std::int64_t count) override {
        if (!rewinds_ || count <= 0) {
            return 0;
        }
        const snd_pcm_sframes_t n = snd_pcm_rewind(pcm_, static_cast<snd_pcm_uframes_t>(count));
        if (n <= 0) {
            return 0;
        }
        estimate_.on_taken_back(n);
        return n;
    }

    std::int64_t avail() override {
        const snd_pcm_sframes_t n = snd_pcm_avail_update(pcm_);
        if (n < 0) {
            return status_of(n);
        }
        estimate_.on_avail(n, monotonic_deadline::now_ns());
        return n;
    }

    // By the estimate (alsa_timing.h), from the plugins' own figure: the
    // pipewire plugin's models the graph and its sink, the pulse plugin's is
    // the server's latency (EIO until its first timing update). As of the
    // call's end: it may take a lock and wait on a busy server.
    HeardAt heard_at() override {
        snd_pcm_sframes_t d = 0;
        const int r = snd_pcm_delay(pcm_, &d);
        const std::int64_t now = monotonic_deadline::now_ns();
        return estimate_.heard_at(r < 0 ? HeardAt{}
                                        : HeardAt{now + tone_timing::ns_of(std::max<snd_pcm_sframes_t>(d, 0))});
    }

    std::int64_t write(const std::int16_t* frames, std::int64_t count) override {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, frames, static_cast<snd_pcm_uframes_t>(count));
        if (n == -EAGAIN) {
            return 0;
        }
        if (n < 0) {
            return status_of(n);
        }
        estimate_.on_written(n);
        return n;
    }

    std::int64_t recover(std::int64_t status) override {
        if (status == device_status::kSuspended) {
            const int r = snd_pcm_resume(pcm_);
            if (r == -EAGAIN) {
                return device_status::kAgain;
            }
            // Resumed or not (a device that cannot, -ENOSYS), prepared below.
        } else if (status != device_status::kUnderrun) {
            return device_status::kFailed;
        }
        if (snd_pcm_prepare(pcm_) < 0) {
            return device_status::kFailed;
        }
        estimate_.on_underrun(monotonic_deadline::now_ns());
        return 0;
    }

    void close() override {
        if (pcm_ != nullptr) {
            snd_pcm_close(pcm_);
            pcm_ = nullptr;
        }
    }

private:
    bool configure(unsigned period_us, unsigned buffer_us, StreamShape& got) {
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        unsigned rate = tone_timing::kRate;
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
        got.buffer = static_cast<std::int64_t>(buffer);
        got.period = static_cast<std::int64_t>(period);

        // Starts by itself once a period is queued: the pulse plugin makes it
        // the server's prebuffer, so the stream starts again soon after an
        // underrun on the server's side too.
        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        return snd_pcm_sw_params_current(pcm_, sw) >= 0 &&
               snd_pcm_sw_params_set_start_threshold(pcm_, sw, period) >= 0 &&
               snd_pcm_sw_params_set_avail_min(pcm_, sw, period) >= 0 && snd_pcm_sw_params(pcm_, sw) >= 0 &&
               snd_pcm_prepare(pcm_) >= 0;
    }

    // Frames next to the card's pointer left alone: a card reads ahead of it.
    static constexpr snd_pcm_sframes_t kRewindSafety = tone_timing::frames_in(2 * tone_timing::kMs);
    snd_pcm_t* pcm_ = nullptr;
    bool rewinds_ = false;
    alsa_timing::HeardEstimate estimate_;
};

}  // namespace

std::unique_ptr<SoundDevice> make_alsa_device() noexcept {
    return std::unique_ptr<SoundDevice>(new (std::nothrow) AlsaDevice);
}
