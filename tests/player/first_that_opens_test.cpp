// The device chosen at each open: the first of the list that opens (on
// Linux PipeWire's own, then a pulse server's own, then ALSA's default),
// here three scripted devices.
#include <gtest/gtest.h>

#include <memory>

#include "simulated_device.h"
#include "sound_device.h"
#include "tone_timing.h"

namespace {

namespace timing = tone_timing;

// A maker takes no arguments, as the platforms' do: what it makes is
// scripted and seen here.
SimulatedClock g_clock;
DeviceScript g_scripts[3];
SimulatedDevice* g_made[3];

template <int I>
std::unique_ptr<SoundDevice> make() noexcept {
    auto d = std::make_unique<SimulatedDevice>(g_clock, g_scripts[I]);
    g_made[I] = d.get();
    return d;
}
constexpr DeviceMaker kMakers[] = {make<0>, make<1>, make<2>};

DeviceScript failing(int opens) {
    DeviceScript s;
    s.failed_opens = opens;
    return s;
}

struct Chosen {
    std::unique_ptr<SoundDevice> device;
    Chosen(DeviceScript a, DeviceScript b, DeviceScript c) {
        g_scripts[0] = a;
        g_scripts[1] = b;
        g_scripts[2] = c;
        device = make_first_that_opens(kMakers, 3);
    }
    bool open() {
        StreamShape shape;
        return device->open(timing::kPeriodNs, timing::kBufferNs, shape);
    }
    const SimulatedDevice& made(int i) const { return *g_made[i]; }
};

TEST(FirstThatOpens, IsTheFirstWhereItOpens) {
    Chosen p({}, {}, {});
    ASSERT_TRUE(p.open());
    EXPECT_EQ(p.made(0).opened_at().size(), 1u);
    EXPECT_TRUE(p.made(1).opened_at().empty());
    EXPECT_TRUE(p.made(2).opened_at().empty());
}

// What it can take back is the open one's, and taken back from it: the
// chosen device hides none of its calls.
TEST(FirstThatOpens, TakesBackThroughTheOneOpen) {
    DeviceScript rewinds;
    rewinds.rewind_keep_ns = 0;
    Chosen p(failing(1), rewinds, {});
    ASSERT_TRUE(p.open());
    std::int16_t frames[480] = {};
    ASSERT_EQ(p.device->write(frames, 480), 480);
    EXPECT_EQ(p.device->rewindable(), 480);
    EXPECT_EQ(p.device->rewind(100), 100);
    EXPECT_EQ(p.device->rewindable(), 380);
}

// No server of either kind: the last, tried in the list's order, and its
// answers are that device's.
TEST(FirstThatOpens, IsTheLastWhereNoneBeforeItOpens) {
    Chosen p(failing(1000), failing(1000), {});
    ASSERT_TRUE(p.open());
    EXPECT_EQ(p.made(0).opened_at().size(), 0u);
    EXPECT_EQ(p.made(1).opened_at().size(), 0u);
    EXPECT_EQ(p.made(2).opened_at().size(), 1u);
    const std::int16_t frames[100] = {};
    EXPECT_EQ(p.device->write(frames, 100), 100);
    p.device->close();
    EXPECT_EQ(p.made(2).closed_at().size(), 1u);
    EXPECT_TRUE(p.made(0).closed_at().empty());
}

// The second where the first cannot open, never the third.
TEST(FirstThatOpens, IsTheSecondWhereTheFirstCannotOpen) {
    Chosen p(failing(1000), {}, {});
    ASSERT_TRUE(p.open());
    EXPECT_EQ(p.made(1).opened_at().size(), 1u);
    EXPECT_TRUE(p.made(2).opened_at().empty());
}

// A server that appears is taken at the next open, the other stream closed first.
TEST(FirstThatOpens, TakesTheFirstAgainOnceItOpens) {
    Chosen p(failing(1), {}, {});
    ASSERT_TRUE(p.open());
    EXPECT_EQ(p.made(1).opened_at().size(), 1u);
    ASSERT_TRUE(p.open());
    EXPECT_EQ(p.made(0).opened_at().size(), 1u);
    EXPECT_EQ(p.made(1).closed_at().size(), 1u);
}

// None: no stream, and every call says so.
TEST(FirstThatOpens, OpensNothingWhereNoneOpens) {
    Chosen p(failing(1000), failing(1000), failing(1000));
    EXPECT_FALSE(p.open());
    EXPECT_EQ(p.device->avail(), device_status::kFailed);
    EXPECT_FALSE(p.device->heard_at().known());
    const std::int16_t frame = 0;
    EXPECT_EQ(p.device->write(&frame, 1), device_status::kFailed);
}

}  // namespace
