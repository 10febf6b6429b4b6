#include "stream_keeper.h"

#include <algorithm>
#include <utility>

#include "tone_timing.h"

namespace timing = tone_timing;

namespace {

// A second of silence, never allocated: the fill is topped up from it.
const std::int16_t kSilence[timing::kRate] = {};

}  // namespace

std::int64_t ReopenBackoff::reopen_at(std::int64_t now, bool played, std::int64_t usual) {
    if (played) {
        return now + timing::kReopenNs;
    }
    if (unplayed_since_ < 0) {
        unplayed_since_ = now;
    }
    if (now - unplayed_since_ < timing::kRetryAsUsualNs) {
        return now + usual;
    }
    retry_wait_ = timing::next_retry(retry_wait_);
    return now + std::max(usual, retry_wait_);
}

StreamKeeper::StreamKeeper(SoundDevice& device, Clock clock, ToneEnded ended)
    : device_(device), clock_(std::move(clock)), ended_(std::move(ended)), reopen_at_(clock_()) {}

StreamKeeper::~StreamKeeper() { close_stream(0); }

void StreamKeeper::keep_open() {
    open_when_due(clock_());
    if (state_ != StreamState::kClosed) {
        read_device();
    }
}

void StreamKeeper::open_when_due(std::int64_t now) {
    if (state_ != StreamState::kClosed || now < reopen_at_) {
        return;
    }
    StreamShape shape;
    if (!device_.open(timing::kPeriodNs, timing::kBufferNs, shape)) {
        reopen_at_ = now + timing::kReopenNs;
        return;
    }
    opened_at_ = clock_();
    position_.reset(opened_at_, shape);
    silence_from_ = 0;
    resuming_ = false;
    state_ = StreamState::kIdle;
}

void StreamKeeper::read_device() {
    const std::int64_t avail = resuming_ ? device_status::kSuspended : device_.avail();
    // After the call: what it answers may have taken long (a stalled server).
    const std::int64_t now = clock_();
    if (avail < 0) {
        on_device_error(avail, now);
    } else {
        const HeardAt heard = device_.heard_at();
        position_.on_look(avail, heard, now);
    }
    if (state_ == StreamState::kIdle && device_.wants_reopen()) {
        close_stream(now);  // between tones, so that none is cut
        return;
    }
    if (position_.started()) {
        backoff_.played();
    }
    if (state_ != StreamState::kClosed && position_.stuck(now)) {
        close_stream(backoff_.reopen_at(now, position_.started(), 0));
    }
}

void StreamKeeper::on_device_error(std::int64_t status, std::int64_t now) {
    const std::int64_t r = status == device_status::kFailed ? status : device_.recover(status);
    resuming_ = r == device_status::kAgain;
    if (resuming_) {
        return;  // still suspended; no progress, so a stream that never resumes is soon stuck
    }
    if (r < 0) {
        close_stream(backoff_.reopen_at(now, position_.started(), timing::kReopenNs));
        return;
    }
    const bool nothing_lost = position_.on_underrun(now);
    silence_from_ = std::min(silence_from_, position_.written());
    if (state_ == StreamState::kSending && tone_.sent == 0) {
        aim_at_earliest(now);  // the silence before it went with the rest
    }
    // A tone begun and not all written has a hole in it now; one all written
    // was played whole only if nothing was lost.
    const bool begun = state_ == StreamState::kSending && tone_.sent > 0;
    if (begun || (!nothing_lost && state_ == StreamState::kFinishing)) {
        end_tone(false);
    }
}

bool StreamKeeper::takes_a_tone_now(std::int64_t now) {
    // Only a stream seen playing or placed in time takes a tone: one not yet
    // running (the pipewire plugin before its node is linked) may start by
    // dropping what it holds, and one held would play it as much later. But
    // one that can still take back all it holds puts the tone in its place,
    // heard from its first frame.
    const bool playing = position_.started() || position_.placed() ||
                         (position_.queued() > 0 && device_.rewindable() >= position_.queued());
    return state_ == StreamState::kIdle && playing && !position_.behind() && !position_.held(now);
}

bool StreamKeeper::place_at_earliest(const ToneFrames& tone, std::int64_t give_up, std::int64_t now) {
    tone_ = PlacedTone{tone.frames, tone.count};
    tone_.give_up = give_up;
    aim_at_earliest(now);
    if (tone_.heard_end > give_up) {
        // Behind a tone written ahead that nobody asked for (a clock stepped
        // just before a change of second), it would be cut when Beep gives up.
        tone_ = PlacedTone{};
        return false;
    }
    state_ = StreamState::kSending;
    return true;
}

void StreamKeeper::aim_at_earliest(std::int64_t now) {
    // Over the silence queued at the stream's end, not behind it.
    if (const std::int64_t back = replaceable(); back > 0) {
        take_back(back);
    }
    // What is ahead of it: queued in the stream and in the server past it,
    // as the device's answers place it; what the stream holds when they
    // have not yet (the pulse plugin before its first timing update).
    const std::int64_t placed = position_.next_heard_at(now, PlayPosition::Placing::kSteady);
    const std::int64_t heard_at = placed >= 0 ? placed : now + timing::ns_of(position_.queued());
    tone_.first = position_.written();
    tone_.end_placed = placed >= 0;
    tone_.heard_end = heard_at + timing::ns_of(tone_.count);
}

bool StreamKeeper::place_at(const ToneFrames& tone, std::int64_t at, std::int64_t now) {
    std::int64_t heard_at = position_.next_heard_at(now, PlayPosition::Placing::kAtItsSecond);
    if (heard_at < 0) {
        return false;
    }
    // Frames of silence before the one heard at `at`.
    std::int64_t gap = timing::frames_in(at - heard_at);
    if (gap < 0) {
        // The silence queued has passed its frame (a stream just placed, a
        // clock stepped): taken back to it where the stream can still
        // change it, else to the earliest frame it can, which is heard
        // later.
        const std::int64_t back = std::min(-gap, replaceable());
        if (back > 0 && take_back(back) < back) {
            return false;  // not all now: the next pass places it again
        }
        heard_at = position_.next_heard_at(clock_(), PlayPosition::Placing::kAtItsSecond);
        if (heard_at < 0) {
            return false;
        }
        gap = std::max<std::int64_t>(0, timing::frames_in(at - heard_at));
    }
    if (gap > position_.short_of_fill() + timing::frames_in(timing::kTickNs + timing::kWakeNs)) {
        return false;  // the silence has not reached it yet; the next pass comes before it does
    }
    tone_ = PlacedTone{tone.frames, tone.count, position_.written() + gap};
    tone_.heard_end = heard_at + timing::ns_of(gap + tone.count);
    // Nobody's yet: dropped as Beep would drop it, were it Beep's.
    tone_.give_up = tone_.heard_end + timing::kLateNs;
    state_ = StreamState::kSending;
    return true;
}

bool StreamKeeper::withdraw() {
    const std::int64_t back = position_.written() - std::min(tone_.first, position_.written());
    if (back > device_.rewindable()) {
        return false;
    }
    const std::int64_t got = back > 0 ? take_back(back) : 0;
    if (got < back) {
        resume_tone();  // what went back of it is written again
        return false;
    }
    tone_ = PlacedTone{};
    state_ = StreamState::kIdle;
    return true;
}

void StreamKeeper::resume_tone() {
    tone_.sent = std::clamp<std::int64_t>(position_.written() - tone_.first, 0, tone_.count);
    if (tone_.sent < tone_.count) {
        state_ = StreamState::kSending;
    }
}

std::int64_t StreamKeeper::replaceable() {
    const std::int64_t silence = position_.written() - silence_from_;
    return silence > 0 ? std::min(silence, device_.rewindable()) : 0;
}

std::int64_t StreamKeeper::take_back(std::int64_t frames) {
    const std::int64_t got = device_.rewind(frames);
    if (got <= 0) {
        return 0;
    }
    position_.on_taken_back(got);
    return got;
}

void StreamKeeper::write_tone(std::int64_t now) {
    if (state_ == StreamState::kSending) {
        send_tone(now);
    }
    if (state_ == StreamState::kFinishing) {
        finish_tone(now);
    }
}

void StreamKeeper::send_tone(std::int64_t now) {
    if (now > tone_.give_up) {
        end_tone(false);  // could not all go out in time: the rest is dropped
        return;
    }
    if (const std::int64_t lead = tone_.first - position_.written(); lead > 0) {
        if (write_silence(lead, now) < lead) {
            return;  // a device error, or no more room now
        }
    }
    const std::int64_t count = std::min(tone_.count - tone_.sent, position_.room());
    const std::int64_t n = count > 0 ? device_.write(tone_.frames + tone_.sent, count) : 0;
    if (n < 0) {
        on_device_error(n, now);
        return;
    }
    position_.on_written(n);
    tone_.sent += n;
    if (tone_.sent == tone_.count) {
        state_ = StreamState::kFinishing;
    }
}

void StreamKeeper::finish_tone(std::int64_t now) {
    // Its end, where it went in before the stream was placed, once it is.
    if (!tone_.end_placed) {
        const std::int64_t at = position_.next_heard_at(now, PlayPosition::Placing::kSteady);
        if (at >= 0) {
            tone_.heard_end = std::max(tone_.heard_end, at - timing::ns_of(position_.written() - tone_.end()));
            tone_.end_placed = true;
        }
    }
    // Out of the stream, and past what the server holds after it. The count
    // of what was played lags by up to a period on a device whose room comes
    // in steps of one (the pulse plugin); a stalled one lags far more.
    if (position_.played() + position_.period() >= tone_.end() && now >= tone_.heard_end) {
        end_tone(true);
    } else if (now > tone_.give_up) {
        end_tone(false);  // all written, not heard out when Beep stopped waiting (a stalled device)
    }
}

void StreamKeeper::keep_filled(std::int64_t now) {
    if (state_ == StreamState::kIdle || state_ == StreamState::kFinishing) {
        write_silence(position_.short_of_fill(), now);
    }
}

std::int64_t StreamKeeper::write_silence(std::int64_t want, std::int64_t now) {
    const std::int64_t count = std::min({want, position_.room(), timing::kRate});
    if (count <= 0) {
        return 0;
    }
    const std::int64_t n = device_.write(kSilence, count);
    if (n < 0) {
        on_device_error(n, now);
        return -1;
    }
    position_.on_written(n);
    return n;
}

void StreamKeeper::close_stream(std::int64_t reopen_at) {
    if (state_ == StreamState::kSending || state_ == StreamState::kFinishing) {
        end_tone(false);
    }
    if (state_ != StreamState::kClosed) {
        device_.close();
    }
    state_ = StreamState::kClosed;
    resuming_ = false;
    reopen_at_ = reopen_at;
}

void StreamKeeper::end_tone(bool played) {
    // What of it was written stays: nothing of a tone is ever taken back under another.
    silence_from_ = std::max(silence_from_, std::min(position_.written(), tone_.first + tone_.sent));
    tone_ = PlacedTone{};
    state_ = StreamState::kIdle;
    ended_(played);
}

std::int64_t StreamKeeper::next_wake(std::int64_t now) const {
    std::int64_t wake = now + timing::kTickNs;
    if (state_ == StreamState::kClosed) {
        wake = std::min(wake, std::max(reopen_at_, now));
    }
    if (resuming_) {
        wake = std::min(wake, now + timing::kResumeTickNs);
    }
    if (state_ == StreamState::kSending) {
        wake = std::min({wake, now + timing::kSendTickNs, tone_.give_up + 1});
    }
    if (state_ == StreamState::kFinishing) {
        // Not sooner than a send tick: a plugin's position moves in steps.
        const std::int64_t heard_out = std::max(position_.plays_out_at(tone_.end(), now), tone_.heard_end);
        wake = std::min({wake, std::max(heard_out, now + timing::kSendTickNs), tone_.give_up + 1});
    }
    return wake;
}
