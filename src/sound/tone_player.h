// The sound thread's work, one pass at a time: it keeps one stream open and
// running on silence, puts each tone asked for into it and says when the
// device has played it all. A stream that never stops has no start, drain or
// drop in a tone's path. Each pass says when it wants the next, so the tests
// drive it through a scripted device on a simulated clock.
//
// Given the wall clock, it also writes the coming second's tone ahead, as a
// metronome schedules its clicks: at the frame that will be heard just after
// the change of second, whatever the stream holds. Beep's call for that tone,
// made once the second has come, finds it there and waits for its end.
#pragma once

#include <cstdint>
#include <functional>

#include "play_position.h"
#include "sound_device.h"
#include "tone_mailbox.h"

enum class PlayerState {
    kClosed,     // no stream: opened again when it is due
    kIdle,       // the stream runs on silence
    kSending,    // a tone taken, not all of it written yet
    kFinishing,  // a tone all written, not yet played out
};

class TonePlayer {
public:
    using Clock = std::function<std::int64_t()>;  // in ns

    // clock: monotonic. wall_clock: UTC, ns since the epoch, or -1 while no
    // tick loop reads the clock; without it no tone is written ahead.
    TonePlayer(SoundDevice& device, ToneMailbox& mailbox, Clock clock, Clock wall_clock = nullptr);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // One pass. When it wants the next, at the latest; a tone asked for
    // should wake it sooner.
    std::int64_t step();

    PlayerState state() const { return state_; }

private:
    void open_when_due(std::int64_t now);
    void look();
    void hand_over(std::int64_t now);
    // The tone written ahead taken as the one asked for: true when it is.
    bool claim(const ToneRequest& r);
    // The one asked for settled as heard, its line's tone written ahead
    // having been heard out before it was asked for: true when it was.
    bool heard_before(const ToneRequest& r);
    // The coming second's tone written at its frame, once the stream's
    // silence has nearly reached it.
    void anticipate(std::int64_t now);
    // The tone taken put at the earliest frame the stream can still change,
    // and when its last frame will be heard.
    void place_tone(std::int64_t now);
    // A tone written ahead for a change of second that a step of the wall
    // clock has moved is taken back, where the stream can still change it.
    void follow_the_clock();
    // The tone sent again from the stream's end, after a take-back that
    // went into it.
    void resume_tone();
    // The monotonic clock and the wall clock read together: false when the
    // thread was held up between them (preempted, a slow clock), and they
    // would seem a step apart.
    bool read_both_clocks(std::int64_t& mono, std::int64_t& wall) const;
    // Frames at the stream's end it can still replace, none of a tone's.
    std::int64_t replaceable();
    // Up to `frames` of those taken back: how many went.
    std::int64_t take_back(std::int64_t frames);
    void send_tone(std::int64_t now);
    void finish_tone(std::int64_t now);
    void feed_silence(std::int64_t now);
    // Up to `want` frames of silence, as room allows: how many went, or -1
    // after a device error.
    std::int64_t write_silence(std::int64_t want, std::int64_t now);
    // An answer below zero from the device: recovered, or the stream closed.
    void on_device_error(std::int64_t status, std::int64_t now);
    // When a stream given up on or failed is opened again: one that played
    // after a while; one that never did after `usual` (at once when it never
    // started, kReopenNs when it failed), and once streams have not played
    // for a while (a server with no sink, which takes a stream and never
    // runs it, or fails it once made), less and less often.
    std::int64_t reopen_after(std::int64_t now, std::int64_t usual);
    void close_stream(std::int64_t reopen_at);
    void end_tone(bool played);
    std::int64_t next_wake(std::int64_t now) const;

    SoundDevice& device_;
    ToneMailbox& mailbox_;
    Clock clock_;
    Clock wall_clock_;
    PlayerState state_ = PlayerState::kClosed;
    PlayPosition position_;
    std::int64_t reopen_at_ = 0;
    std::int64_t opened_at_ = 0;
    // How long the last stream that never played waited to be opened
    // again; 0 once a stream plays.
    std::int64_t retry_wait_ = 0;
    // When the first stream since one played was given up on unplayed; -1: none.
    std::int64_t unplayed_since_ = -1;
    bool resuming_ = false;       // suspended, and the device not yet ready to resume
    ToneRequest tone_;            // the tone taken, while kSending or kFinishing
    std::int64_t lead_ = 0;       // silence still to write before it, to start it on time
    std::int64_t lead_from_ = 0;  // the stream's position before that silence
    std::int64_t tone_from_ = 0;  // its first frame's
    // From here on the stream holds silence alone, that may be replaced.
    std::int64_t silence_from_ = 0;
    std::int64_t tone_sent_ = 0;  // frames of it written
    std::int64_t tone_end_ = 0;   // its last frame's stream position, once all is written
    std::int64_t heard_end_ = 0;  // when its last frame is heard, past a server's latency
    bool end_placed_ = true;      // heard_end_ by the stream's placing, not by what it held
    ToneRequest asked_;           // a tone waiting to be taken (id 0: none)
    // tone_ was written ahead for a change of second, and Beep has not yet
    // asked for it; its asked_at is that change, on the monotonic clock.
    bool ahead_ = false;
    std::int64_t ahead_wall_ = 0;  // that change on the wall clock, ns since the epoch
    bool ahead_stepped_ = false;   // a step of the clock has moved that change since
    // The last tone written ahead that was heard out with nobody asking for
    // it: its change of second (-1: none) and its samples.
    std::int64_t heard_ahead_wall_ = -1;
    const std::int16_t* heard_ahead_frames_ = nullptr;
    static constexpr std::int64_t kNoBoundary = INT64_MIN / 2;
    std::int64_t last_boundary_ = kNoBoundary;  // the last change of second written ahead or passed over
};
