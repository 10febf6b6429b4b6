#include "sound_servers.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_needs.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Where scripts/deps unpacked pipewire-alsa and pipewire-pulse: Debian 12's
// packages of them conflict with pulseaudio, so they are not installed.
const std::string kPipeWireExtra = TICKER_PIPEWIRE_EXTRA;
// Where it unpacked PipeWire 1.4 and WirePlumber 0.5, a root with usr/.
const std::string kPipeWire1_4 = TICKER_PIPEWIRE_1_4;
// Where the clients find ALSA's pulse and pipewire plugins: this machine's
// (""), or, under emulation, those of the emulated architecture that
// scripts/deps unpacked with its sound libraries.
const std::string kClientAlsaPlugins = TICKER_CLIENT_ALSA_PLUGINS;

// Whoever holds the returned pointer owns the process; the class ends one by resetting its
// pointer.
std::unique_ptr<ChildProcess> spawn(std::vector<std::string> argv, std::vector<std::string> env,
                                    const std::string& log) {
    Command cmd;
    cmd.argv = std::move(argv);
    cmd.extra_env = std::move(env);
    cmd.stdout_path = log;
    cmd.stderr_path = log;  // a file, so that no amount of logging can block a server
    return std::make_unique<ChildProcess>(cmd);
}

// The condition is tried before the clock is read, so it is tested at least once even with a zero
// timeout. A slow condition can overrun the deadline by the length of its own call.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

const std::string kMachineLibs = "/usr/lib/x86_64-linux-gnu";

// PipeWire's ALSA plugin of this machine, for a release's server: what the recorders load.
std::string pipewire_plugin(PipeWireRelease release) {
    return (release == PipeWireRelease::k1_4 ? kPipeWire1_4 : kPipeWireExtra) + kMachineLibs +
           "/alsa-lib/libasound_module_pcm_pipewire.so";
}

// The ALSA configuration's line that has a client load the plugin of that
// type ("pipewire", "pulse") from where the client's architecture has it.
std::string client_plugin_type(const std::string& type, PipeWireRelease release) {
    std::string lib;
    if (!kClientAlsaPlugins.empty()) {
        lib = kClientAlsaPlugins + "/libasound_module_pcm_" + type + ".so";
    } else if (type == "pipewire") {
        lib = pipewire_plugin(release);
    } else {
        return "";  // the machine's own, where ALSA looks
    }
    if (!exists(lib)) {
        throw std::runtime_error("no ALSA " + type + " plugin at " + lib + " (scripts/deps test unpacks it)");
    }
    return "pcm_type." + type + " { lib \"" + lib + "\" }\n";
}

}  // namespace

SoundServer::SoundServer(const TempDir& dir, Stack stack, Start when, SinkFormat format, PipeWireRelease release)
    : dir_(dir), stack_(stack), format_(format), release_(release), run_(dir.file("run")) {
    require(Need::kSoundServer);
    if (format != SinkFormat::kMono16 && !runs_pulseaudio(stack)) {
        throw std::invalid_argument("a stereo float sink only on PulseAudio");
    }
    if (release == PipeWireRelease::k1_4 && runs_pulseaudio(stack)) {
        throw std::invalid_argument("PipeWire 1.4 runs no PulseAudio");
    }
    // Missing, a failure: a suite that skipped these would pass untried.
    if (release == PipeWireRelease::k1_4 && !exists(program("pipewire"))) {
        throw std::runtime_error("no PipeWire 1.4 at " + program("pipewire") + " (scripts/deps test fetches it)");
    }
    mkdir(run_.c_str(), 0700);
    const std::string config = dir.file("config");
    server_env_ = {"HOME=" + run_,
                   "XDG_RUNTIME_DIR=" + run_,
                   "PIPEWIRE_RUNTIME_DIR=" + run_,
                   "XDG_CONFIG_HOME=" + config,
                   "DBUS_SESSION_BUS_ADDRESS=unix:path=" + run_ + "/bus",
                   "PULSE_SERVER=unix:" + run_ + "/pulse/native"};
    std::string pcm;
    if (stack == Stack::kPipeWire || stack == Stack::kPipeWireAlsa) {
        // Its server named, so that the plugin finds it where ticker's own
        // client is told there is none.
        pcm = client_plugin_type("pipewire", release) + "pcm.!default { type pipewire server \"" + run_ +
              "/pipewire-0\" }\n";
    } else {
        pcm = client_plugin_type("pulse", release) + "pcm.!default { type pulse server \"unix:" + run_ +
              "/pulse/native\" }\n";
    }
    write_file(dir.file("asound.conf"), pcm);
    if (!runs_pulseaudio(stack)) {
        write_file(dir.file("record.conf"), "pcm_type.pipewire { lib \"" + pipewire_plugin(release) +
                                                "\" }\npcm.!default { type pipewire capture_node \"ticker_test\" }\n");
    } else {
        // The monitor through the pulse plugin, whose delay answers time it.
        write_file(dir.file("record.conf"), "pcm.!default { type pulse server \"unix:" + run_ +
                                                "/pulse/native\" device \"ticker_test.monitor\" }\n");
    }
    // Through ALSA alone, ticker is given a runtime directory of its own,
    // where its own clients find no socket; the plugins are given their
    // servers by path. Through pipewire-pulse, the pulse socket alone is named.
    std::string client_run = run_;
    if (stack == Stack::kPipeWireAlsa || stack == Stack::kPipeWirePulse || stack == Stack::kPulseAudioAlsa) {
        client_run = dir.file("client-run");
        mkdir(client_run.c_str(), 0700);
    }
    client_env_ = {"ALSA_CONFIG_PATH=" + dir.file("asound.conf"), "XDG_RUNTIME_DIR=" + client_run,
                   "PIPEWIRE_RUNTIME_DIR=" + client_run};
    if (stack == Stack::kPipeWirePulse) {
        client_env_.push_back("PULSE_SERVER=unix:" + run_ + "/pulse/native");
    }

    if (release == PipeWireRelease::k1_4) {
        // Run from the build tree: its libraries, plugins, modules and
        // configuration, for the servers and their clients alike, as a user
        // of 1.4 has them. PipeWire reads its configuration's fragments only
        // beside its configuration when told where that is: so the test's
        // own directory holds both. WirePlumber 0.5 reads its own format,
        // and would take Debian 12's 0.4 files for its own: its search is
        // named in full.
        const std::string lib = kPipeWire1_4 + kMachineLibs;
        std::filesystem::create_directories(config + "/pipewire");
        for (const auto& entry : std::filesystem::directory_iterator(kPipeWire1_4 + "/usr/share/pipewire")) {
            if (entry.is_regular_file()) {
                std::filesystem::create_symlink(entry.path(), config + "/pipewire/" + entry.path().filename().string());
            }
        }
        const std::vector<std::string> env = {
            "LD_LIBRARY_PATH=" + lib,
            "SPA_PLUGIN_DIR=" + lib + "/spa-0.2",
            "PIPEWIRE_MODULE_DIR=" + lib + "/pipewire-0.3",
            "PIPEWIRE_CONFIG_DIR=" + config + "/pipewire",
            "WIREPLUMBER_MODULE_DIR=" + lib + "/wireplumber-0.5",
            "WIREPLUMBER_DATA_DIR=" + kPipeWire1_4 + "/usr/share/wireplumber",
            "WIREPLUMBER_CONFIG_DIR=" + config + "/wireplumber:" + kPipeWire1_4 + "/usr/share/wireplumber"};
        server_env_.insert(server_env_.end(), env.begin(), env.end());
        client_env_.insert(client_env_.end(), env.begin(), env.end());
        // No hardware to watch, and no bus: the test's servers see the null sink alone.
        std::filesystem::create_directories(config + "/wireplumber/wireplumber.conf.d");
        write_file(
            config + "/wireplumber/wireplumber.conf.d/ticker-test.conf",
            "wireplumber.profiles = { main = {\n"
            "  hardware.audio = disabled hardware.bluetooth = disabled hardware.video-capture = disabled\n"
            "  support.dbus = disabled support.reserve-device = disabled monitor.alsa.reserve-device = disabled\n"
            "  support.portal-permissionstore = disabled script.client.access-portal = disabled\n"
            "  support.logind = disabled monitor.bluez.seat-monitoring = disabled } }\n");
    }

    if (!runs_pulseaudio(stack)) {
        std::filesystem::create_directories(config + "/pipewire/pipewire.conf.d");
        write_file(config + "/pipewire/pipewire.conf.d/ticker-test.conf",
                   "context.objects = [ { factory = adapter args = { factory.name = support.null-audio-sink\n"
                   "  node.name = ticker_test media.class = Audio/Sink audio.position = [ MONO ]\n"
                   "  audio.rate = 48000 } } ]\n");
        // The sink's recording, written by the server in the cycle that plays
        // it. The FIFO is made here, so that it outlives a server that is
        // killed and started again, and a recorder keeps reading it.
        write_file(config + "/pipewire/pipewire.conf.d/ticker-recording.conf",
                   "context.modules = [ { name = libpipewire-module-pipe-tunnel args = {\n"
                   "  tunnel.mode = capture pipe.filename = \"" +
                       sink_fifo() +
                       "\"\n"
                       "  audio.format = S16 audio.rate = 48000 audio.channels = 1 audio.position = [ MONO ]\n"
                       "  target.object = ticker_test\n"
                       "  stream.props = { node.name = ticker_test_recording stream.capture.sink = true } } } ]\n");
        if (mkfifo(sink_fifo().c_str(), 0600) != 0) {
            throw std::runtime_error("cannot make " + sink_fifo());
        }
    }
    if (release == PipeWireRelease::kDebian12 && !runs_pulseaudio(stack)) {
        // WirePlumber 0.4 wants a session bus; this one is the test's own.
        dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + run_ + "/bus"},
                      server_env_, dir.file("dbus.log"));
        if (!wait_for([&] { return exists(run_ + "/bus"); }, seconds(10))) {
            throw std::runtime_error("dbus-daemon did not come up");
        }
    }
    if (when == Start::kNow) {
        start();
    }
}

SoundServer::~SoundServer() {
    // Clients go before what they are connected to: the loopback, pipewire-pulse and WirePlumber
    // before PipeWire, and the bus last. Resetting a pointer that was never filled does nothing,
    // so the one list serves every stack.
    for (auto* p : {&loopback_, &pipewire_pulse_, &wireplumber_, &pipewire_, &pulseaudio_, &dbus_}) {
        p->reset();
    }
}

void SoundServer::start() {
    if (runs_pulseaudio(stack_)) {
        mkdir((run_ + "/pulse").c_str(), 0700);
        pulseaudio_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                             "--disable-shm=yes", "--log-target=stderr", "-L",
                             "module-native-protocol-unix auth-anonymous=1 socket=" + run_ + "/pulse/native", "-L",
                             format_ == SinkFormat::kStereoFloat
                                 ? "module-null-sink sink_name=ticker_test rate=48000 channels=2 format=float32le"
                                 : "module-null-sink sink_name=ticker_test rate=48000 channels=1 format=s16le"},
                            server_env_, dir_.file("pulseaudio.log"));
    } else {
        if (!pipewire_) {
            pipewire_ = spawn({program("pipewire")}, server_env_, dir_.file("pipewire.log"));
            if (!wait_for([&] { return exists(run_ + "/pipewire-0"); }, seconds(10))) {
                throw std::runtime_error("pipewire did not come up: " + read_file(dir_.file("pipewire.log")));
            }
            wireplumber_ = spawn({program("wireplumber")}, server_env_, dir_.file("wireplumber.log"));
        }
        if (stack_ == Stack::kPipeWirePulse) {
            // 1.4's among its own configuration (PIPEWIRE_CONFIG_DIR).
            const std::string conf = release_ == PipeWireRelease::k1_4
                                         ? "pipewire-pulse.conf"
                                         : kPipeWireExtra + "/usr/share/pipewire/pipewire-pulse.conf";
            pipewire_pulse_ = spawn({program("pipewire"), "-c", conf}, server_env_, dir_.file("pipewire-pulse.log"));
        }
    }
    const bool pulse = runs_pulseaudio(stack_) || stack_ == Stack::kPipeWirePulse;
    if (pulse && !wait_for([&] { return exists(run_ + "/pulse/native"); }, seconds(10))) {
        throw std::runtime_error("no pulse socket");
    }
}

// The process a client's stream reaches first. On kPipeWirePulse that is pipewire-pulse, while the
// PipeWire behind it runs on through a stall or a kill. Null before start() and after kill().
ChildProcess* SoundServer::serving() const {
    switch (stack_) {
        case Stack::kPulseAudio:
        case Stack::kPulseAudioAlsa:
            return pulseaudio_.get();
        case Stack::kPipeWire:
        case Stack::kPipeWireAlsa:
            return pipewire_.get();
        case Stack::kPipeWirePulse:
            return pipewire_pulse_.get();
    }
    return nullptr;
}

std::string SoundServer::sink_fifo() const { return run_ + "/ticker_test.fifo"; }

std::string SoundServer::program(const std::string& name) const {
    return release_ == PipeWireRelease::k1_4 ? kPipeWire1_4 + "/usr/bin/" + name : name;
}

// Needs a running server, as serving() is dereferenced unchecked. A stopped process keeps its
// sockets open, so its clients meet silence and not a closed connection.
void SoundServer::stall() { serving()->send(SIGSTOP); }
void SoundServer::resume() { serving()->send(SIGCONT); }

void SoundServer::kill() {
    if (stack_ == Stack::kPipeWire || stack_ == Stack::kPipeWireAlsa) {
        wireplumber_.reset();
        pipewire_.reset();
        for (const char* socket : {"pipewire-0", "pipewire-0.lock", "pipewire-0-manager", "pipewire-0-manager.lock"}) {
            std::filesystem::remove(run_ + "/" + socket);
        }
    } else {
        (runs_pulseaudio(stack_) ? pulseaudio_ : pipewire_pulse_).reset();
        std::filesystem::remove(run_ + "/pulse/native");
    }
}

// On PulseAudio a sink from add_other_sink() is lost here and must be added again, as the new
// process loads just the modules on its command line.
void SoundServer::restart() {
    kill();
    start();
}

// Chooses the recorder by server and timing, without starting it. timed_conf names a file in the
// test's directory and counts for timed recordings alone: the whole ones are tied to ticker_test,
// so another sink can only be recorded timed.
Command SoundServer::recorder(const std::string& wav_path, Timing timed, const std::string& timed_conf) const {
    Command cmd;
    if (runs_pulseaudio(stack_) && timed == Timing::kTimed) {
        // Periods of 2 ms: a null sink renders blocks as short as its
        // clients' latencies ask, and its monitor takes each block whole as
        // it is rendered, up to a block before the sink's own timing says it
        // is played. With the recorder's 1024 frames, the blocks were 21.3 ms
        // and the onsets read 5 to 7 ms late, from one run to the next; with
        // 240, 0 ms; with 96, 0.6 ms: the reference is early by up to 2 ms.
        cmd.argv = {MONITOR_RECORDER_BINARY, wav_path, wav_path + ".times", "default", std::to_string(timed_period_)};
        cmd.extra_env = {"ALSA_CONFIG_PATH=" + dir_.file(timed_conf)};
    } else if (runs_pulseaudio(stack_)) {
        cmd.argv = {"parec",
                    "--server=unix:" + run_ + "/pulse/native",
                    "--device=ticker_test.monitor",
                    "--rate=48000",
                    "--channels=1",
                    "--format=s16le",
                    "--file-format=wav",
                    "--latency-msec=20",
                    wav_path};
    } else if (timed == Timing::kTimed) {
        // No period is passed here, so time_recordings_by_periods_of() has no effect on PipeWire.
        // The property makes the capture stream take what a sink plays instead of a microphone's
        // input.
        cmd.argv = {MONITOR_RECORDER_BINARY, wav_path, wav_path + ".times"};
        cmd.extra_env = {"ALSA_CONFIG_PATH=" + dir_.file(timed_conf), "PIPEWIRE_PROPS={ stream.capture.sink = true }"};
    } else {
        cmd.argv = {PIPE_RECORDER_BINARY, sink_fifo(), wav_path};
    }
    // The recorder runs in the server's environment and not the client's, so it reaches the
    // sockets even on stacks that hide them from the client.
    cmd.extra_env.insert(cmd.extra_env.end(), server_env_.begin(), server_env_.end());
    cmd.stdout_path = dir_.file("recorder.log");
    cmd.stderr_path = dir_.file("recorder.log");
    return cmd;
}

std::unique_ptr<ChildProcess> SoundServer::record(const std::string& wav_path, Timing timed) const {
    return started_recording(recorder(wav_path, timed), wav_path);
}

std::string SoundServer::pactl(const std::vector<std::string>& args) const {
    Command cmd;
    cmd.argv = {"pactl", "--server=unix:" + run_ + "/pulse/native"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.extra_env = server_env_;
    cmd.extra_env.push_back("LC_ALL=C");  // its listings read in English
    cmd.stdout_path = dir_.file("pactl.txt");
    cmd.stderr_path = dir_.file("pactl.log");
    ChildProcess child(cmd);
    const auto status = child.wait_exit(seconds(10));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        throw std::runtime_error("pactl failed: " + read_file(dir_.file("pactl.log")));
    }
    return read_file(dir_.file("pactl.txt"));
}

std::vector<std::string> SoundServer::playing_formats() const {
    // A line a stream: its index, sink, client and driver, then its format.
    std::vector<std::string> formats;
    std::istringstream lines(pactl({"list", "short", "sink-inputs"}));
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field) {
            at = line.find('\t', at == 0 ? 0 : at + 1);
        }
        if (at != std::string::npos) {
            formats.push_back(line.substr(at + 1));
        }
    }
    return formats;
}

void SoundServer::add_other_sink() {
    pactl({"load-module", "module-null-sink", "sink_name=ticker_other", "rate=48000", "channels=1", "format=s16le"});
    // Its monitor through the plugin of the server's kind, as the timed recorder of ticker_test.
    write_file(dir_.file("record-other.conf"),
               runs_pulseaudio(stack_) ? "pcm.!default { type pulse server \"unix:" + run_ +
                                             "/pulse/native\" device \"ticker_other.monitor\" }\n"
                                       : "pcm_type.pipewire { lib \"" + pipewire_plugin(release_) +
                                             "\" }\npcm.!default { type pipewire capture_node \"ticker_other\" }\n");
}

std::unique_ptr<ChildProcess> SoundServer::record_other_sink(const std::string& wav_path) const {
    Command cmd = recorder(wav_path, Timing::kTimed, "record-other.conf");
    // Logs of its own, because a recorder of ticker_test may be running at the same time and
    // writing to recorder.log.
    cmd.stdout_path = dir_.file("recorder-other.log");
    cmd.stderr_path = dir_.file("recorder-other.log");
    return started_recording(cmd, wav_path);
}

void SoundServer::move_stream_to_other_sink() const {
    // "INDEX\tSINK\t...", a line a stream.
    std::istringstream streams(pactl({"list", "short", "sink-inputs"}));
    std::string index;
    // Extraction stops at the tab, so "42\t1\t..." gives "42", the first stream listed. An empty
    // listing leaves nothing to extract and throws.
    if (!(streams >> index)) {
        throw std::runtime_error("no stream to move");
    }
    pactl({"move-sink-input", index, "ticker_other"});
}

void SoundServer::add_lagging_sink(double seconds_late) {
    loopback_ = spawn({program("pw-loopback"), "--delay=" + std::to_string(seconds_late),
                       "--capture-props=media.class=Audio/Sink node.name=ticker_lag audio.position=[ MONO ]",
                       "--playback-props=target.object=ticker_test node.passive=true audio.position=[ MONO ]"},
                      server_env_, dir_.file("loopback.log"));
    const auto listed = [&] {
        Command cmd;
        cmd.argv = {program("pw-cli"), "ls", "Node"};
        cmd.extra_env = server_env_;
        cmd.stdout_path = dir_.file("nodes.txt");
        cmd.stderr_path = dir_.file("nodes.log");
        ChildProcess lister(cmd);
        return lister.wait_exit(seconds(10)) &&
               read_file(dir_.file("nodes.txt")).find("ticker_lag") != std::string::npos;
    };
    if (!wait_for(listed, seconds(10))) {
        throw std::runtime_error("the loopback did not come up: " + read_file(dir_.file("loopback.log")));
    }
    client_env_.push_back("PIPEWIRE_NODE=ticker_lag");
}

// Each recording needs a fresh path: a long enough file left there by an earlier one could pass
// for flowing sound at once. On a timeout the exception destroys the recorder's owner as it
// leaves.
std::unique_ptr<ChildProcess> SoundServer::started_recording(const Command& command,
                                                             const std::string& wav_path) const {
    auto recorder = std::make_unique<ChildProcess>(command);
    // Sound is flowing once a quarter of a second of it has reached the file.
    const auto flowing = [&] {
        // Until the recorder has made its file, file_size fails; the error code turns that into
        // "not yet" instead of an exception.
        std::error_code ec;
        const auto size = std::filesystem::file_size(wav_path, ec);
        // 44 bytes of WAV header, then 48000 frames a second of one 2-byte sample: a quarter of a
        // second is 24000 bytes, so the file must grow past 24044.
        return !ec && size > 44 + 48000 * 2 / 4;
    };
    if (!wait_for(flowing, seconds(15))) {
        throw std::runtime_error("the recorder got no sound: " + read_file(command.stderr_path));
    }
    return recorder;
}

void stop_recording(ChildProcess& recorder) {
    recorder.send(SIGINT);
    // The status is taken before kill_and_wait(), so the verdict below rests on how the recorder
    // ended by itself within the five seconds.
    const auto status = recorder.wait_exit(seconds(5));
    recorder.kill_and_wait();
    // A recording with a hole would blame the program for it.
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
        throw std::runtime_error("the recorder failed or lost frames (exit status " +
                                 std::to_string(WEXITSTATUS(*status)) + "); see recorder.log");
    }
}

namespace {

// A property's quoted value on a line of pw-cli's or pactl's listing, "name = "value"".
std::optional<std::string> property(const std::string& line, const std::string& name) {
    const auto at = line.find(name + " = \"");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // The 4 steps over the space, equals sign, space and opening quote: node.name is 9 long, so
    // its value begins 13 characters after the match. A line without a closing quote gives
    // nothing.
    const auto from = at + name.size() + 4;
    const auto to = line.find('"', from);
    return to == std::string::npos ? std::nullopt : std::optional<std::string>(line.substr(from, to - from));
}

}  // namespace

std::vector<std::string> SoundServer::playing_streams() const {
    const bool pulseaudio = runs_pulseaudio(stack_);
    Command cmd;
    cmd.argv = pulseaudio
                   ? std::vector<std::string>{"pactl", "--server=unix:" + run_ + "/pulse/native", "list", "sink-inputs"}
                   : std::vector<std::string>{program("pw-cli"), "ls", "Node"};
    cmd.extra_env = server_env_;
    const std::string listing = dir_.file("streams.txt");
    cmd.stdout_path = listing;
    cmd.stderr_path = dir_.file("streams.log");
    ChildProcess lister(cmd);
    if (!lister.wait_exit(seconds(10))) {
        throw std::runtime_error("listing the server's streams took too long");
    }
    std::vector<std::string> names;
    std::istringstream lines(read_file(listing));
    std::string name;
    bool output = false;
    for (std::string line; std::getline(lines, line);) {
        if (pulseaudio) {
            if (auto app = property(line, "application.name")) {
                names.push_back(*app);
            }
            continue;
        }
        // pw-cli: a node a block, each begun by its id.
        if (line.rfind("\tid ", 0) == 0) {
            name.clear();
            output = false;
        }
        if (auto n = property(line, "node.name")) {
            name = *n;
        }
        if (auto c = property(line, "media.class")) {
            output = *c == "Stream/Output/Audio";
        }
        if (output && !name.empty()) {
            names.push_back(name);
            name.clear();
            output = false;
        }
    }
    return names;
}
