/*
 * Keeps one request and its outcome under one mutex: asking sets kAsked, taking moves it to
 * kTaken, and settling ends it from either state. Calls carrying a replaced request's id change
 * nothing.
 */
#include "tone_mailbox.h"

std::uint64_t ToneMailbox::ask(const std::int16_t* frames, std::int64_t count, std::int64_t asked_at,
                               std::int64_t give_up, std::int64_t line_second) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The first id is 1, which leaves 0 free to mean no tone in TonePlayer.
    request_ = ToneRequest{frames, count, asked_at, give_up, request_.id + 1, line_second};
    outcome_ = ToneOutcome::kAsked;
    return request_.id;
}

ToneOutcome ToneMailbox::outcome(std::uint64_t id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A replaced request reads as failed, even if its tone had played.
    return request_.id == id ? outcome_ : ToneOutcome::kFailed;
}

std::optional<ToneRequest> ToneMailbox::asked() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (outcome_ != ToneOutcome::kAsked) {
        return std::nullopt;
    }
    return request_;
}

bool ToneMailbox::take(std::uint64_t id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (request_.id != id || outcome_ != ToneOutcome::kAsked) {
        return false;
    }
    outcome_ = ToneOutcome::kTaken;
    return true;
}

void ToneMailbox::settle(std::uint64_t id, bool played) {
    settle_as(id, played ? ToneOutcome::kPlayed : ToneOutcome::kFailed);
}

void ToneMailbox::settle_heard_before(std::uint64_t id) { settle_as(id, ToneOutcome::kHeardBefore); }

void ToneMailbox::settle_as(std::uint64_t id, ToneOutcome outcome) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // An untaken tone can be settled too, as when hand_over drops it late; a second settle is
        // ignored.
        if (request_.id != id || (outcome_ != ToneOutcome::kAsked && outcome_ != ToneOutcome::kTaken)) {
            return;
        }
        outcome_ = outcome;
    }
    // Called after the lock's scope ends, so the callback may call outcome() without deadlocking
    // on the non-recursive mutex.
    if (settled_) {
        settled_();
    }
}
