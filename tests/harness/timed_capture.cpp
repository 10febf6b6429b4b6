#include "timed_capture.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

constexpr std::int64_t kSecondNs = 1000000000;
constexpr std::int64_t kRate = 48000;

std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t last_change_of_second_ns() {
    const std::int64_t mono = monotonic_ns();
    return mono - wall_ns() % kSecondNs;
}

void sleep_until_into_second(std::int64_t phase_ns, std::int64_t at_least_ns) {
    std::int64_t wait = ((phase_ns - wall_ns() % kSecondNs) % kSecondNs + kSecondNs) % kSecondNs;
    while (wait < at_least_ns) {
        wait += kSecondNs;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
}

TimedCapture::TimedCapture(const SoundServer& server, std::string wav, Sink sink)
    : wav_(std::move(wav)),
      recorder_(sink == Sink::kTest ? server.record(wav_, SoundServer::Timing::kTimed)
                                    : server.record_other_sink(wav_)),
      watcher_([this] { watch(); }) {}

TimedCapture::~TimedCapture() {
    try {
        stop();
    } catch (const std::exception&) {
        // a recording not whole is reported by the stop() that a reading calls
    }
}

void TimedCapture::stop() {
    if (watcher_.joinable()) {
        done_ = true;
        watcher_.join();
        stop_recording(*recorder_);
    }
}

SinkTimes TimedCapture::times() const {
    SinkTimes t;
    t.origin = origin_;
    // The pace of the recording, from how its file grew: on PulseAudio the
    // monitor's record stream gains frames while a stream plays into the
    // sink (110 ppm with ticker playing, from the sink's rewinds), so that a
    // tone a minute in reads 6.6 ms late at the nominal rate.
    if (growth_.size() >= 100) {
        double mean_x = 0;
        double mean_y = 0;
        for (const auto& [frames, at] : growth_) {
            mean_x += static_cast<double>(frames);
            mean_y += static_cast<double>(at);
        }
        mean_x /= static_cast<double>(growth_.size());
        mean_y /= static_cast<double>(growth_.size());
        double sxy = 0;
        double sxx = 0;
        for (const auto& [frames, at] : growth_) {
            sxy += (static_cast<double>(frames) - mean_x) * (static_cast<double>(at) - mean_y);
            sxx += (static_cast<double>(frames) - mean_x) * (static_cast<double>(frames) - mean_x);
        }
        const double slope = sxx > 0 ? sxy / sxx : 0;
        // Within 0.1 % of the nominal rate, or the fit is not to be trusted.
        if (std::abs(slope * kRate / 1e9 - 1) < 1e-3) {
            t.ns_per_frame = slope;
        }
    }
    // The recorder's own times, when the last frame of each read was
    // captured: their median, against the odd read held up.
    std::FILE* f = std::fopen((wav_ + ".times").c_str(), "r");
    if (f == nullptr) {
        return t;
    }
    std::vector<std::int64_t> at;
    long long frames = 0;
    long long captured = 0;
    while (std::fscanf(f, "%lld %lld", &frames, &captured) == 2) {
        at.push_back(captured - static_cast<std::int64_t>(static_cast<double>(frames) * t.ns_per_frame));
    }
    std::fclose(f);
    if (at.empty()) {
        return t;
    }
    std::sort(at.begin(), at.end());
    t.origin = at[at.size() / 2];
    return t;
}

wav_analysis::Wav TimedCapture::wav() const {
    wav_analysis::Wav w;
    wav_analysis::read_wav(wav_, &w);
    return w;
}

void TimedCapture::watch() {
    // Timed late under the load it measures, a look would place the
    // recording late: realtime where allowed, above the spinners.
    const sched_param realtime{20};
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime);
    std::int64_t seen = -1;
    while (!done_) {
        struct stat st {};
        const std::int64_t at = monotonic_ns();
        if (::stat(wav_.c_str(), &st) == 0 && st.st_size != seen) {
            seen = st.st_size;
            const std::int64_t frames = std::max<std::int64_t>(0, (st.st_size - 44) / 2);
            origin_ = std::min(origin_, at - frames * kSecondNs / kRate);
            growth_.emplace_back(frames, at);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

std::vector<std::optional<TimedTone>> tones_at_changes(const std::vector<std::int64_t>& changes,
                                                       const std::vector<wav_analysis::Segment>& tones,
                                                       const SinkTimes& times) {
    // A tone written ahead may be heard a little before its change, never 50 ms.
    constexpr std::int64_t kEarlyNs = 50000000;
    // A recording begun after the first tone could have begun would take a
    // tone it missed the start of for one cut, or for one missing.
    if (!changes.empty() && times.origin > changes.front() - kEarlyNs) {
        throw std::runtime_error("the recording began " + std::to_string((times.origin - changes.front()) / 1000000) +
                                 " ms after the first change of second it is to judge, less 50 ms");
    }
    std::vector<std::optional<TimedTone>> found;
    std::size_t next = 0;
    for (const std::int64_t change : changes) {
        while (next < tones.size() && times.at(tones[next].begin) < change - kEarlyNs) {
            ++next;
        }
        if (next == tones.size() || times.at(tones[next].begin) - change > 300000000) {
            found.emplace_back();
            continue;
        }
        found.push_back(TimedTone{times.at(tones[next].begin) - change, times.at(tones[next].end) - change});
        ++next;
    }
    return found;
}
