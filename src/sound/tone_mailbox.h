// Where Beep leaves its tone for the player and finds out what became of it.
// One tone at a time: Beep waits for its own before it asks for the next. The
// lock is held only to read or change these few fields, never across a
// device call, so that a stalled device cannot hold Beep.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

struct ToneRequest {
    const std::int16_t* frames = nullptr;
    std::int64_t count = 0;
    std::int64_t asked_at = 0;  // when Beep was called
    std::int64_t give_up = 0;   // when Beep stops waiting for it
    std::uint64_t id = 0;
    // The UTC second of the line it sounds, ns since the epoch: where a tick
    // loop calls Beep just after its line; -1: none known.
    std::int64_t line_second = -1;
};

enum class ToneOutcome {
    kAsked,   // not yet taken by the player
    kTaken,   // in the stream, not yet played out
    kPlayed,  // the device has played all of it
    kFailed,  // dropped, cut short or lost with the stream
    // Its line's tone, written ahead, was heard out before Beep was called:
    // nothing more is played, and Beep need not wait.
    kHeardBefore,
};

inline bool heard(ToneOutcome o) { return o == ToneOutcome::kPlayed || o == ToneOutcome::kHeardBefore; }

class ToneMailbox {
public:
    // settled is called (outside the lock) when a tone is played or failed.
    explicit ToneMailbox(std::function<void()> settled = {}) : settled_(std::move(settled)) {}

    // Beep's side: asks for a tone in place of any earlier one; its id.
    std::uint64_t ask(const std::int16_t* frames, std::int64_t count, std::int64_t asked_at, std::int64_t give_up,
                      std::int64_t line_second = -1);
    ToneOutcome outcome(std::uint64_t id);

    // The player's side: the tone asked for and not yet taken, if any.
    std::optional<ToneRequest> asked();
    // Marks it taken; false when it is no longer the one asked for.
    bool take(std::uint64_t id);
    void settle(std::uint64_t id, bool played);
    // Settles it as kHeardBefore, untaken.
    void settle_heard_before(std::uint64_t id);

private:
    void settle_as(std::uint64_t id, ToneOutcome outcome);

    std::mutex mutex_;
    ToneRequest request_;
    ToneOutcome outcome_ = ToneOutcome::kFailed;
    std::function<void()> settled_;
};
