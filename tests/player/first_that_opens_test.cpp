// The device chosen at each open: PipeWire's own where its server answers,
// else ALSA's default, here two scripted devices.
#include <gtest/gtest.h>

#include <memory>

#include "simulated_device.h"
#include "sound_device.h"
#include "tone_timing.h"

namespace {

namespace timing = tone_timing;

struct Pair {
    SimulatedClock clock;
    SimulatedDevice* first = nullptr;
    SimulatedDevice* second = nullptr;
    std::unique_ptr<SoundDevice> chosen;

    Pair(DeviceScript a, DeviceScript b) {
        auto x = std::make_unique<SimulatedDevice>(clock, a);
        auto y = std::make_unique<SimulatedDevice>(clock, b);
        first = x.get();
        second = y.get();
        chosen = make_first_that_opens(std::move(x), std::move(y));
    }
    bool open() {
        StreamShape shape;
        return chosen->open(timing::kPeriodNs, timing::kBufferNs, shape);
    }
};

DeviceScript failing(int opens) {
    DeviceScript s;
    s.failed_opens = opens;
    return s;
}

TEST(FirstThatOpens, IsTheFirstWhereItOpens) {
    Pair p(DeviceScript{}, DeviceScript{});
    ASSERT_TRUE(p.open());
    EXPECT_EQ(p.first->opened_at().size(), 1u);
    EXPECT_TRUE(p.second->opened_at().empty());
}

// No server: the other device, and its answers are that device's.
TEST(FirstThatOpens, IsTheSecondWhereTheFirstCannotOpen) {
    Pair p(failing(1000), DeviceScript{});
    ASSERT_TRUE(p.open());
    EXPECT_EQ(p.second->opened_at().size(), 1u);
    const std::int16_t frames[100] = {};
    EXPECT_EQ(p.chosen->write(frames, 100), 100);
    p.chosen->close();
    EXPECT_EQ(p.second->closed_at().size(), 1u);
    EXPECT_TRUE(p.first->closed_at().empty());
}

// A server that appears is taken at the next open, the other stream closed first.
TEST(FirstThatOpens, TakesTheFirstAgainOnceItOpens) {
    Pair p(failing(1), DeviceScript{});
    ASSERT_TRUE(p.open());
    EXPECT_EQ(p.second->opened_at().size(), 1u);
    ASSERT_TRUE(p.open());
    EXPECT_EQ(p.first->opened_at().size(), 1u);
    EXPECT_EQ(p.second->closed_at().size(), 1u);
}

// Neither: no stream, and every call says so.
TEST(FirstThatOpens, OpensNothingWhereNeitherOpens) {
    Pair p(failing(1000), failing(1000));
    EXPECT_FALSE(p.open());
    EXPECT_EQ(p.chosen->avail(), device_status::kFailed);
    EXPECT_EQ(p.chosen->delay(), device_status::kFailed);
    const std::int16_t frame = 0;
    EXPECT_EQ(p.chosen->write(&frame, 1), device_status::kFailed);
}

}  // namespace
