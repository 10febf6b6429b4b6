// When the next frame written to a PipeWire stream is heard, from what its
// last graph cycle reported: pure arithmetic, so that the tests run it on
// scripted cycles, and the board that hands a cycle's report from the
// realtime data thread to the sound thread without a lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

#include "tone_timing.h"

namespace pipewire_timing {

// A cycle, as the stream's process callback saw it.
struct Cycle {
    std::int64_t at_ns = -1;  // when, on the sound thread's monotonic clock; -1: no cycle yet
    // The graph's delay to the sink for the first frame handed over this
    // cycle (pw_time.delay), in ns.
    std::int64_t graph_delay_ns = 0;
    std::int64_t buffered = 0;     // frames held in the stream's resampler (pw_time.buffered)
    std::int64_t handed_over = 0;  // frames handed to the graph this cycle: all ahead of the ring's next
    std::int64_t ring_read = 0;    // the ring's count of frames read, after this cycle
};

// The quantum a stream asks for with a period of `period_ns`: the most
// frames in a power of two that fit in it, as the graph's quanta come.
constexpr std::int64_t quantum_for(std::int64_t period_ns) {
    std::int64_t q = 1;
    while (2 * q <= tone_timing::frames_in(period_ns)) {
        q *= 2;
    }
    return q;
}
static_assert(quantum_for(tone_timing::kPeriodNs) == 1024 && quantum_for(10 * tone_timing::kMs) == 256,
              "the quanta tone_timing.h names for its periods");

// pw_time.delay, in ticks of rate num/denom seconds, as ns.
constexpr std::int64_t ticks_ns(std::int64_t ticks, std::int64_t num, std::int64_t denom) {
    return denom > 0 ? ticks * num * 1000000000 / denom : 0;
}

// The report of a cycle, from what the stream's process callback has at its
// end: the cycle's start on the server's monotonic clock, its delay to the
// sink in ticks of num/denom seconds (pw_time.delay, at the graph's rate,
// which need not be the stream's, so not a whole number of frames), the
// resampler's frames, the frames handed over and the ring's count, and now
// on this process's monotonic clock. The server's clock is the same as this
// process's unless it is shifted (libfaketime, in the tests): the time since
// the cycle began is counted only when it is plausible, under a quantum.
constexpr Cycle cycle_report(std::int64_t server_now_ns, std::int64_t delay_ticks, std::int64_t num, std::int64_t denom,
                             std::int64_t buffered, std::int64_t handed_over, std::int64_t ring_read,
                             std::int64_t now_ns, std::int64_t quantum) {
    const std::int64_t since = now_ns - server_now_ns;
    Cycle c;
    c.at_ns = since >= 0 && since < tone_timing::ns_of(quantum) ? server_now_ns : now_ns;
    c.graph_delay_ns = ticks_ns(delay_ticks, num, denom);
    c.buffered = buffered;
    c.handed_over = handed_over;
    c.ring_read = ring_read;
    return c;
}

// When the next frame written to the ring is heard, at now_ns: after what
// the ring holds, which follows what the cycle handed over, the resampler's
// frames and the graph's delay, all from the cycle's start. A cycle overdue
// (a stalled graph) leaves the ring's own frames alone ahead of it.
constexpr std::int64_t heard_at(const Cycle& c, std::int64_t ring_written, std::int64_t now_ns) {
    const std::int64_t in_ring = std::max<std::int64_t>(0, ring_written - c.ring_read);
    const std::int64_t past_ring = c.handed_over + c.buffered;
    const std::int64_t at_sink = c.at_ns + c.graph_delay_ns;
    // Frames counted together, not each through ns, which loses one.
    return at_sink + tone_timing::ns_of(past_ring) >= now_ns ? at_sink + tone_timing::ns_of(past_ring + in_ring)
                                                             : now_ns + tone_timing::ns_of(in_ring);
}

// One writer, the data thread, each cycle; readers read a whole report or
// try again, a few times, and the writer never waits.
class CycleBoard {
public:
    void publish(const Cycle& c) {
        begin_publish(c);
        end_publish();
    }
    // publish() in its two halves: a writer held between them leaves a
    // report half written, which no reader reads (the tests hold one so).
    void begin_publish(const Cycle& c) {
        const std::uint64_t s = seq_.load(std::memory_order_relaxed);
        seq_.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        at_ns_.store(c.at_ns, std::memory_order_relaxed);
        graph_delay_ns_.store(c.graph_delay_ns, std::memory_order_relaxed);
        buffered_.store(c.buffered, std::memory_order_relaxed);
        handed_over_.store(c.handed_over, std::memory_order_relaxed);
        ring_read_.store(c.ring_read, std::memory_order_relaxed);
    }
    void end_publish() { seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    // The last whole report, or nothing after kReadTries tries: on one
    // processor, a writer preempted mid-publish by the sound thread, at the
    // same realtime priority, never finishes while the reader spins. The
    // pass goes on without it.
    std::optional<Cycle> read() const {
        for (int tries = 0; tries < kReadTries; ++tries) {
            const std::uint64_t s = seq_.load(std::memory_order_acquire);
            Cycle c;
            c.at_ns = at_ns_.load(std::memory_order_relaxed);
            c.graph_delay_ns = graph_delay_ns_.load(std::memory_order_relaxed);
            c.buffered = buffered_.load(std::memory_order_relaxed);
            c.handed_over = handed_over_.load(std::memory_order_relaxed);
            c.ring_read = ring_read_.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (s % 2 == 0 && seq_.load(std::memory_order_relaxed) == s) {
                return c;
            }
        }
        return std::nullopt;
    }
    // A publish lasts well under a microsecond; a reader on another
    // processor meets one under way once or twice at the most.
    static constexpr int kReadTries = 100;
    // No cycle yet; only while no stream runs.
    void clear() { publish(Cycle{}); }

private:
    std::atomic<std::uint64_t> seq_{0};
    std::atomic<std::int64_t> at_ns_{-1};
    std::atomic<std::int64_t> graph_delay_ns_{0};
    std::atomic<std::int64_t> buffered_{0};
    std::atomic<std::int64_t> handed_over_{0};
    std::atomic<std::int64_t> ring_read_{0};
};

}  // namespace pipewire_timing
