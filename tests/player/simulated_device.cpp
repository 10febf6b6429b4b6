#include "simulated_device.h"

#include <algorithm>

#include "pipewire_timing.h"
#include "tone_timing.h"

namespace timing = tone_timing;

bool SimulatedDevice::open(std::int64_t period_ns, std::int64_t buffer_ns, StreamShape& got) {
    enter();
    if (++open_calls_ <= script_.failed_opens || gone()) {
        return false;
    }
    ++opens_;
    shape_ = StreamShape{timing::frames_in(script_.buffer_ns > 0 ? script_.buffer_ns : buffer_ns),
                         timing::frames_in(script_.period_ns > 0 ? script_.period_ns : period_ns),
                         timing::frames_in(script_.fill_ns)};
    const bool pulse = script_.pulse_answers != DeviceScript::PulseAnswers::kNone;
    // Each says how its room comes, as the real devices do, and answers by
    // its own arithmetic: ALSA's by its estimate.
    shape_.room_in_steps = script_.pulse_room && alsa();
    if (alsa()) {
        alsa_heard_.reset(clock_.now, shape_, script_.pulse_room);
    }
    if (pulse) {
        script_.takes_periods = script_.pulse_answers == DeviceScript::PulseAnswers::kStale;
        pulse_heard_.set_error(script_.takes_periods ? pulse_timing::AnswerError::kEarly
                                                     : pulse_timing::AnswerError::kBothWays);
        pulse_heard_.set_cycle(timing::ns_of(shape_.period));
        pulse_waiting_.reset(true);
    }
    if (script_.pipewire_cycles) {
        script_.takes_periods = true;
        script_.rewind_keep_ns = std::max<std::int64_t>(0, script_.rewind_keep_ns);
        shape_.fill = timing::kServerFillPeriods * shape_.period;
    }
    got = shape_;
    state_ = State::kPrepared;
    queue_.clear();
    heard_ = 0;  // a new run's places count from its start
    opened_at_.push_back(clock_.now);
    return true;
}

std::int64_t SimulatedDevice::avail() {
    const std::int64_t n = room();
    if (n >= 0 && alsa()) {
        alsa_heard_.on_avail(n, clock_.now);
    }
    return n;
}

std::int64_t SimulatedDevice::room() {
    enter();
    switch (state_) {
        case State::kClosed:
            return device_status::kFailed;
        case State::kUnderrun:
            return device_status::kUnderrun;
        case State::kSuspended:
            return device_status::kSuspended;
        case State::kWedged:
            return 0;
        case State::kPrepared:
        case State::kRunning:
            break;
    }
    std::int64_t room = shape_.buffer - queued();
    if (script_.read_ahead_ns > 0 && state_ == State::kRunning) {
        // Up and down, 0 to the most, every 3 s: what the server has taken
        // and not yet played, freed as room.
        const std::int64_t phase = clock_.now % (3000 * timing::kMs);
        const std::int64_t up = phase < 1500 * timing::kMs ? phase : 3000 * timing::kMs - phase;
        room += std::min(queued(), timing::frames_in(script_.read_ahead_ns * up / (1500 * timing::kMs)));
    }
    return script_.pulse_room ? room / shape_.period * shape_.period : room;
}

HeardAt SimulatedDevice::heard_at() {
    clock_.now += script_.delay_call_ns;
    const std::int64_t status = room();
    if (status < 0 || script_.delay_unknown) {
        return alsa() ? alsa_heard_.heard_at(HeardAt{}) : HeardAt{};
    }
    const bool playing = state_ == State::kRunning || state_ == State::kWedged;
    if (script_.pipewire_cycles) {
        if (!playing) {
            return HeardAt{};  // no cycle yet
        }
        // The last cycle, the one before a stall while it lasts: it took a
        // period, the first of which is heard past the server's latency.
        const std::int64_t until = stalled() ? std::max(stalled_since(), started_at_) : clock_.now;
        // Reported by the callback as the cycle ran; its delay in ticks of a
        // 44.1 kHz graph, as a sink at that rate tells it: not a whole number
        // of the stream's frames.
        const std::int64_t cycle_at =
            started_at_ + (until - started_at_) / timing::ns_of(shape_.period) * timing::ns_of(shape_.period);
        const pipewire_timing::Cycle c =
            pipewire_timing::cycle_report(cycle_at, script_.server_latency_ns * 44100 / 1000000000, 1, 44100, 0,
                                          shape_.period, heard_, cycle_at, shape_.period);
        return HeardAt{pipewire_timing::heard_at(c, heard_ + queued(), clock_.now)};
    }
    if (script_.wasapi_clock != DeviceScript::WasapiClock::kNone) {
        if (!playing) {
            return HeardAt{};
        }
        return HeardAt{wasapi_heard_at()};
    }
    if (script_.pulse_answers != DeviceScript::PulseAnswers::kNone) {
        if (!playing) {
            // Its answers say it is not playing: they place nothing, but
            // pipewire-pulse's last bounds when it starts.
            if (!script_.waiting_unseen) {
                pulse_waiting_.add(pulse_timing::answer_of(clock_.now - 2 * script_.transport_ns, clock_.now,
                                                           script_.transport_ns, heard_ * 2, 2,
                                                           script_.server_latency_ns));
            }
            return HeardAt{};
        }
        const std::int64_t at = pulse_heard_at();
        return HeardAt{at, !pulse_heard_.settled()};
    }
    std::int64_t error = script_.delay_error_ns * ((clock_.now / timing::kMs) % 7 - 3) / 3;
    if (script_.delay_wander_ns > 0) {
        // Up and down, 0 to the most, every 4 s.
        const std::int64_t phase = clock_.now % (4000 * timing::kMs);
        const std::int64_t up = phase < 2000 * timing::kMs ? phase : 4000 * timing::kMs - phase;
        error += script_.delay_wander_ns * up / (2000 * timing::kMs);
    }
    // A device that takes a period at a cycle's start counts in what it took
    // and has not yet played, as the pipewire plugin's delay models the graph.
    const std::int64_t taken_unplayed =
        playing && script_.takes_periods && !stalled()
            ? std::max<std::int64_t>(0, heard_ - timing::frames_in(clock_.now - started_at_))
            : 0;
    const std::int64_t frames = std::max<std::int64_t>(
        0, queued() + taken_unplayed + (playing ? timing::frames_in(script_.server_latency_ns) : 0) +
               timing::frames_in(error));
    return alsa_heard_.heard_at(HeardAt{clock_.now + timing::ns_of(frames)});
}

std::int64_t SimulatedDevice::wasapi_heard_at() {
    // Float stereo: eight bytes a frame, GetFrequency's 384000.
    constexpr std::int64_t kBytesPerFrame = 8;
    const bool stepped = script_.wasapi_clock == DeviceScript::WasapiClock::kStepped;
    // Latched 1 to 3 ms before the call, changing from one ms to the next.
    const std::int64_t at = stepped ? clock_.now : clock_.now - (1 + clock_.now / timing::kMs % 3) * timing::kMs;
    // Heard by then: what had left the buffer a server's latency before it.
    std::int64_t heard = heard_ - timing::frames_in(clock_.now - at + script_.server_latency_ns);
    if (stepped) {
        heard = heard / timing::frames_in(10 * timing::kMs) * timing::frames_in(10 * timing::kMs);
    }
    const std::uint64_t position = static_cast<std::uint64_t>(std::max<std::int64_t>(0, heard) * kBytesPerFrame);
    // Its QPC position in 100 ns: the simulated clock's ns, rounded down.
    return wasapi_heard_.on_position(position, static_cast<std::uint64_t>(at / 100), timing::kRate * kBytesPerFrame,
                                     heard_ + queued());
}

std::int64_t SimulatedDevice::pulse_heard_at() {
    // The server's reply, as of transport_ns ago: as of then (PulseAudio),
    // or as of the last cycle before then (pipewire-pulse), whose period it
    // counts as taken.
    const std::int64_t replied = std::max(started_at_, clock_.now - script_.transport_ns);
    std::int64_t read = 0;
    std::int64_t as_of = replied;
    if (script_.takes_periods) {
        const std::int64_t period_ns = timing::ns_of(shape_.period);
        as_of = started_at_ + (replied - started_at_) / period_ns * period_ns;
        read = (as_of - started_at_) / period_ns * shape_.period + shape_.period;
    } else {
        read = frames_due(replied - started_at_);
    }
    read = std::min(read, heard_);
    // The latency of the sink that took the frames it counts.
    const std::int64_t latency =
        script_.moved_at >= 0 && as_of >= script_.moved_at ? script_.moved_latency_ns : script_.server_latency_ns;
    pulse_heard_.add(pulse_timing::answer_of(clock_.now - 2 * script_.transport_ns, clock_.now, script_.transport_ns,
                                             read * 2, 2, latency),
                     pulse_waiting_);
    return pulse_heard_.heard_at(heard_ + queued(), clock_.now);
}

std::int64_t SimulatedDevice::frames_due(std::int64_t ns) const {
    return timing::frames_in(ns) + timing::frames_in(ns) * script_.clock_ppm / 1000000;
}

std::int64_t SimulatedDevice::played_at(std::int64_t index) const {
    const std::int64_t ns = timing::ns_of(index);
    return started_at_ + ns - ns * script_.clock_ppm / (1000000 + script_.clock_ppm);
}

void SimulatedDevice::note_found(std::int64_t count) {
    // Past the last frame of sound it holds, or of what it took.
    std::int64_t sound_end = heard_ + queued();
    for (auto q = queue_.rbegin(); q != queue_.rend(); ++q) {
        const auto last = std::find_if(std::make_reverse_iterator(q->from + q->count),
                                       std::make_reverse_iterator(q->from), [](std::int16_t f) { return f != 0; });
        if (last != std::make_reverse_iterator(q->from)) {
            sound_end -= last - std::make_reverse_iterator(q->from + q->count);
            break;
        }
        sound_end -= q->count;
    }
    found_.push_back({clock_.now, runs_, heard_ + queued(), heard_, kept(), count, std::max(sound_end, heard_)});
}

std::int64_t SimulatedDevice::kept() const {
    if (script_.pulse_answers == DeviceScript::PulseAnswers::kStale && state_ == State::kRunning) {
        // The next cycle's quantum, if it runs by then.
        const std::int64_t period_ns = timing::ns_of(shape_.period);
        const std::int64_t next_cycle = started_at_ + ((clock_.now - started_at_) / period_ns + 1) * period_ns;
        return next_cycle <= clock_.now + script_.rewind_keep_ns ? shape_.period : 0;
    }
    return timing::frames_in(script_.rewind_keep_ns);
}

std::int64_t SimulatedDevice::earliest_place(std::int64_t at) const {
    const auto f = std::find_if(found_.begin(), found_.end(), [at](const Found& x) { return x.at >= at; });
    if (f == found_.end()) {
        return -1;
    }
    if (script_.rewind_keep_ns < 0) {
        return f->written;
    }
    return std::min(f->written, std::max(f->taken + f->kept, f->sound_end));
}

std::pair<std::int64_t, std::int64_t> SimulatedDevice::earliest_place_of(int run, std::int64_t index) const {
    const auto f = std::find_if(found_.rbegin(), found_.rend(), [&](const Found& x) {
        return x.run == run && x.written <= index && index < x.written + x.count;
    });
    if (f == found_.rend()) {
        return {-1, -1};
    }
    const std::int64_t earliest =
        script_.rewind_keep_ns < 0 ? f->written : std::min(f->written, std::max(f->taken + f->kept, f->sound_end));
    return {earliest, f->at};
}

std::int64_t SimulatedDevice::write(const std::int16_t* frames, std::int64_t count) {
    const std::int64_t status = room();  // the same answers, and the same room
    if (status <= 0) {
        return status;
    }
    const std::int64_t n = std::min(count, shape_.buffer - queued());
    if (alsa()) {
        alsa_heard_.on_written(n);
    }
    note_found(n);
    queue_.push_back({frames, n});
    if (state_ == State::kPrepared && queued() >= shape_.period && !dead() && !stalled()) {
        start(clock_.now);
    }
    if (script_.pulse_room && queued() == shape_.buffer) {
        state_ = State::kWedged;  // it plays on, but says it has room no more
    }
    catch_up();  // a device faster than real time takes them at once
    return n;
}

void SimulatedDevice::start(std::int64_t at) {
    state_ = State::kRunning;
    started_at_ = at;
    heard_ = 0;
    wasapi_heard_.reset();  // its position counts from the stream's start
    pulse_heard_.reset();   // and its read index
    ++runs_;
}

std::int64_t SimulatedDevice::rewindable() {
    enter();
    if (script_.rewind_keep_ns < 0 || (state_ != State::kPrepared && state_ != State::kRunning)) {
        return 0;
    }
    return std::max<std::int64_t>(0, queued() - kept());
}

std::int64_t SimulatedDevice::rewind(std::int64_t count) {
    std::int64_t left = std::min(count, rewindable());
    const std::int64_t n = left;
    while (left > 0) {
        Queued& q = queue_.back();
        const std::int64_t off = std::min(left, q.count);
        q.count -= off;
        left -= off;
        if (q.count == 0) {
            queue_.pop_back();
        }
    }
    if (alsa()) {
        alsa_heard_.on_taken_back(n);
    }
    return n;
}

std::int64_t SimulatedDevice::recover(std::int64_t status) {
    enter();
    if (state_ == State::kClosed || (status != device_status::kUnderrun && status != device_status::kSuspended)) {
        return device_status::kFailed;
    }
    if (state_ == State::kSuspended && script_.resume_refusals > 0) {
        --script_.resume_refusals;
        return device_status::kAgain;
    }
    queue_.clear();  // unplayed frames are gone with the prepare
    heard_ = 0;
    state_ = State::kPrepared;
    prepared_at_.push_back(clock_.now);
    if (alsa()) {
        alsa_heard_.on_underrun(clock_.now);
    }
    pulse_waiting_.reset(false);  // placed anew, as the device does
    return 0;
}

void SimulatedDevice::close() {
    enter();
    queue_.clear();
    state_ = State::kClosed;
    closed_at_.push_back(clock_.now);
}

void SimulatedDevice::enter() {
    if (!blocked_ && script_.block_at >= 0 && clock_.now >= script_.block_at) {
        blocked_ = true;
        clock_.now += script_.block_ns;
    }
    catch_up();
    const bool open = state_ == State::kPrepared || state_ == State::kRunning;
    if (state_ == State::kPrepared && script_.first_cycle_at >= 0 && clock_.now >= script_.first_cycle_at &&
        queued() >= shape_.period && !stalled()) {
        const std::int64_t at = script_.first_cycle_at;
        script_.first_cycle_at = -1;
        start(at);
        catch_up();
    }
    if (open && script_.linked_at >= 0 && clock_.now >= script_.linked_at) {
        script_.linked_at = -1;
        queue_.clear();  // dropped, never heard
    }
    if (open && script_.dead_fail_ns > 0 && opened_at_.back() < script_.dead_until &&
        clock_.now >= opened_at_.back() + script_.dead_fail_ns) {
        queue_.clear();
        state_ = State::kClosed;  // failed: every call answers so
    }
    if (open && gone()) {
        queue_.clear();
        state_ = State::kUnderrun;
    }
    if (open && script_.early_underrun_at >= 0 && clock_.now >= script_.early_underrun_at) {
        script_.early_underrun_at = -1;
        queue_.clear();  // lost, never heard
        state_ = State::kUnderrun;
    }
    if (state_ == State::kRunning && script_.slip_at >= 0 && clock_.now >= script_.slip_at) {
        script_.slip_at = -1;
        started_at_ += script_.slip_ns;
    }
    if (script_.moved_at >= 0 && clock_.now >= script_.moved_at && !moved_) {
        moved_ = true;
        pulse_heard_.reset();  // as the device does when told of the move
        pulse_waiting_.reset(false);
    }
    if (open && script_.suspend_at >= 0 && clock_.now >= script_.suspend_at) {
        script_.suspend_at = -1;
        state_ = State::kSuspended;
    }
}

void SimulatedDevice::catch_up() {
    if (state_ != State::kRunning && state_ != State::kWedged) {
        return;
    }
    if (script_.faster_than_real_time) {
        hear(queued(), clock_.now);
        return;
    }
    // Held, it has played what was due when the stall began; after a
    // stall that ends, all that was due since.
    const std::int64_t until = stalled() ? std::min(clock_.now, std::max(stalled_since(), started_at_)) : clock_.now;
    const std::int64_t due =
        (script_.takes_periods ? ((until - started_at_) / timing::ns_of(shape_.period) + 1) * shape_.period
                               : frames_due(until - started_at_)) -
        heard_;
    const std::int64_t have = queued();
    hear(std::min(due, have), -1);
    if (due > have && state_ == State::kRunning) {
        state_ = State::kUnderrun;  // ran dry
    }
}

void SimulatedDevice::hear(std::int64_t frames, std::int64_t at) {
    while (frames > 0 && !queue_.empty()) {
        Queued& q = queue_.front();
        const std::int64_t n = std::min(frames, q.count);
        const std::int64_t at_sink = at >= 0 ? at : played_at(heard_);
        // After a move, what is taken is heard at the new sink's latency: a
        // period taken at a cycle's start, at that of the sink it went to then.
        const std::int64_t taken_at =
            script_.takes_periods ? played_at(heard_ / shape_.period * shape_.period) : at_sink;
        const bool moved = script_.moved_at >= 0 && taken_at >= script_.moved_at;
        sink_.push_back(
            {q.from, n, at_sink + (moved ? script_.moved_latency_ns : script_.server_latency_ns), runs_, heard_});
        heard_ += n;
        frames -= n;
        q.from += n;
        q.count -= n;
        if (q.count == 0) {
            queue_.pop_front();
        }
    }
}

std::int64_t SimulatedDevice::queued() const {
    std::int64_t n = 0;
    for (const Queued& q : queue_) {
        n += q.count;
    }
    return n;
}

std::optional<std::int64_t> SimulatedDevice::heard_whole(const std::int16_t* frames, std::int64_t count,
                                                         std::int64_t after, std::string* why) const {
    const auto first = std::find_if(sink_.begin(), sink_.end(), [&](const HeardRun& r) {
        return r.at >= after && frames <= r.from && r.from < frames + count;
    });
    if (first == sink_.end()) {
        *why = "not heard at all";
        return std::nullopt;
    }
    if (first->from != frames) {
        *why = "its first " + std::to_string(first->from - frames) + " frames not heard";
        return std::nullopt;
    }
    std::int64_t heard = 0;
    for (auto r = first; r != sink_.end() && heard < count; ++r) {
        if (r->from != frames + heard || r->run != first->run || r->index != first->index + heard) {
            *why = "a break after " + std::to_string(heard) + " of " + std::to_string(count) + " frames";
            return std::nullopt;
        }
        heard += r->count;
    }
    if (heard < count) {
        *why = "only " + std::to_string(heard) + " of " + std::to_string(count) + " frames heard";
        return std::nullopt;
    }
    return first->at;
}

std::optional<HeardRun> SimulatedDevice::first_heard(const std::int16_t* frames, std::int64_t count,
                                                     std::int64_t after) const {
    const auto first = std::find_if(sink_.begin(), sink_.end(), [&](const HeardRun& r) {
        return r.at >= after && frames <= r.from && r.from < frames + count;
    });
    if (first == sink_.end()) {
        return std::nullopt;
    }
    return *first;
}

std::int64_t SimulatedDevice::heard_of(const std::int16_t* frames, std::int64_t count, std::int64_t after) const {
    std::int64_t n = 0;
    for (const HeardRun& r : sink_) {
        if (r.at >= after && frames <= r.from && r.from < frames + count) {
            n += r.count;
        }
    }
    return n;
}
