#include "tone_player.h"

#include <algorithm>
#include <utility>

#include "tone_timing.h"

namespace timing = tone_timing;

TonePlayer::TonePlayer(SoundDevice& device, ToneMailbox& mailbox, Clock clock, Clock wall_clock)
    : mailbox_(mailbox),
      clock_(std::move(clock)),
      keeper_(device, clock_, [this](bool played) { tone_ended(played); }),
      metronome_(keeper_, clock_, std::move(wall_clock)) {}

// The stream closed before the metronome goes: a tone written ahead that the
// close cuts is told to it.
TonePlayer::~TonePlayer() { keeper_.close(); }

std::int64_t TonePlayer::step() {
    keeper_.keep_open();
    // Device calls can block (a stalled server): the time is read again after them.
    const std::int64_t now = clock_();
    metronome_.follow_the_clock();
    hand_over(now);
    keeper_.write_tone(now);
    if (keeper_.state() == StreamState::kIdle && metronome_.write_ahead(now)) {
        keeper_.write_tone(now);  // at once, as much as room allows
    }
    keeper_.keep_filled(now);
    std::int64_t wake = keeper_.next_wake(now);
    // A tone not yet taken: looked at again as its hand-over ends, dropped then.
    if (waiting_.id != 0) {
        const std::int64_t hand_over_ends = waiting_.asked_at + timing::kHandOverNs + 1;
        if (hand_over_ends > now) {
            wake = std::min(wake, hand_over_ends);
        }
    }
    return wake;
}

void TonePlayer::hand_over(std::int64_t now) {
    waiting_ = ToneRequest{};
    const auto asked = mailbox_.asked();
    if (!asked) {
        return;
    }
    const ToneRequest& r = *asked;
    if (metronome_.wrote_ahead_for(r) && mailbox_.take(r.id)) {
        metronome_.hand_to_beep();
        keeper_.give_up_at(r.give_up);
        beep_id_ = r.id;
        return;
    }
    if (metronome_.heard_before(r)) {
        mailbox_.settle_heard_before(r.id);
        return;
    }
    const bool in_time = now <= r.asked_at + timing::kHandOverNs || (keeper_.open_since(r.asked_at) && now < r.give_up);
    if (!in_time) {
        mailbox_.settle(r.id, false);  // nobody could take it in time: dropped, never played late
        return;
    }
    if (!keeper_.takes_a_tone_now(now) || !mailbox_.take(r.id)) {
        waiting_ = r;
        return;
    }
    if (!keeper_.place_at_earliest(ToneFrames{r.frames, r.count}, r.give_up, now)) {
        mailbox_.settle(r.id, false);
        return;
    }
    beep_id_ = r.id;
}

void TonePlayer::tone_ended(bool played) {
    if (beep_id_ != 0) {
        mailbox_.settle(std::exchange(beep_id_, 0), played);
    } else {
        metronome_.ahead_tone_ended(played);
    }
}
