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
// the servers' sockets are put out of its reach (a runtime directory of its
// own, empty); through pipewire-pulse, PipeWire's own is.
enum class Stack {
    kPulseAudio,      // its own pulse stream, to a real PulseAudio
    kPipeWire,        // PipeWire's own API, to PipeWire with WirePlumber
    kPipeWireAlsa,    // ALSA's pipewire plugin to the same
    kPipeWirePulse,   // its own pulse stream, to pipewire-pulse
    kPulseAudioAlsa,  // ALSA's pulse plugin to a real PulseAudio
};
// The stacks whose server is PulseAudio itself.
constexpr bool runs_pulseaudio(Stack s) { return s == Stack::kPulseAudio || s == Stack::kPulseAudioAlsa; }

// The PipeWire and WirePlumber a PipeWire stack's server runs: Debian 12's,
// installed (0.3.65, 0.4), or those that desktops run now (1.4, 0.5), from
// Debian 12's backports suite, unpacked into the build tree by scripts/deps
// and run from there, the clients' library and ALSA plugin with them.
enum class PipeWireRelease { kDebian12, k1_4 };

// A server's sinks: its own, and the second that a pulse server can be given.
enum class Sink { kTest, kOther };

// Every stack, by a name fit for a test's.
struct NamedStack {
    const char* name;
    Stack stack;
    PipeWireRelease release = PipeWireRelease::kDebian12;
};
inline constexpr NamedStack kAllStacks[] = {
    {"PulseAudio", Stack::kPulseAudio},
    {"PipeWire", Stack::kPipeWire},
    {"PipeWireAlsa", Stack::kPipeWireAlsa},
    {"PipeWirePulse", Stack::kPipeWirePulse},
};
// ALSA's pulse plugin, which a pulse server's own stream takes the place of:
// still the way where libpulse is missing.
inline constexpr NamedStack kPulsePlugin{"PulseAudioAlsa", Stack::kPulseAudioAlsa};
// The ways to PipeWire 1.4.
inline constexpr NamedStack kPipeWire1_4Stacks[] = {
    {"PipeWire1_4", Stack::kPipeWire, PipeWireRelease::k1_4},
    {"PipeWirePulse1_4", Stack::kPipeWirePulse, PipeWireRelease::k1_4},
    {"PipeWireAlsa1_4", Stack::kPipeWireAlsa, PipeWireRelease::k1_4},
};
inline void PrintTo(const NamedStack& s, std::ostream* os) { *os << s.name; }

// The test sink's samples: mono 16-bit, or on PulseAudio stereo float32,
// what Windows' engine usually mixes in (and Wine's then offers its
// clients). Its recordings are mono 16-bit either way, the server mixing
// its channels down.
enum class SinkFormat { kMono16, kStereoFloat };

class SoundServer {
public:
    // Started at once, or only once start() is called (a server that appears
    // while a client already runs).
    enum class Start { kNow, kLater };
    SoundServer(const TempDir& dir, Stack stack, Start when = Start::kNow, SinkFormat format = SinkFormat::kMono16,
                PipeWireRelease release = PipeWireRelease::kDebian12);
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
    // On PulseAudio a timed recording asks for periods this long, in frames
    // (96, 2 ms, unless told: see recorder()).
    void time_recordings_by_periods_of(int frames) { timed_period_ = frames; }

    // A pulse server's second null sink, "ticker_other", where a stream can
    // be moved (pactl, on PulseAudio and pipewire-pulse alike); its monitor
    // recorded as a timed recording is.
    void add_other_sink();
    std::unique_ptr<ChildProcess> record_other_sink(const std::string& wav_path) const;
    // The one stream playing moved to the other sink, as a user moves it.
    void move_stream_to_other_sink() const;

    // On PipeWire, a sink "ticker_lag" that plays into ticker_test this long
    // later (pw-loopback), as Bluetooth headphones lag; a client is sent
    // there by client_env() from then on.
    void add_lagging_sink(double seconds);

    // Who plays into the server now, by the names the server knows its
    // streams by (node.name on PipeWire, application.name on PulseAudio).
    std::vector<std::string> playing_streams() const;
    // On a pulse server, the samples each stream plays in, as pactl says
    // them ("float32le 2ch 48000Hz").
    std::vector<std::string> playing_formats() const;

    void start();
    // The process that serves the stream: stopped, continued, killed, started again.
    void stall();
    void resume();
    void kill();
    void restart();

private:
    // A timed one through the ALSA configuration of that name, the sink's own.
    Command recorder(const std::string& wav_path, Timing timed, const std::string& timed_conf = "record.conf") const;
    std::unique_ptr<ChildProcess> started_recording(const Command& recorder, const std::string& wav_path) const;
    // pactl with these arguments, to its end.
    std::string pactl(const std::vector<std::string>& args) const;
    std::string sink_fifo() const;
    // The release's program of that name: Debian 12's on the PATH, 1.4's from the build tree.
    std::string program(const std::string& name) const;
    ChildProcess* serving() const;

    const TempDir& dir_;
    Stack stack_;
    SinkFormat format_;
    PipeWireRelease release_;
    std::string run_;
    std::vector<std::string> server_env_;
    std::vector<std::string> client_env_;
    std::unique_ptr<ChildProcess> dbus_;
    std::unique_ptr<ChildProcess> pulseaudio_;
    std::unique_ptr<ChildProcess> pipewire_;
    std::unique_ptr<ChildProcess> wireplumber_;
    std::unique_ptr<ChildProcess> pipewire_pulse_;
    std::unique_ptr<ChildProcess> loopback_;
    int timed_period_ = 96;
};

// Ends a recorder so that it writes out what it holds, then reaps it;
// throws if the recording is not whole.
void stop_recording(ChildProcess& recorder);
