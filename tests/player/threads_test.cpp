// What two threads share in the sound service, run from two threads at once,
// built with ThreadSanitizer where it can be: the ring between the sound
// thread and PipeWire's data thread, the cycle board beside it, and the
// mailbox between Beep and the sound thread. On x86 a missing ordering shows
// as a race only to the sanitizer; on any machine a torn copy shows here.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "frame_ring.h"
#include "pipewire_timing.h"
#include "tone_mailbox.h"

namespace {

constexpr std::int64_t kFrames = 200000;

// Every frame read is the next one written, across the ring's wrap.
TEST(Threads, TheRingHandsOverEveryFrameInOrder) {
    FrameRing ring(1000);
    std::thread writer([&ring] {
        std::vector<std::int16_t> chunk(97);
        std::int64_t next = 0;
        while (next < kFrames) {
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                chunk[i] = static_cast<std::int16_t>((next + static_cast<std::int64_t>(i)) % 30000);
            }
            next += ring.put(chunk.data(), std::min<std::int64_t>(97, kFrames - next));
        }
    });
    std::vector<std::int16_t> got(256);
    std::int64_t seen = 0;
    std::int64_t wrong = 0;
    while (seen < kFrames) {
        const std::int64_t n = ring.read(got.data(), 256);
        for (std::int64_t i = 0; i < n; ++i) {
            wrong += got[static_cast<std::size_t>(i)] != static_cast<std::int16_t>((seen + i) % 30000) ? 1 : 0;
        }
        seen += n;
    }
    writer.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(ring.frames_read(), kFrames);
}

// A report is read whole or not at all: never half of one cycle's and half
// of the next.
TEST(Threads, ACycleReportIsReadWhole) {
    pipewire_timing::CycleBoard board;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::int64_t k = 1; k <= 100000; ++k) {
            pipewire_timing::Cycle c;
            c.at_ns = k;
            c.graph_delay_ns = k;
            c.buffered = k;
            c.handed_over = k;
            c.ring_read = k;
            board.publish(c);
        }
        done = true;
    });
    std::int64_t torn = 0;
    std::int64_t last = 0;
    std::int64_t backwards = 0;
    while (!done) {
        const auto read = board.read();
        if (!read || read->at_ns < 0) {
            continue;  // none yet, or none whole in its tries
        }
        const pipewire_timing::Cycle& c = *read;
        torn +=
            c.graph_delay_ns != c.at_ns || c.buffered != c.at_ns || c.handed_over != c.at_ns || c.ring_read != c.at_ns;
        backwards += c.at_ns < last ? 1 : 0;
        last = c.at_ns;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
}

// Beep asks, the player takes and settles, one tone after another: each
// Beep learns its own tone's outcome, and is told when it is settled.
TEST(Threads, EveryToneAskedIsSettledForItsBeep) {
    std::atomic<int> told{0};
    ToneMailbox mailbox([&told] { ++told; });
    std::atomic<bool> done{false};
    std::thread player([&] {
        while (!done) {
            if (const auto r = mailbox.asked(); r && mailbox.take(r->id)) {
                mailbox.settle(r->id, r->count % 2 == 0);
            }
        }
    });
    const std::int16_t frames[2] = {};
    int wrong = 0;
    constexpr int kTones = 2000;
    for (int i = 0; i < kTones; ++i) {
        const std::uint64_t id = mailbox.ask(frames, 1 + i % 2, 0, 0);
        ToneOutcome o = mailbox.outcome(id);
        while (o == ToneOutcome::kAsked || o == ToneOutcome::kTaken) {
            o = mailbox.outcome(id);
        }
        wrong += o != (i % 2 == 1 ? ToneOutcome::kPlayed : ToneOutcome::kFailed) ? 1 : 0;
    }
    done = true;
    player.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(told.load(), kTones);
}

}  // namespace
