// A sink's recording placed on this machine's monotonic clock, so that a
// tone's onset can be held against the change of second it marks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "sound_servers.h"
#include "wav_analysis.h"

// The latest change of second of the UTC clock, on the monotonic clock (ns):
// read within a millisecond of a line, the change that line announces.
std::int64_t last_change_of_second_ns();
std::int64_t monotonic_ns();
// Sleeps until the first moment at least `at_least_ns` from now that is
// `phase_ns` (0 to a second) into its second of the UTC clock: a start at a
// chosen distance from a change of second.
void sleep_until_into_second(std::int64_t phase_ns, std::int64_t at_least_ns = 0);

// When a recording's frames reached the sink.
struct SinkTimes {
    std::int64_t origin = 0;  // ns, on the monotonic clock
    double ns_per_frame = 1e9 / 48000;
    std::int64_t at(std::size_t frame) const {
        return origin + static_cast<std::int64_t>(static_cast<double>(frame) * ns_per_frame);
    }
};

// The sink's monitor, recorded by a client that says when it captured each
// read (SoundServer::Timing::kTimed). Where it cannot say, the file's growth
// places it, late by what the recorder takes to deliver a frame, never early.
class TimedCapture {
public:
    TimedCapture(const SoundServer& server, std::string wav, Sink sink = Sink::kTest);
    ~TimedCapture();
    TimedCapture(const TimedCapture&) = delete;
    TimedCapture& operator=(const TimedCapture&) = delete;

    // Ends the recording; throws if it is not whole.
    void stop();
    // When its frames reached the sink.
    SinkTimes times() const;
    wav_analysis::Wav wav() const;

private:
    void watch();

    std::string wav_;
    std::unique_ptr<ChildProcess> recorder_;
    std::int64_t origin_ = INT64_MAX;
    std::vector<std::pair<std::int64_t, std::int64_t>> growth_;  // frames in the file, when seen
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

// Each change of second's tone in a timed recording: its onset and end
// against that change, in ns, or nothing where no tone began within
// (-50 ms, +300 ms) of it. Tones are taken in order, each for one change.
struct TimedTone {
    std::int64_t onset = 0;
    std::int64_t end = 0;
};
std::vector<std::optional<TimedTone>> tones_at_changes(const std::vector<std::int64_t>& changes,
                                                       const std::vector<wav_analysis::Segment>& tones,
                                                       const SinkTimes& times);
