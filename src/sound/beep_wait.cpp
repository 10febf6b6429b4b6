#include "beep_wait.h"

#include <algorithm>

#include "tone_timing.h"

namespace timing = tone_timing;

bool wait_for_tone(ToneMailbox& mailbox, std::uint64_t id, std::int64_t give_up, const BeepWaiting& waiting) {
    const std::int64_t last_look = give_up - timing::kBeepLastLookNs;
    for (std::int64_t now = waiting.now(); now < last_look && waiting.player_running(); now = waiting.now()) {
        const ToneOutcome o = mailbox.outcome(id);
        if (heard(o) || o == ToneOutcome::kFailed) {
            return heard(o);
        }
        waiting.sleep(std::min(last_look - now, timing::kTickNs));
    }
    // A tone still asked for is dropped by the player once its hand-over time has passed.
    return heard(mailbox.outcome(id));
}
