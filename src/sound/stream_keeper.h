// Which frames, where: one stream kept open and running on silence, topped
// up to its fill, and each tone put at the frame its placing gives
// (PlayPosition): the frame heard at a time it is asked for, or the earliest
// the stream can still change. It writes the tone as room allows, takes it
// back where the stream can, recovers from device errors, opens a failed or
// stalled stream again (ReopenBackoff), and says when the tone's last frame
// is heard. A stream that never stops has no start, drain or drop in a
// tone's path. It knows frames and the monotonic clock, nothing of seconds or
// the wall clock: the metronome (metronome.h) says when a tone is heard.
// Each pass says when it wants the next, so the tests drive it through a
// scripted device on a simulated clock.
#pragma once

#include <cstdint>
#include <functional>

#include "play_position.h"
#include "sound_device.h"
#include "tone_stream.h"

enum class StreamState {
    kClosed,     // no stream: opened again when it is due
    kIdle,       // the stream runs on silence
    kSending,    // a tone placed, not all of it written yet
    kFinishing,  // a tone all written, not yet heard out
};

// When a stream given up on or failed is opened again: one that played
// after kReopenNs; one that never did after `usual` (at once when it never
// started, kReopenNs when it failed), and once streams have not played for
// kRetryAsUsualNs (a server with no sink, which takes a stream and never
// runs it, or fails it once made), less and less often.
class ReopenBackoff {
public:
    std::int64_t reopen_at(std::int64_t now, bool played, std::int64_t usual);
    // A stream seen playing: the waits start again from the usual.
    void played() {
        retry_wait_ = 0;
        unplayed_since_ = -1;
    }

private:
    std::int64_t retry_wait_ = 0;       // the last wait of a stream that never played; 0 once one plays
    std::int64_t unplayed_since_ = -1;  // the first stream since one played given up on unplayed; -1: none
};

// A tone in the stream, from its placing until it is heard out or dropped.
struct PlacedTone {
    const std::int16_t* frames = nullptr;
    std::int64_t count = 0;
    std::int64_t first = 0;      // its first frame's stream position: silence is written up to it
    std::int64_t sent = 0;       // frames of it written
    std::int64_t heard_end = 0;  // when its last frame is heard, past a server's latency
    // heard_end by the stream's placing; else by what the stream held when
    // it went in (not yet placed), until the stream is placed
    bool end_placed = true;
    std::int64_t give_up = 0;  // past this, what is not written or heard out is dropped
    std::int64_t end() const { return first + count; }
};

class StreamKeeper final : public ToneStream {
public:
    using Clock = std::function<std::int64_t()>;  // monotonic, in ns
    // Told as the tone placed leaves the stream: heard out whole, or not.
    using ToneEnded = std::function<void(bool played)>;

    StreamKeeper(SoundDevice& device, Clock clock, ToneEnded ended);
    ~StreamKeeper() override;
    StreamKeeper(const StreamKeeper&) = delete;
    StreamKeeper& operator=(const StreamKeeper&) = delete;

    // A pass's first look: the stream opened when due, its room and timing
    // read, a device error recovered, and a stream that failed, is stuck or
    // wants opening again closed.
    void keep_open();
    // The tone placed written as room allows, then seen heard out or dropped.
    void write_tone(std::int64_t now);
    // Silence up to the fill, between tones and behind one all written.
    void keep_filled(std::int64_t now);
    // When it wants the next pass, at the latest.
    std::int64_t next_wake(std::int64_t now) const;
    void close() { close_stream(0); }

    StreamState state() const { return state_; }
    // Open, and opened at `t` or before.
    bool open_since(std::int64_t t) const { return state_ != StreamState::kClosed && opened_at_ <= t; }
    // A tone taken now is heard on time: the stream idle, seen playing or
    // placed (or able to take back all it holds), neither behind nor held.
    bool takes_a_tone_now(std::int64_t now);
    // The tone put at the earliest frame the stream can still change, over
    // the silence queued there; false, and nothing placed, when its last
    // frame would be heard past `give_up`.
    bool place_at_earliest(const ToneFrames& tone, std::int64_t give_up, std::int64_t now);
    // The tone placed dropped at `at` from now on (Beep's own wait, once
    // Beep's call has claimed a tone written ahead).
    void give_up_at(std::int64_t at) { tone_.give_up = at; }

    // What the metronome asks (tone_stream.h).
    bool place_at(const ToneFrames& tone, std::int64_t heard_at, std::int64_t now) override;
    bool withdraw() override;
    std::int64_t heard_end() const override { return tone_.heard_end; }

private:
    void open_when_due(std::int64_t now);
    void read_device();
    // An answer below zero from the device: recovered, or the stream closed.
    void on_device_error(std::int64_t status, std::int64_t now);
    // tone_'s first frame set at the earliest the stream can still change,
    // and when its last frame is heard; it writes nothing.
    void aim_at_earliest(std::int64_t now);
    // The tone sent again from the stream's end, after a take-back that
    // went into it.
    void resume_tone();
    // Frames at the stream's end it can still replace, none of a tone's.
    std::int64_t replaceable();
    // Up to `frames` of those taken back: how many went.
    std::int64_t take_back(std::int64_t frames);
    void send_tone(std::int64_t now);
    void finish_tone(std::int64_t now);
    // Up to `want` frames of silence, as room allows: how many went, or -1
    // after a device error.
    std::int64_t write_silence(std::int64_t want, std::int64_t now);
    void close_stream(std::int64_t reopen_at);
    void end_tone(bool played);

    SoundDevice& device_;
    Clock clock_;
    ToneEnded ended_;
    StreamState state_ = StreamState::kClosed;
    PlayPosition position_;
    std::int64_t reopen_at_ = 0;
    std::int64_t opened_at_ = 0;
    ReopenBackoff backoff_;
    bool resuming_ = false;  // suspended, and the device not yet ready to resume
    PlacedTone tone_;        // while kSending or kFinishing
    // Past the last frame of the tones before tone_: the stream holds
    // silence alone from here on, that may be replaced.
    std::int64_t silence_from_ = 0;
};
