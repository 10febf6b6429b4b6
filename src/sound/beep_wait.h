// How Beep waits for what became of its tone: asleep until it is settled,
// or until a last look early enough that a thread woken late (a busy
// machine, a host that holds it) is still back before Beep gives up. The
// clock and the sleep are given, so that the tests can run it on a
// simulated clock whose wake-ups come late.
#pragma once

#include <cstdint>
#include <functional>

#include "tone_mailbox.h"

struct BeepWaiting {
    std::function<std::int64_t()> now;
    // Sleeps for up to ns, less once the player settles a tone.
    std::function<void(std::int64_t ns)> sleep;
    // False once the player will settle nothing more.
    std::function<bool()> player_running;
};

// True if the tone asked for as `id` was played by the time Beep gives up,
// or before it was asked for.
bool wait_for_tone(ToneMailbox& mailbox, std::uint64_t id, std::int64_t give_up, const BeepWaiting& waiting);
