// What the tone player needs of a sound device, and nothing of any sound API:
// one mono 16-bit playback stream at tone_timing::kRate. On Linux a PipeWire
// client of its own (sound_device_pipewire.cpp) where a PipeWire server
// answers, else a pulse client of its own (sound_device_pulse.cpp) where a
// pulse server does, else ALSA's default (sound_device_alsa.cpp), each tried
// in turn at every open (first_that_opens.cpp); on Windows WASAPI's
// default endpoint (sound_device_wasapi.cpp); the tests script one of their
// own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Every call answers a count of frames (>= 0) or one of these.
namespace device_status {
constexpr std::int64_t kUnderrun = -1;   // ran out of frames, or says it did: recover it
constexpr std::int64_t kSuspended = -2;  // the system was suspended: recover it
constexpr std::int64_t kAgain = -3;      // not yet: ask again soon
constexpr std::int64_t kFailed = -4;     // gone for good: close it
}  // namespace device_status

// The sizes a stream was given, in frames, and how its room comes.
struct StreamShape {
    std::int64_t buffer = 0;
    std::int64_t period = 0;
    // What it must be kept filled to, where its server needs more queued
    // than usual; 0: the usual.
    std::int64_t fill = 0;
    // Its room comes in steps of a period, freed only once that period has
    // played, as its server asks for more (ALSA's pulse plugin).
    bool room_in_steps = false;
};

// When the next frame written will be heard, on the monotonic clock, as of
// the end of the call that gave it.
struct HeardAt {
    std::int64_t at = -1;  // below zero: it cannot say now
    // Placed from too few answers: heard then or later, by up to a cycle.
    // Where a late tone goes, not where one is written ahead.
    bool early = false;
    // Where `at` wanders from one answer to the next (a plugin's smoothed
    // figure), one that does not: where Beep's own tone goes, so that each
    // is heard at the same delay after its call. Below zero: `at` itself.
    std::int64_t steady_at = -1;
    bool known() const { return at >= 0; }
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
    // When the next frame written will be heard, the server's own latency
    // included; not known when it cannot say now.
    virtual HeardAt heard_at() = 0;
    // Frames taken of count (0: none now).
    virtual std::int64_t write(const std::int16_t* frames, std::int64_t count) = 0;
    // How many of the frames written last it can still replace: not yet
    // taken by its server or card, by a margin that its server's next take
    // cannot cross. 0 where nothing written can be replaced (WASAPI, the
    // ALSA plugins of sound servers).
    virtual std::int64_t rewindable() { return 0; }
    // Takes back up to count of the frames written last, at most
    // rewindable(): the next frames written go in their place. How many it
    // took back (0: none now, as when its server was taking frames just then).
    virtual std::int64_t rewind(std::int64_t /*count*/) { return 0; }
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
// The first of these that opens, tried in their order at every open;
// nothing when none can be made (no memory).
using DeviceMaker = std::unique_ptr<SoundDevice> (*)() noexcept;
std::unique_ptr<SoundDevice> make_first_that_opens(const DeviceMaker* makers, std::size_t count) noexcept;
