// Real sound servers for the tests, each in a private runtime directory with
// one null sink, "ticker_test", whose monitor the tests record. Every process
// is in a process group of its own and ended with the server.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

// The ways ticker reaches a server. Where it is to go through ALSA alone,
// PipeWire's own socket is put out of its reach (a runtime directory of
// its own, empty).
enum class Stack {
    kPulseAudio,     // ALSA's pulse plugin to a real PulseAudio
    kPipeWire,       // PipeWire's own API, to PipeWire with WirePlumber
    kPipeWireAlsa,   // ALSA's pipewire plugin to the same
    kPipeWirePulse,  // ALSA's pulse plugin to pipewire-pulse
};

// Every stack, by a name fit for a test's.
struct NamedStack {
    const char* name;
    Stack stack;
};
inline constexpr NamedStack kAllStacks[] = {
    {"PulseAudio", Stack::kPulseAudio},
    {"PipeWire", Stack::kPipeWire},
    {"PipeWireAlsa", Stack::kPipeWireAlsa},
    {"PipeWirePulse", Stack::kPipeWirePulse},
};
inline void PrintTo(const NamedStack& s, std::ostream* os) { *os << s.name; }

// Why this suite cannot use real servers, or nothing: under emulation the
// ALSA plugins of the emulated architecture are not installed.
std::string why_no_sound_servers();

class SoundServer {
public:
    // Started at once, or only once start() is called (a server that appears
    // while a client already runs).
    enum class Start { kNow, kLater };
    SoundServer(const TempDir& dir, Stack stack, Start when = Start::kNow);
    ~SoundServer();

    // The environment a client needs ("ALSA_CONFIG_PATH=...", the runtime directory).
    const std::vector<std::string>& client_env() const { return client_env_; }

    // Records the sink to a WAV file; returns once sound is flowing into it.
    // On PipeWire a whole recording is the server's own, of every cycle it
    // played; a timed one is a client's, on the monitor, that says beside it
    // in WAV.times when its frames were captured, and is whole only while
    // the client keeps up. On PulseAudio a whole one is parec's, and a timed
    // one the same client's through the pulse plugin.
    enum class Timing { kWhole, kTimed };
    std::unique_ptr<ChildProcess> record(const std::string& wav_path, Timing timed = Timing::kWhole) const;

    // Who plays into the server now, by the names the server knows its
    // streams by (node.name on PipeWire, application.name on PulseAudio).
    std::vector<std::string> playing_streams() const;

    void start();
    // The process that serves the stream: stopped, continued, killed, started again.
    void stall();
    void resume();
    void kill();
    void restart();

private:
    Command recorder(const std::string& wav_path, Timing timed) const;
    std::string sink_fifo() const;
    ChildProcess* serving() const;

    const TempDir& dir_;
    Stack stack_;
    std::string run_;
    std::vector<std::string> server_env_;
    std::vector<std::string> client_env_;
    std::unique_ptr<ChildProcess> dbus_;
    std::unique_ptr<ChildProcess> pulseaudio_;
    std::unique_ptr<ChildProcess> pipewire_;
    std::unique_ptr<ChildProcess> wireplumber_;
    std::unique_ptr<ChildProcess> pipewire_pulse_;
};

// Ends a recorder so that it writes out what it holds, then reaps it;
// throws if the recording is not whole.
void stop_recording(ChildProcess& recorder);
