#include "tone_player.h"

#include <algorithm>
#include <cstdlib>

#include "tone_for_second.h"
#include "tone_samples.h"
#include "tone_timing.h"

namespace timing = tone_timing;

namespace {

// A second of silence, never allocated: the fill is topped up from it.
const std::int16_t kSilence[timing::kRate] = {};

}  // namespace

TonePlayer::TonePlayer(SoundDevice& device, ToneMailbox& mailbox, Clock clock, Clock wall_clock)
    : device_(device),
      mailbox_(mailbox),
      clock_(std::move(clock)),
      wall_clock_(std::move(wall_clock)),
      reopen_at_(clock_()) {
    if (wall_clock_) {
        // Made now, so that writing a tone ahead never has to make its samples.
        tone_samples::cached(tone_for_second(0).frequency, tone_for_second(0).duration);
        tone_samples::cached(tone_for_second(1).frequency, tone_for_second(1).duration);
    }
}

TonePlayer::~TonePlayer() { close_stream(0); }

std::int64_t TonePlayer::step() {
    open_when_due(clock_());
    if (state_ != PlayerState::kClosed) {
        look();
    }
    // Device calls can block (a stalled server): the time is read again after them.
    const std::int64_t now = clock_();
    follow_the_clock();
    hand_over(now);
    if (state_ == PlayerState::kSending) {
        send_tone(now);
    }
    if (state_ == PlayerState::kFinishing) {
        finish_tone(now);
    }
    if (state_ == PlayerState::kIdle) {
        anticipate(now);
    }
    if (state_ == PlayerState::kIdle || state_ == PlayerState::kFinishing) {
        feed_silence(now);
    }
    return next_wake(now);
}

void TonePlayer::open_when_due(std::int64_t now) {
    if (state_ != PlayerState::kClosed || now < reopen_at_) {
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
    state_ = PlayerState::kIdle;
}

void TonePlayer::look() {
    const std::int64_t avail = resuming_ ? device_status::kSuspended : device_.avail();
    // After the call: what it answers may have taken long (a stalled server).
    const std::int64_t now = clock_();
    if (avail < 0) {
        on_device_error(avail, now);
    } else {
        const HeardAt heard = device_.heard_at();
        position_.on_look(avail, heard, now);
    }
    if (state_ == PlayerState::kIdle && device_.wants_reopen()) {
        close_stream(now);  // between tones, so that none is cut
        return;
    }
    if (position_.started()) {
        retry_wait_ = 0;
        unplayed_since_ = -1;
    }
    if (state_ != PlayerState::kClosed && position_.stuck(now)) {
        close_stream(reopen_after(now, 0));
    }
}

void TonePlayer::on_device_error(std::int64_t status, std::int64_t now) {
    const std::int64_t r = status == device_status::kFailed ? status : device_.recover(status);
    resuming_ = r == device_status::kAgain;
    if (resuming_) {
        return;  // still suspended; no progress, so a stream that never resumes is soon stuck
    }
    if (r < 0) {
        close_stream(reopen_after(now, timing::kReopenNs));
        return;
    }
    const bool nothing_lost = position_.on_underrun(now);
    silence_from_ = std::min(silence_from_, position_.written());
    if (state_ == PlayerState::kSending && tone_sent_ == 0) {
        place_tone(now);  // the silence before it went with the rest
    }
    // A tone begun and not all written has a hole in it now; one all written
    // was played whole only if nothing was lost.
    const bool begun = state_ == PlayerState::kSending && tone_sent_ > 0;
    if (begun || (!nothing_lost && state_ == PlayerState::kFinishing)) {
        end_tone(false);
    }
}

void TonePlayer::hand_over(std::int64_t now) {
    asked_ = ToneRequest{};
    const auto asked = mailbox_.asked();
    if (!asked) {
        return;
    }
    const ToneRequest& r = *asked;
    if (claim(r) || heard_before(r)) {
        return;
    }
    const bool open_when_asked = state_ != PlayerState::kClosed && opened_at_ <= r.asked_at;
    const bool in_time = now <= r.asked_at + timing::kHandOverNs || (open_when_asked && now < r.give_up);
    if (!in_time) {
        mailbox_.settle(r.id, false);  // nobody could take it in time: dropped, never played late
        return;
    }
    // Only a stream seen playing or placed in time takes a tone: one not yet
    // running (the pipewire plugin before its node is linked) may start by
    // dropping what it holds, and one held would play it as much later. But
    // one that can still take back all it holds puts the tone in its place,
    // heard from its first frame.
    const bool playing = position_.started() || position_.placed() ||
                         (position_.queued() > 0 && device_.rewindable() >= position_.queued());
    if (state_ != PlayerState::kIdle || !playing || position_.behind() || position_.held(now) || !mailbox_.take(r.id)) {
        asked_ = r;
        return;
    }
    tone_ = r;
    tone_sent_ = 0;
    place_tone(now);
    if (heard_end_ > r.give_up) {
        // Behind a tone written ahead that nobody asked for (a clock stepped
        // just before a change of second), it would be cut when Beep gives up.
        mailbox_.settle(r.id, false);
        tone_ = ToneRequest{};
        return;
    }
    state_ = PlayerState::kSending;
}

bool TonePlayer::claim(const ToneRequest& r) {
    // Asked for while it is in the stream and not yet heard out: the line it
    // was written for has come (or, after a clock step, one of the same
    // pitch), and a second tone would be one too many.
    if (!ahead_ || r.frames != tone_.frames || r.asked_at >= heard_end_ || !mailbox_.take(r.id)) {
        return false;
    }
    tone_.id = r.id;
    tone_.give_up = r.give_up;
    ahead_ = false;
    return true;
}

bool TonePlayer::heard_before(const ToneRequest& r) {
    // The loop was held between its line and its Beep past the tone's end:
    // one tone a line, never a second one late.
    if (r.line_second < 0 || r.line_second != heard_ahead_wall_ || r.frames != heard_ahead_frames_) {
        return false;
    }
    heard_ahead_wall_ = -1;
    mailbox_.settle_heard_before(r.id);
    return true;
}

void TonePlayer::anticipate(std::int64_t now) {
    // Read when writing, so that a step of the wall clock since the last
    // pass is taken into account; below zero while no tick loop watches it,
    // and every tone is Beep's own. Both clocks together, before any device
    // call: a call that takes time would move the boundary by as much.
    std::int64_t mono = 0;
    std::int64_t wall = -1;
    const bool read = read_both_clocks(mono, wall);
    std::int64_t heard_at = position_.next_heard_at(now, PlayPosition::Placing::kAtItsSecond);
    if (!read || wall < 0 || heard_at < 0) {
        return;
    }
    // The coming change of second, on the monotonic clock.
    constexpr std::int64_t kSecond = 1000 * timing::kMs;
    const std::int64_t next_wall = (wall / kSecond + 1) * kSecond;
    const std::int64_t boundary = mono + (next_wall - wall);
    if (std::llabs(boundary - last_boundary_) < kSecond / 2) {
        return;  // written already, or found too near
    }
    // Frames of silence before the one heard at the boundary and the onset.
    std::int64_t gap = timing::frames_in(boundary + timing::kOnsetNs - heard_at);
    if (gap < 0) {
        // The silence queued has passed its frame (a stream just placed, a
        // clock stepped): taken back to it where the stream can still
        // change it, else to the earliest frame it can, which is heard
        // after the line; so much sooner than if Beep's call put it there.
        const std::int64_t back = std::min(-gap, replaceable());
        if (back > 0 && take_back(back) < back) {
            return;  // not all now: the next pass places it again
        }
        heard_at = position_.next_heard_at(clock_(), PlayPosition::Placing::kAtItsSecond);
        if (heard_at < 0) {
            return;
        }
        gap = std::max<std::int64_t>(0, timing::frames_in(boundary + timing::kOnsetNs - heard_at));
    }
    if (gap > position_.short_of_fill() + timing::frames_in(timing::kTickNs + timing::kWakeNs)) {
        return;  // the silence has not reached it yet; the next pass comes before it does
    }
    const SecondTone t = tone_for_second(static_cast<int>((next_wall / kSecond) % 60));
    const auto& samples = tone_samples::cached(t.frequency, t.duration);
    const std::int64_t count = static_cast<std::int64_t>(samples.size());
    const std::int64_t ends = heard_at + timing::ns_of(gap + count);
    tone_ = ToneRequest{samples.data(), count, boundary, ends + timing::kLateNs, 0};
    tone_sent_ = 0;
    lead_ = gap;
    lead_from_ = position_.written();
    tone_from_ = lead_from_ + gap;
    heard_end_ = ends;
    end_placed_ = true;
    ahead_ = true;
    ahead_wall_ = next_wall;
    ahead_stepped_ = false;
    last_boundary_ = boundary;
    state_ = PlayerState::kSending;
    send_tone(now);
}

void TonePlayer::place_tone(std::int64_t now) {
    // Its line has come: it goes in at the earliest frame the stream can
    // still change, over the silence queued there, not behind it.
    if (const std::int64_t back = replaceable(); back > 0) {
        take_back(back);
    }
    // What is ahead of it: queued in the stream and in the server past it,
    // as the device's answers place it; what the stream holds when they
    // have not yet (the pulse plugin before its first timing update).
    const std::int64_t placed = position_.next_heard_at(now, PlayPosition::Placing::kSteady);
    const std::int64_t heard_at = placed >= 0 ? placed : now + timing::ns_of(position_.queued());
    end_placed_ = placed >= 0;
    lead_ = 0;
    lead_from_ = position_.written();
    tone_from_ = lead_from_;
    heard_end_ = heard_at + timing::ns_of(tone_.count);
}

void TonePlayer::follow_the_clock() {
    if (!ahead_ || !wall_clock_) {
        return;
    }
    std::int64_t mono = 0;
    std::int64_t wall = -1;
    // Where the wall clock now has the change it was written for.
    if (!read_both_clocks(mono, wall) || wall < 0 ||
        std::llabs(wall + (tone_.asked_at - mono) - ahead_wall_) < timing::kClockStepNs) {
        return;
    }
    // Stepped: taken back whole where the stream can still change its first
    // frame, and the coming change placed anew. Else it is heard where it
    // is, the one tone the step costs, and its line, when it comes, gets
    // its own.
    ahead_stepped_ = true;
    const std::int64_t back = position_.written() - std::min(tone_from_, position_.written());
    if (back > device_.rewindable()) {
        return;
    }
    const std::int64_t got = back > 0 ? take_back(back) : 0;
    if (got < back) {
        resume_tone();  // what went back of it is written again
        return;
    }
    silence_from_ = std::min(silence_from_, lead_from_);
    tone_ = ToneRequest{};
    ahead_ = false;
    last_boundary_ = kNoBoundary;
    state_ = PlayerState::kIdle;
}

void TonePlayer::resume_tone() {
    const std::int64_t written = position_.written();
    lead_ = std::max<std::int64_t>(0, tone_from_ - written);
    tone_sent_ = std::clamp<std::int64_t>(written - tone_from_, 0, tone_.count);
    if (tone_sent_ < tone_.count) {
        state_ = PlayerState::kSending;
    }
}

bool TonePlayer::read_both_clocks(std::int64_t& mono, std::int64_t& wall) const {
    const std::int64_t before = clock_();
    wall = wall_clock_ ? wall_clock_() : -1;
    const std::int64_t after = clock_();
    mono = before + (after - before) / 2;
    return after - before <= timing::kClockReadNs;
}

std::int64_t TonePlayer::replaceable() {
    const std::int64_t silence = position_.written() - silence_from_;
    return silence > 0 ? std::min(silence, device_.rewindable()) : 0;
}

std::int64_t TonePlayer::take_back(std::int64_t frames) {
    const std::int64_t got = device_.rewind(frames);
    if (got <= 0) {
        return 0;
    }
    position_.on_taken_back(got);
    return got;
}

void TonePlayer::send_tone(std::int64_t now) {
    if (now > tone_.give_up) {
        end_tone(false);  // could not all go out in time: the rest is dropped
        return;
    }
    if (lead_ > 0) {
        const std::int64_t n = write_silence(lead_, now);
        if (n < 0) {
            return;
        }
        lead_ -= n;
        if (lead_ > 0) {
            return;  // no more room now
        }
    }
    const std::int64_t count = std::min(tone_.count - tone_sent_, position_.room());
    const std::int64_t n = count > 0 ? device_.write(tone_.frames + tone_sent_, count) : 0;
    if (n < 0) {
        on_device_error(n, now);
        return;
    }
    position_.on_written(n);
    tone_sent_ += n;
    if (tone_sent_ == tone_.count) {
        tone_end_ = position_.written();
        state_ = PlayerState::kFinishing;
    }
}

void TonePlayer::finish_tone(std::int64_t now) {
    // Its end, where it went in before the stream was placed, once it is.
    if (!end_placed_) {
        const std::int64_t at = position_.next_heard_at(now, PlayPosition::Placing::kSteady);
        if (at >= 0) {
            heard_end_ = std::max(heard_end_, at - timing::ns_of(position_.written() - tone_end_));
            end_placed_ = true;
        }
    }
    // Out of the stream, and past what the server holds after it. The count
    // of what was played lags by up to a period on a device whose room comes
    // in steps of one (the pulse plugin); a stalled one lags far more.
    if (position_.played() + position_.period() >= tone_end_ && now >= heard_end_) {
        end_tone(true);
    } else if (now > tone_.give_up) {
        end_tone(false);  // all written, not played out when Beep stopped waiting (a stalled device)
    }
}

void TonePlayer::feed_silence(std::int64_t now) { write_silence(position_.short_of_fill(), now); }

std::int64_t TonePlayer::write_silence(std::int64_t want, std::int64_t now) {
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

std::int64_t TonePlayer::reopen_after(std::int64_t now, std::int64_t usual) {
    if (position_.started()) {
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

void TonePlayer::close_stream(std::int64_t reopen_at) {
    if (state_ == PlayerState::kSending || state_ == PlayerState::kFinishing) {
        end_tone(false);
    }
    if (state_ != PlayerState::kClosed) {
        device_.close();
    }
    state_ = PlayerState::kClosed;
    resuming_ = false;
    reopen_at_ = reopen_at;
}

void TonePlayer::end_tone(bool played) {
    // What of it was written stays: nothing of a tone is ever taken back under another.
    if (state_ == PlayerState::kSending || state_ == PlayerState::kFinishing) {
        silence_from_ = std::max(silence_from_, std::min(position_.written(), tone_from_ + tone_sent_));
    }
    if (tone_.id != 0) {
        mailbox_.settle(tone_.id, played);
    } else if (ahead_ && played && !ahead_stepped_) {
        heard_ahead_wall_ = ahead_wall_;
        heard_ahead_frames_ = tone_.frames;
    }
    tone_ = ToneRequest{};
    ahead_ = false;
    state_ = PlayerState::kIdle;
}

std::int64_t TonePlayer::next_wake(std::int64_t now) const {
    std::int64_t wake = now + timing::kTickNs;
    if (state_ == PlayerState::kClosed) {
        wake = std::min(wake, std::max(reopen_at_, now));
    }
    if (resuming_) {
        wake = std::min(wake, now + timing::kResumeTickNs);
    }
    if (asked_.id != 0) {
        const std::int64_t hand_over_ends = asked_.asked_at + timing::kHandOverNs + 1;
        if (hand_over_ends > now) {
            wake = std::min(wake, hand_over_ends);
        }
    }
    if (state_ == PlayerState::kSending) {
        wake = std::min({wake, now + timing::kSendTickNs, tone_.give_up + 1});
    }
    if (state_ == PlayerState::kFinishing) {
        // Not sooner than a send tick: a plugin's position moves in steps.
        const std::int64_t heard_out = std::max(position_.plays_out_at(tone_end_, now), heard_end_);
        wake = std::min({wake, std::max(heard_out, now + timing::kSendTickNs), tone_.give_up + 1});
    }
    return wake;
}
