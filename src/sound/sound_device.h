// What the tone player needs of a sound device, and nothing of any sound API:
// one mono 16-bit playback stream at tone_timing::kRate. On Linux a PipeWire
// client of its own (sound_device_pipewire.cpp) where a PipeWire server
// answers, else a pulse client of its own (sound_device_pulse.cpp) where a
// pulse server does, else ALSA's default (sound_device_alsa.cpp), each tried
// in turn at every open (sound_device_chosen.cpp); on Windows WASAPI's
// default endpoint (sound_device_wasapi.cpp); the tests script one of their
// own.
#pragma once

#include <cstdint>
#include <memory>

// Every call answers a count of frames (>= 0) or one of these.
namespace device_status {
constexpr std::int64_t kUnderrun = -1;   // ran out of frames, or says it did: recover it
constexpr std::int64_t kSuspended = -2;  // the system was suspended: recover it
constexpr std::int64_t kAgain = -3;      // not yet: ask again soon
constexpr std::int64_t kFailed = -4;     // gone for good: close it
}  // namespace device_status

// The sizes a stream was given, in frames.
struct StreamShape {
    std::int64_t buffer = 0;
    std::int64_t period = 0;
    // What it must be kept filled to, where its server needs more queued
    // than usual; 0: the usual.
    std::int64_t fill = 0;
    // Its delay says exactly, at every call, when the next frame written is
    // heard: PipeWire's own stream, timed by its graph's every cycle; a pulse
    // stream, by its server's timing answers; WASAPI's, by its clock.
    bool timed = false;
};

class SoundDevice {
public:
    virtual ~SoundDevice() = default;
    // Opens the stream, asking for the period and buffer (in ns); false when
    // there is none. It starts to play by itself once a period is queued,
    // and stops only when it runs dry.
    virtual bool open(std::int64_t period_ns, std::int64_t buffer_ns, StreamShape& got) = 0;
    // Room for frames now.
    virtual std::int64_t avail() = 0;
    // How many frames are ahead of the next one written before it is heard,
    // the server's own latency included; below zero when it cannot say now.
    virtual std::int64_t delay() = 0;
    // Frames taken of count (0: none now).
    virtual std::int64_t write(const std::int16_t* frames, std::int64_t count) = 0;
    // After kUnderrun or kSuspended: 0 once the stream is prepared again,
    // empty, or kAgain, or kFailed.
    virtual std::int64_t recover(std::int64_t status) = 0;
    virtual void close() = 0;
    // A better way to the sound has come since it opened (Windows' default
    // endpoint changed): the stream is opened again between two tones.
    virtual bool wants_reopen() { return false; }
};

class Wakeup;

// ALSA's "default" device; nothing when it cannot be made (no memory).
std::unique_ptr<SoundDevice> make_alsa_device() noexcept;
// A stream of PipeWire's own, its library loaded at the first open; it
// opens only where a PipeWire server answers.
std::unique_ptr<SoundDevice> make_pipewire_device() noexcept;
// A stream of libpulse's own, its library loaded at the first open; it
// opens only where a pulse server answers (PulseAudio, pipewire-pulse).
std::unique_ptr<SoundDevice> make_pulse_device() noexcept;
// WASAPI's default render endpoint on Windows, in shared mode, setting
// `woken` each time its stream wants feeding.
std::unique_ptr<SoundDevice> make_wasapi_device(const Wakeup& woken) noexcept;
// The first of these that opens, tried in turn at every open.
std::unique_ptr<SoundDevice> make_first_that_opens(std::unique_ptr<SoundDevice> first,
                                                   std::unique_ptr<SoundDevice> second) noexcept;
