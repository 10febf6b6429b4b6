// Preloaded into ticker by the latency bench: records when a tone's first
// samples reach ALSA (the snd_pcm_writei that carries sound after silence;
// the stream runs on silence between tones), as "tone <CLOCK_REALTIME ns>"
// lines in the file TICKER_BENCH_ALSA_LOG names.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

long long realtime_ns() {  // the clock the second boundaries are on
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void record(const char* call, long long when_ns) {
    static const int fd = [] {
        const char* path = std::getenv("TICKER_BENCH_ALSA_LOG");
        return path != nullptr ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }();
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%s %lld\n", call, when_ns);
    if (fd >= 0 && n > 0) {
        (void)!write(fd, line, static_cast<size_t>(n));
    }
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
    static const auto next = real<snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t)>("snd_pcm_writei");
    const snd_pcm_sframes_t n = next(pcm, buffer, size);
    // ticker writes 16-bit mono: any sample off zero is sound.
    const auto* samples = static_cast<const std::int16_t*>(buffer);
    bool sound = false;
    for (snd_pcm_uframes_t i = 0; i < size && !sound; ++i) {
        sound = samples[i] != 0;
    }
    static bool sounding = false;
    if (sound && !sounding) {
        record("tone", realtime_ns());  // on return: the tone's first samples are in ALSA's hands
    }
    sounding = sound;
    return n;
}
