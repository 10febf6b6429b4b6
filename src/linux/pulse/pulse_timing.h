// When the next frame written to a pulse server's stream is heard, from the
// server's own timing answers, not libpulse's smoothed and interpolated
// figure (which takes some ten seconds to settle): pure arithmetic, so that
// the tests run it on scripted answers.
//
// Each answer places the stream: the moment its first frame was heard, on
// this process's monotonic clock. How the placings err depends on the
// server, so they are pooled to fit:
//  - PulseAudio answers as of its reply, exactly, its sink's latency read at
//    that moment: placings err either way, a little (a real sink's latency
//    is its own estimate). Their mean.
//  - pipewire-pulse answers with the read index and delay of its last graph
//    cycle, stamped with the time of its reply: the frames taken that cycle
//    are counted as if already heard as the reply goes, and every placing is
//    early, by up to a quantum, never late. Their latest, the answer that
//    came just before a cycle, as an NTP client keeps the sample with the
//    least delay.
// A sound card's clock is not the monotonic clock: placings drift by its
// error (tens of ppm). Once several seconds are pooled, a line through the
// pools of each second follows it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "tone_timing.h"

namespace pulse_timing {

// How a server's placings err (see above).
enum class AnswerError {
    kBothWays,  // PulseAudio
    kEarly,     // pipewire-pulse, by up to a quantum
};

// One answer: at at_ns the server had taken read_index frames of the stream,
// and the frame at read_index is heard sink_ns after at_ns.
struct Answer {
    std::int64_t at_ns = 0;
    std::int64_t read_index = 0;
    std::int64_t sink_ns = 0;
};

// An answer from what libpulse hands over: the request sent and the reply
// received at sent_ns and received_ns on the monotonic clock; how long
// before it was received the server stamped its reply (stamp_age_ns: on the
// wall clock, read with the monotonic one as it is received); the read index
// in bytes of `frame_bytes` each; the sink's latency. The server answers as
// of its stamp. Where its clock is not this one's, libpulse stamps the reply
// half way through its round trip, and so is an age outside the round trip.
constexpr Answer answer_of(std::int64_t sent_ns, std::int64_t received_ns, std::int64_t stamp_age_ns,
                           std::int64_t read_index_bytes, std::int64_t frame_bytes, std::int64_t sink_ns) {
    const std::int64_t round_trip = std::max<std::int64_t>(0, received_ns - sent_ns);
    const std::int64_t age = stamp_age_ns >= 0 && stamp_age_ns <= round_trip ? stamp_age_ns : round_trip / 2;
    return Answer{received_ns - age, read_index_bytes / frame_bytes, sink_ns};
}

// A timing answer in libpulse's own units (pa_timing_info), with the moments
// this process saw it at.
struct TimingInfo {
    std::int64_t sent_ns = 0;      // the request sent, on the monotonic clock
    std::int64_t received_ns = 0;  // the reply received, on the monotonic clock
    std::int64_t wall_sec = 0;     // the wall clock, read as it was received
    std::int64_t wall_nsec = 0;
    std::int64_t stamp_sec = 0;  // its timestamp, a timeval on the wall clock
    std::int64_t stamp_usec = 0;
    std::int64_t read_index_bytes = 0;
    std::int64_t sink_usec = 0;
};

constexpr Answer answer_of(const TimingInfo& t, std::int64_t frame_bytes) {
    constexpr std::int64_t kNsPerSecond = 1000000000;
    constexpr std::int64_t kNsPerUs = 1000;
    const std::int64_t stamped = t.stamp_sec * kNsPerSecond + t.stamp_usec * kNsPerUs;
    const std::int64_t age = t.wall_sec * kNsPerSecond + t.wall_nsec - stamped;
    return answer_of(t.sent_ns, t.received_ns, age, t.read_index_bytes, frame_bytes, t.sink_usec * kNsPerUs);
}

// Answers are pooled a second at a time.
constexpr std::int64_t kPoolNs = 1000 * tone_timing::kMs;
// The drift is fitted through the last so many pools, and only once three
// are there: a line through fewer follows their noise.
constexpr int kFittedPools = 12;
constexpr int kFirstFit = 3;
// No sound card's clock is off by more: a fit steeper than this is noise.
constexpr double kMostDrift = 5e-4;
// Placed later than the estimate by more than this, or earlier (beyond how
// early the server's answers can be), three answers in a row: the stream has
// moved on (run dry and started again, moved to another sink, its sink's
// latency changed), and is placed anew from them. Each of pipewire-pulse's
// answers may be early by up to a quantum, but the latest of more than a
// quantum's worth is not: once a pool spans kMostEarlyNs, an answer is off
// too if it and the pool's latest are both early by more than this.
constexpr std::int64_t kMovedNs = 4 * tone_timing::kMs;
constexpr std::int64_t kMostEarlyNs =
    200 * tone_timing::kMs;  // pipewire-pulse's longest quantum, 8192 frames, and more
constexpr int kMovedAnswers = 3;
// A stream seen to start between two answers this near each other is placed
// by them as well as by answers that span a quantum: to their spacing.
constexpr std::int64_t kStartSeenNs = 6 * tone_timing::kMs;

// The last answer that said the stream was not yet playing (the frame at
// its read index not yet taken), since the stream began or was placed anew:
// read by the first answer since then that plays. pipewire-pulse starts a
// stream at a cycle, and that answer bounds when from below
// (HeardEstimate), and the frames its first cycles read count from its read
// index (QuantumWatch).
class WaitingAnswer {
public:
    // A stream just begun has read nothing; one placed anew has read what
    // it has.
    void reset(bool begun) {
        kept_ = false;
        begun_ = begun;
    }
    void add(const Answer& a) {
        kept_ = true;
        last_ = a;
    }
    // The last, or none.
    const Answer* last() const { return kept_ ? &last_ : nullptr; }
    // What the stream had read by then: 0 on a stream just begun that has
    // said nothing yet, -1 where it is not known.
    std::int64_t read() const { return kept_ ? last_.read_index : begun_ ? 0 : -1; }

private:
    bool kept_ = false;
    bool begun_ = false;
    Answer last_;
};

class HeardEstimate {
public:
    explicit HeardEstimate(AnswerError error = AnswerError::kBothWays) : error_(error) {}

    // The server's kind, known once connected; the answers so far are dropped.
    void set_error(AnswerError error) {
        error_ = error;
        reset();
    }
    // How late its answers' cycles may lag them: pipewire-pulse's quantum,
    // at most the stream's period.
    void set_cycle(std::int64_t ns) { cycle_ns_ = ns; }
    void reset() {
        start_seen_ = false;
        pools_ = 0;
        last_at_ = 0;
        current_ = Pool{};
        all_ = Pool{};
        outliers_ = 0;
    }
    bool known() const { return all_.count > 0; }
    // Known to a fraction of a ms: pipewire-pulse's latest answer is early
    // by up to a quantum until its answers span one, and so place a stream
    // that much early.
    bool settled() const {
        return known() &&
               (error_ == AnswerError::kBothWays || start_seen_ || pools_ > 0 || last_at_ - base_at_ >= cycle_ns_);
    }
    // The drift fitted, in ns a ns; 0 until it is.
    double drift() const { return pools_ < kFirstFit ? 0.0 : fit().slope; }

    // An answer that says the stream is playing. On pipewire-pulse the
    // first is placed no earlier than the last waiting answer bounds its
    // start, that answer's placing being early by up to a quantum.
    void add(const Answer& a, const WaitingAnswer& waiting = WaitingAnswer()) {
        std::int64_t placing = a.at_ns + a.sink_ns - tone_timing::ns_of(a.read_index);
        const Answer* waited = waiting.last();
        if (!known() && waited != nullptr && error_ == AnswerError::kEarly) {
            // The lesser latency of the two: the bound never placed late.
            const std::int64_t started_after =
                waited->at_ns + std::min(waited->sink_ns, a.sink_ns) - tone_timing::ns_of(waited->read_index);
            placing = std::max(placing, started_after);
            start_seen_ = a.at_ns - waited->at_ns <= kStartSeenNs;
        }
        if (!known()) {
            base_ = placing;
            base_at_ = a.at_ns;
        } else if (off_estimate(placing, a.at_ns)) {
            if (++outliers_ < kMovedAnswers) {
                return;
            }
            reset();
            base_ = placing;
            base_at_ = a.at_ns;
        }
        outliers_ = 0;
        last_at_ = a.at_ns;
        if (current_.count > 0 && a.at_ns - current_.began >= kPoolNs) {
            fitted_[pools_ % kFittedPools] = current_;
            ++pools_;
            current_ = Pool{};
        }
        current_.add(placing - base_, a.at_ns - base_at_, a.at_ns);
        if (pools_ < kFirstFit) {
            all_.add(placing - base_, a.at_ns - base_at_, a.at_ns);
        }
    }

    // When the stream's first frame is heard, as placed at `now`; only once known().
    std::int64_t first_frame_at(std::int64_t now) const {
        if (pools_ < kFirstFit) {
            return base_ + all_.value(error_);
        }
        const Line l = fit();
        return base_ + static_cast<std::int64_t>(l.mean_y + l.slope * (static_cast<double>(now - base_at_) - l.mean_x));
    }

    // When the next frame written is heard, `written` being how many the
    // stream has been given; only once known().
    std::int64_t heard_at(std::int64_t written, std::int64_t now) const {
        return first_frame_at(now) + tone_timing::ns_of(written);
    }

private:
    struct Line {
        double mean_x;
        double mean_y;
        double slope;
    };
    // Least squares through the pools closed, in ns since the first answer.
    Line fit() const {
        const int n = std::min(pools_, kFittedPools);
        double sx = 0;
        double sy = 0;
        for (int i = 0; i < n; ++i) {
            sx += static_cast<double>(fitted_[i].x(error_));
            sy += static_cast<double>(fitted_[i].value(error_));
        }
        const double mx = sx / n;
        const double my = sy / n;
        double sxx = 0;
        double sxy = 0;
        for (int i = 0; i < n; ++i) {
            const double dx = static_cast<double>(fitted_[i].x(error_)) - mx;
            sxx += dx * dx;
            sxy += dx * (static_cast<double>(fitted_[i].value(error_)) - my);
        }
        return Line{mx, my, sxx > 0 ? std::clamp(sxy / sxx, -kMostDrift, kMostDrift) : 0.0};
    }

    // Placings relative to the first, and their moments relative to its.
    struct Pool {
        std::int64_t began = 0;  // the first answer's moment
        std::int64_t count = 0;
        std::int64_t sum = 0;     // of placings
        std::int64_t sum_at = 0;  // of their moments
        std::int64_t latest = 0;
        std::int64_t latest_at = 0;

        void add(std::int64_t placing, std::int64_t at, std::int64_t moment) {
            if (count == 0) {
                began = moment;
            }
            if (count == 0 || placing > latest) {
                latest = placing;
                latest_at = at;
            }
            ++count;
            sum += placing;
            sum_at += at;
        }
        std::int64_t value(AnswerError e) const { return e == AnswerError::kEarly ? latest : sum / count; }
        std::int64_t x(AnswerError e) const { return e == AnswerError::kEarly ? latest_at : sum_at / count; }
    };

    // Only once a pool is closed: before, pipewire-pulse's latest answer so
    // far may still be early by a quantum, and the next be rightly later.
    bool off_estimate(std::int64_t placing, std::int64_t at) const {
        if (pools_ == 0) {
            return false;
        }
        const std::int64_t off = placing - first_frame_at(at);
        if (off > kMovedNs) {
            return true;
        }
        if (error_ == AnswerError::kBothWays || off < -kMostEarlyNs) {
            return off < -kMovedNs;
        }
        // Earlier by less than a quantum: moved only if the latest of a quantum's worth is too.
        if (current_.count == 0 || at - current_.began < kMostEarlyNs) {
            return false;
        }
        const std::int64_t latest_off = base_ + current_.latest - first_frame_at(base_at_ + current_.latest_at);
        return std::max(off, latest_off) < -kMovedNs;
    }

    AnswerError error_;
    bool start_seen_ = false;
    std::int64_t base_ = 0;     // the first answer's placing
    std::int64_t base_at_ = 0;  // and its moment
    Pool fitted_[kFittedPools];
    int pools_ = 0;  // pools closed since the first answer
    Pool current_;
    Pool all_;  // every answer since the first, while too few pools are closed to fit
    int outliers_ = 0;
    std::int64_t last_at_ = 0;              // the latest answer's moment
    std::int64_t cycle_ns_ = kMostEarlyNs;  // until the stream's period is known
};

// pipewire-pulse's quantum in the stream's frames, from the read indices
// its answers give: the least step between two, as answers come more often
// than cycles. Before any step is seen, the frames its first cycles read
// since an answer that said it was waiting (or since the stream began),
// whole quanta each, as a stream with a prebuffer is never read in part:
// so many quanta counted as one, its cycles are counted no fewer
// (unread_at), and it can be taken back from its first answer.
class QuantumWatch {
public:
    void reset() {
        last_read_ = -1;
        quantum_ = 0;
    }
    // An answer that says the stream is playing, at read index `read`.
    void playing(std::int64_t read, const WaitingAnswer& waiting) {
        const std::int64_t from = last_read_ >= 0 ? last_read_ : waiting.read();
        if (from >= 0 && read > from && (quantum_ == 0 || read - from < quantum_)) {
            quantum_ = read - from;
        }
        last_read_ = read;
    }
    // 0 while not known.
    std::int64_t quantum() const { return quantum_; }
    // The last playing answer's read index, or -1.
    std::int64_t last_read() const { return last_read_; }

private:
    std::int64_t last_read_ = -1;
    std::int64_t quantum_ = 0;
};

// pipewire-pulse reads a stream a quantum at each graph cycle: the first
// frame no cycle will yet have read by `arrives`. The cycle that last moved
// the read index to `read` is placed by the stream's first frame, heard at
// `first_at`: a frame read is heard the rest of the quantum and `delay_ns`
// later. Placed early by its answers (a stream not yet settled), the cycle
// is placed early too, and more cycles are counted: never too few.
constexpr std::int64_t unread_at(std::int64_t arrives, std::int64_t first_at, std::int64_t read, std::int64_t quantum,
                                 std::int64_t delay_ns) {
    const std::int64_t quantum_ns = tone_timing::ns_of(quantum);
    const std::int64_t cycle_at = first_at + tone_timing::ns_of(read) - quantum_ns - delay_ns;
    const std::int64_t cycles = arrives > cycle_at ? (arrives - cycle_at) / quantum_ns : 0;
    return read + cycles * quantum;
}

}  // namespace pulse_timing
