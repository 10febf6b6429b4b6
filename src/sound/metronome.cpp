#include "metronome.h"

#include <cstdlib>

#include "tone_for_second.h"
#include "tone_samples.h"
#include "tone_timing.h"

namespace timing = tone_timing;

namespace {

constexpr std::int64_t kSecond = 1000 * timing::kMs;

const std::vector<std::int16_t>& samples_of(SecondTone t) { return tone_samples::cached(t.frequency, t.duration); }

}  // namespace

Metronome::Metronome(ToneStream& stream, Clock clock, Clock wall_clock)
    : stream_(stream), clock_(std::move(clock)), wall_clock_(std::move(wall_clock)) {
    if (wall_clock_) {
        // Made now, so that writing a tone ahead never has to make its samples.
        samples_of(tone_for_second(0));
        samples_of(tone_for_second(1));
    }
}

bool Metronome::write_ahead(std::int64_t now) {
    // Read when writing, so that a step of the wall clock since the last
    // pass is taken into account; below zero while no tick loop watches it,
    // and every tone is Beep's own. Both clocks together, before any device
    // call: a call that takes time would move the change by as much.
    std::int64_t mono = 0;
    std::int64_t wall = -1;
    if (!read_both_clocks(mono, wall) || wall < 0) {
        return false;
    }
    // The coming change of second, on both clocks.
    const std::int64_t change_wall = (wall / kSecond + 1) * kSecond;
    const std::int64_t change = mono + (change_wall - wall);
    if (std::llabs(change - last_change_) < kSecond / 2) {
        return false;  // written already, or found too near
    }
    const auto& samples = samples_of(tone_for_second(static_cast<int>((change_wall / kSecond) % 60)));
    const ToneFrames tone{samples.data(), static_cast<std::int64_t>(samples.size())};
    if (!stream_.place_at(tone, change + timing::kOnsetNs, now)) {
        return false;
    }
    ahead_ = AheadTone{tone.frames, change, change_wall, false};
    last_change_ = change;
    return true;
}

void Metronome::follow_the_clock() {
    if (!ahead_ || !wall_clock_) {
        return;
    }
    std::int64_t mono = 0;
    std::int64_t wall = -1;
    // Where the wall clock now has the change it was written for.
    if (!read_both_clocks(mono, wall) || wall < 0 ||
        std::llabs(wall + (ahead_->change - mono) - ahead_->change_wall) < timing::kClockStepNs) {
        return;
    }
    ahead_->stepped = true;  // heard where it is, if it stays: no line's own
    if (!stream_.withdraw()) {
        return;
    }
    ahead_.reset();
    last_change_ = kNoChange;
}

bool Metronome::wrote_ahead_for(const ToneRequest& r) const {
    return ahead_ && r.frames == ahead_->frames && r.asked_at < stream_.heard_end();
}

bool Metronome::heard_before(const ToneRequest& r) {
    if (r.line_second < 0 || r.line_second != heard_ahead_.change_wall || r.frames != heard_ahead_.frames) {
        return false;
    }
    heard_ahead_.change_wall = -1;
    return true;
}

void Metronome::ahead_tone_ended(bool played) {
    if (ahead_ && played && !ahead_->stepped) {
        heard_ahead_ = HeardAhead{ahead_->change_wall, ahead_->frames};
    }
    ahead_.reset();
}

bool Metronome::read_both_clocks(std::int64_t& mono, std::int64_t& wall) const {
    const std::int64_t before = clock_();
    wall = wall_clock_ ? wall_clock_() : -1;
    const std::int64_t after = clock_();
    mono = before + (after - before) / 2;
    return after - before <= timing::kClockReadNs;
}
