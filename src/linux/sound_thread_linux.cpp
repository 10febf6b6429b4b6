// The sound service's platform on Linux: its devices, its thread and that
// thread's priority.
#include <pthread.h>
#include <sched.h>

#include "sound_platform.h"
#include "wakeup.h"

namespace {

// The ways to a sound server, in the order tried at every open.
constexpr DeviceMaker kDevices[] = {
#ifdef TICKER_PIPEWIRE
    // PipeWire's own stream: its graph tells when each frame is heard, to
    // the frame, and it reaches the server whatever ALSA's default is.
    make_pipewire_device,
#endif
#ifdef TICKER_PULSE
    // A pulse server's own stream: its raw timing answers place the tones
    // from the first, where ALSA's pulse plugin hands on libpulse's smoothed
    // latency, which takes seconds to settle.
    make_pulse_device,
#endif
    // ALSA's default: whatever the user configured, a server's plugin, dmix
    // or a card.
    make_alsa_device,
};

}  // namespace

std::unique_ptr<SoundDevice> make_platform_device(const Wakeup&) noexcept {
    return make_first_that_opens(kDevices, sizeof kDevices / sizeof kDevices[0]);
}

namespace {

void* run_thread(void* service) {
    run_sound_thread(service);
    return nullptr;
}

// Below the servers' own threads, as sound clients take.
constexpr int kRealtimePriority = 10;

}  // namespace

bool start_sound_thread(void* service) noexcept {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    pthread_t thread;
    const bool started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_create(&thread, &attr, run_thread, service) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

// Where the user has the right to one (root, or a limit that allows it).
void raise_sound_thread_priority() noexcept {
    const sched_param param{kRealtimePriority};
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}
