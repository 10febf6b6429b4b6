// The parts of PipeWire's own stream that hold no PipeWire: the ring between
// the sound thread and the data thread, and the timing worked out from a cycle's
// report. The device itself is heard on a real PipeWire (OnStack.*/PipeWire).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "frame_ring.h"
#include "pipewire_timing.h"
#include "tone_timing.h"

namespace {

namespace timing = tone_timing;
using pipewire_timing::Cycle;

std::vector<std::int16_t> counting(std::int64_t from, std::int64_t n) {
    std::vector<std::int16_t> v;
    for (std::int64_t i = 0; i < n; ++i) {
        v.push_back(static_cast<std::int16_t>((from + i) % 30000));
    }
    return v;
}

// The data thread asks for a quantum whatever was written: it gets what
// was written, not a frame more, and the rest of its buffer is left alone.
TEST(FrameRing, ReadsNothingUntilWrittenAndNeverPastIt) {
    FrameRing ring(8);
    std::vector<std::int16_t> out(8, -1);
    EXPECT_EQ(ring.read(out.data(), 8), 0);
    const auto three = counting(1, 3);
    EXPECT_EQ(ring.put(three.data(), 3), 3);
    EXPECT_EQ(ring.read(out.data(), 8), 3);
    EXPECT_EQ(out, (std::vector<std::int16_t>{1, 2, 3, -1, -1, -1, -1, -1}));
    EXPECT_EQ(ring.read(out.data(), 8), 0);
    EXPECT_EQ(ring.frames_read(), 3);
}

// Written as room allows; room comes back as frames are read.
TEST(FrameRing, HoldsNoMoreThanItsRoom) {
    FrameRing ring(8);
    const auto ten = counting(0, 10);
    EXPECT_EQ(ring.put(ten.data(), 10), 8);
    EXPECT_EQ(ring.room(), 0);
    std::vector<std::int16_t> out(5);
    EXPECT_EQ(ring.read(out.data(), 5), 5);
    EXPECT_EQ(ring.room(), 5);
    EXPECT_EQ(ring.put(ten.data() + 8, 2), 2);
    EXPECT_EQ(ring.room(), 3);
}

// Round and round, the two threads at once: every frame comes out once, in order.
TEST(FrameRing, KeepsEveryFrameInOrderAcrossThreads) {
    constexpr std::int64_t kFrames = 200000;
    FrameRing ring(1000);
    std::thread writer([&] {
        const auto all = counting(0, kFrames);
        for (std::int64_t sent = 0; sent < kFrames;) {
            sent += ring.put(all.data() + sent, std::min<std::int64_t>(333, kFrames - sent));
        }
    });
    std::vector<std::int16_t> got;
    std::vector<std::int16_t> quantum(256);
    while (static_cast<std::int64_t>(got.size()) < kFrames) {
        const std::int64_t n = ring.read(quantum.data(), 256);
        got.insert(got.end(), quantum.begin(), quantum.begin() + n);
    }
    writer.join();
    EXPECT_EQ(got, counting(0, kFrames));
}

// What the data thread has not read is taken back, and what is put next
// goes in its place; what it read never is.
TEST(FrameRing, TakesBackWhatIsNotReadAndNoMore) {
    FrameRing ring(8);
    const auto six = counting(1, 6);
    ring.put(six.data(), 6);
    std::vector<std::int16_t> out(8, -1);
    EXPECT_EQ(ring.read(out.data(), 2), 2);
    EXPECT_EQ(ring.unread(), 4);
    EXPECT_EQ(ring.take_back(3), 3);
    EXPECT_EQ(ring.take_back(5), 1);  // down to what was read, no further
    EXPECT_EQ(ring.take_back(1), 0);
    const auto later = counting(100, 2);
    ring.put(later.data(), 2);
    EXPECT_EQ(ring.read(out.data(), 8), 2);
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[1], 101);
}

// The two threads at once, the writer taking back now and then what it
// wrote and putting other frames in their place: each frame the reader
// reads is the last put at its place, never one taken back, never half of
// a put. The values tell which put a frame came from.
TEST(FrameRing, NeverHandsOverAFrameTakenBack) {
    constexpr std::int64_t kFrames = 200000;
    FrameRing ring(512);
    std::vector<std::int16_t> last_put(kFrames + 512);  // at each place, once the writer is done
    std::atomic<bool> done{false};
    std::int64_t taken_back = 0;
    std::thread writer([&] {
        std::int64_t at = 0;
        std::int16_t generation = 0;
        std::vector<std::int16_t> chunk;
        for (int round = 0; at < kFrames; ++round) {
            const std::int64_t n = std::min<std::int64_t>(1 + round % 97, kFrames - at);
            chunk.clear();
            for (std::int64_t i = 0; i < n; ++i) {
                chunk.push_back(static_cast<std::int16_t>(((at + i) * 7 + generation) % 30000));
            }
            const std::int64_t put = ring.put(chunk.data(), n);
            std::copy(chunk.begin(), chunk.begin() + put, last_put.begin() + at);
            at += put;
            if (round % 5 == 0) {
                const std::int64_t back = ring.take_back(1 + round % 61);
                at -= back;
                taken_back += back;
                generation = static_cast<std::int16_t>((generation + 1) % 7);
            }
        }
        done = true;
    });
    std::vector<std::int16_t> got;
    std::vector<std::int16_t> quantum(128);
    while (!done || ring.unread() > 0) {
        const std::int64_t n = ring.read(quantum.data(), 1 + static_cast<std::int64_t>(got.size()) % 128);
        got.insert(got.end(), quantum.begin(), quantum.begin() + n);
    }
    writer.join();
    ASSERT_EQ(static_cast<std::int64_t>(got.size()), kFrames);
    EXPECT_GT(taken_back, 0);
    for (std::int64_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(got[static_cast<std::size_t>(i)], last_put[static_cast<std::size_t>(i)]) << "frame " << i;
    }
}

struct HeardCase {
    const char* name;
    Cycle cycle;
    std::int64_t written;  // the ring's count of frames written
    std::int64_t now_ns;
    std::int64_t heard_at;  // when the next frame written is heard
};
void PrintTo(const HeardCase& c, std::ostream* os) { *os << c.name; }

constexpr std::int64_t kMs = timing::kMs;
// A cycle at 10 s that took a quantum, the graph 5 ms from the sink.
constexpr Cycle kCycle{10000 * kMs, 5 * kMs, 0, 1024, 4096};

const HeardCase kHeard[] = {
    // At the cycle: after the quantum handed over, 5 ms of graph and the ring's 2000 frames.
    {"AtTheCycle", kCycle, 6096, 10000 * kMs, 10005 * kMs + timing::ns_of(1024 + 2000)},
    // 10 ms on, the same moment: time since the cycle moves nothing.
    {"TimeSinceTheCycle", kCycle, 6096, 10010 * kMs, 10005 * kMs + timing::ns_of(1024 + 2000)},
    // The resampler's frames are ahead too.
    {"WithTheResamplersFrames", Cycle{10000 * kMs, 5 * kMs, 30, 1024, 4096}, 6096, 10000 * kMs,
     10005 * kMs + timing::ns_of(1024 + 30 + 2000)},
    // Overdue by far (a stalled graph): what the ring holds alone, from now.
    {"CycleOverdue", kCycle, 6096, 10200 * kMs, 10200 * kMs + timing::ns_of(2000)},
    // Nothing in the ring: the quantum and the graph alone.
    {"RingEmpty", kCycle, 4096, 10000 * kMs, 10005 * kMs + timing::ns_of(1024)},
};

class NextFrameHeard : public testing::TestWithParam<HeardCase> {};

TEST_P(NextFrameHeard, IsTheCyclesStartThroughTheQuantumTheGraphAndTheRing) {
    const HeardCase& c = GetParam();
    EXPECT_EQ(pipewire_timing::heard_at(c.cycle, c.written, c.now_ns), c.heard_at);
}

INSTANTIATE_TEST_SUITE_P(Cycles, NextFrameHeard, testing::ValuesIn(kHeard), ByName());

struct ReportCase {
    const char* name;
    std::int64_t server_now_ns;  // the cycle's start, by the server's clock (pw_time.now)
    std::int64_t delay_ticks;
    std::int64_t denom;   // the graph's rate: ticks of 1/denom s
    std::int64_t now_ns;  // when the callback makes its report, by this process's clock
    std::int64_t quantum;
    std::int64_t at_ns;  // the cycle's moment as reported
    std::int64_t graph_delay_ns;
};
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

constexpr std::int64_t kSecond = 1000 * kMs;
constexpr std::int64_t kHour = 3600 * kSecond;
constexpr std::int64_t kStart = 10000 * kMs;

const ReportCase kReports[] = {
    // Made within a quantum of the cycle's start: the cycle is placed at its
    // start, not at the callback, which may run late.
    {"MadeAtTheCyclesStart", kStart, 1024, 48000, kStart, 1024, kStart, timing::ns_of(1024)},
    {"MadeLateInTheCycle", kStart, 1024, 48000, kStart + 15 * kMs, 1024, kStart, timing::ns_of(1024)},
    {"MadeJustWithinAQuantum", kStart, 1024, 48000, kStart + timing::ns_of(1024) - 1, 1024, kStart,
     timing::ns_of(1024)},
    // The quantum is the stream's: within a long one, 100 ms is plausible.
    {"MadeWithinALongQuantum", kStart, 8192, 48000, kStart + 100 * kMs, 8192, kStart, timing::ns_of(8192)},
    // A quantum or more since is not this cycle's: the callback's own time.
    {"MadeAQuantumOn", kStart, 1024, 48000, kStart + timing::ns_of(1024), 1024, kStart + timing::ns_of(1024),
     timing::ns_of(1024)},
    // The server's clock shifted (libfaketime): the callback's own time.
    {"ServerClockAnHourAhead", kStart + kHour, 1024, 48000, kStart, 1024, kStart, timing::ns_of(1024)},
    {"ServerClockAnHourBehind", kStart - kHour, 1024, 48000, kStart, 1024, kStart, timing::ns_of(1024)},
    {"ServerClockJustAhead", kStart + 1, 1024, 48000, kStart, 1024, kStart, timing::ns_of(1024)},
    // The delay in the graph's own ticks: at 44.1 kHz, 441 are 10 ms, and
    // 1000 no whole number of the stream's frames.
    {"GraphAt44100", kStart, 441, 44100, kStart + 2 * kMs, 1024, kStart, 10 * kMs},
    {"GraphAt44100NoWholeFrames", kStart, 1000, 44100, kStart + 2 * kMs, 1024, kStart, 22675736},
    {"NoRateYet", kStart, 100, 0, kStart + 2 * kMs, 1024, kStart, 0},
};

class CycleReport : public testing::TestWithParam<ReportCase> {};

TEST_P(CycleReport, IsAsOfTheCyclesStartWhenTheServersClockIsPlausible) {
    const ReportCase& c = GetParam();
    const Cycle r = pipewire_timing::cycle_report(c.server_now_ns, c.delay_ticks, 1, c.denom, 30, c.quantum, 4096,
                                                  c.now_ns, c.quantum);
    EXPECT_EQ(r.at_ns, c.at_ns);
    EXPECT_EQ(r.graph_delay_ns, c.graph_delay_ns);
    // The rest carried as they are.
    EXPECT_EQ(r.buffered, 30);
    EXPECT_EQ(r.handed_over, c.quantum);
    EXPECT_EQ(r.ring_read, 4096);
}

INSTANTIATE_TEST_SUITE_P(Reports, CycleReport, testing::ValuesIn(kReports), ByName());

// A report is read whole while the data thread writes report after report.
TEST(CycleBoard, IsReadWholeWhileWritten) {
    pipewire_timing::CycleBoard board;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::int64_t i = 1; i <= 200000; ++i) {
            board.publish(Cycle{i, 2 * i, 3 * i, 4 * i, 5 * i});
        }
        done = true;
    });
    int torn = 0;
    while (!done) {
        const auto c = board.read();
        torn += c && c->at_ns > 0 &&
                (c->graph_delay_ns != 2 * c->at_ns || c->buffered != 3 * c->at_ns || c->handed_over != 4 * c->at_ns ||
                 c->ring_read != 5 * c->at_ns);
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    ASSERT_TRUE(board.read().has_value());
    EXPECT_EQ(board.read()->at_ns, 200000);
}

// A report whose writer never finishes it (preempted for good, on one
// processor, by the reader at its own priority): the reader gives up after
// its tries and returns with nothing, and reads the report once it is whole.
TEST(CycleBoard, AReportItsWriterNeverFinishesIsGivenUpOn) {
    pipewire_timing::CycleBoard board;
    board.publish(Cycle{1000, 2, 3, 4, 5});
    board.begin_publish(Cycle{2000, 2, 3, 4, 5});
    std::promise<std::optional<Cycle>> read;
    auto got = read.get_future();
    std::thread reader([&] { read.set_value(board.read()); });
    // Generous: a bounded read is back within microseconds.
    const bool back = got.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    board.end_publish();  // so that a reader still trying ends
    reader.join();
    ASSERT_TRUE(back) << "the read did not give up";
    EXPECT_FALSE(got.get().has_value());
    const auto whole = board.read();
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->at_ns, 2000);
}

}  // namespace
