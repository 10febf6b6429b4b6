// When the next frame written to ALSA's default is heard: pure arithmetic on
// what the device reports (its room, snd_pcm_delay), so that the tests run
// it on a simulated device. A plugin's or a card's delay is right on average
// only: the pipewire plugin's, dmix's and a card's are placed by the room,
// and the server's part past it measured from the delays over the stream's
// first second, then held. The pulse plugin's is the server's own smoothed
// figure, which places a tone written ahead at its second where the room,
// which comes in steps of a period, places it late by up to a period; each
// of Beep's own tones takes the held part there too, so that none moves with
// the figure's wander.
#pragma once

#include <cstdint>

#include "earliest_placing.h"
#include "play_count.h"
#include "sound_device.h"

namespace alsa_timing {

class HeardEstimate {
public:
    // A stream just opened, empty; through the pulse plugin, or not.
    void reset(std::int64_t now, const StreamShape& shape, bool pulse_plugin);
    // What the device reported of its room, at `now`.
    void on_avail(std::int64_t avail, std::int64_t now);
    void on_written(std::int64_t frames) { count_.on_written(frames); }
    void on_taken_back(std::int64_t frames) { count_.on_taken_back(frames); }
    // Prepared again after an underrun: a new run, placed anew.
    void on_underrun(std::int64_t now);

    // When the next frame written is heard, from the device's delay (not
    // known where it cannot tell it now): not known until the stream is seen
    // playing.
    HeardAt heard_at(const HeardAt& delay);

private:
    // The delay tells how long a frame is heard after the device took it:
    // the server's part, measured over the stream's first second and then
    // held, so that no tone's delay moves with it (the pulse plugin's, on
    // pipewire-pulse, wander by 15 ms either way over seconds). A device
    // that drops frames as it takes them (the null device) says nothing is
    // ahead: a part below zero, counted as none.
    void measure_server_part(const HeardAt& delay);
    // When frame 0 of this run was taken, as the looks that found room
    // freed place it: a stream whose server ran short unseen, and so plays
    // later from then on, is followed within a second.
    std::int64_t taken_base() const { return taken_.earliest(); }

    PlayCount count_;
    bool pulse_plugin_ = false;
    EarliestPlacing taken_;
    std::int64_t server_ns_ = 0;    // how long after it is taken a frame is heard, on average
    std::int64_t delays_ = 0;       // delays averaged into it
    std::int64_t server_base_ = 0;  // the stream's placing they were measured against
};

}  // namespace alsa_timing
