// Records an ALSA capture device to a WAV file until SIGINT or SIGTERM, and
// beside it, for each read, when its last frame was captured on this
// machine's monotonic clock: "frames_so_far ns" per line.
// usage: monitor_recorder WAV TIMES [DEVICE]   (DEVICE: "default")
// It exits 3 when ALSA reports an overrun: the file then joins what came
// either side, and a whole tone in it could read cut. A cycle the plugin's
// own thread misses is lost without a report.
//
// The tests' recorder for PipeWire. pw-record takes each quantum on its main
// thread, and one held up past a quantum loses it; here the plugin's own
// realtime thread fills a two-second buffer, so a late reader loses nothing.
#include <alsa/asoundlib.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stop_request.h"
#include "wav_header.h"

namespace {

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s WAV TIMES [DEVICE [PERIOD]]\n", argv[0]);
        return 2;
    }
    stop_request::on_int_and_term();

    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, argc > 3 ? argv[3] : "default", SND_PCM_STREAM_CAPTURE, 0);
    if (err < 0) {
        std::fprintf(stderr, "open: %s\n", snd_strerror(err));
        return 1;
    }
    // Periods of 1024 frames unless told, as pw-record asks: the graph's
    // quantum is the smallest any node asks for, and the recorder is not to
    // set it.
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1024;
    snd_pcm_uframes_t buffer = 96000;
    unsigned rate = 48000;
    if ((err = snd_pcm_hw_params_any(pcm, hw)) >= 0 &&
        (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) >= 0 &&
        (err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) >= 0 &&
        (err = snd_pcm_hw_params_set_channels(pcm, hw, 1)) >= 0 &&
        (err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) >= 0 &&
        (err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) >= 0 &&
        (err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) >= 0) {
        err = snd_pcm_hw_params(pcm, hw);
    }
    if (err < 0) {
        std::fprintf(stderr, "params: %s\n", snd_strerror(err));
        return 1;
    }
    std::FILE* wav = std::fopen(argv[1], "wb");
    std::FILE* times = std::fopen(argv[2], "w");
    if (wav == nullptr || times == nullptr) {
        std::fprintf(stderr, "cannot write %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    wav_header::write(wav);
    std::fflush(wav);
    static std::int16_t buf[4800];
    long long frames = 0;
    bool lost = false;
    while (!stop_request::asked()) {
        const snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf, sizeof buf / sizeof buf[0] / 8);
        if (n < 0) {
            if (n == -EINTR) {
                continue;
            }
            std::fprintf(stderr, "read at frame %lld: %s\n", frames, snd_strerror(static_cast<int>(n)));
            lost = true;
            if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) {
                break;
            }
            continue;
        }
        snd_pcm_sframes_t delay = 0;
        const long long at = now_ns();
        if (snd_pcm_delay(pcm, &delay) < 0) {
            delay = 0;
        }
        std::fwrite(buf, sizeof buf[0], static_cast<std::size_t>(n), wav);
        std::fflush(wav);
        frames += n;
        // The frame just read was captured `delay` frames before now.
        std::fprintf(times, "%lld %lld\n", frames, at - delay * 1000000000LL / 48000);
        std::fflush(times);
    }
    std::fclose(wav);
    std::fclose(times);
    snd_pcm_close(pcm);
    return lost ? 3 : 0;
}
