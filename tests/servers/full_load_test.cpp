// ticker on each stack for a minute with every core busy: a shallow stream
// must still be fed on time. Run by hand and alone: its load would stretch
// every other test's timing.
#include "full_load.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "announced_lines.h"
#include "captured_tones.h"
#include "case_name.h"
#include "child_process.h"
#include "server_test.h"
#include "sound_servers.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class UnderFullLoad : public StackTest {};

// Every second announced, and every tone whole at the sink, a second apart,
// with no gap inside any.
TEST_P(UnderFullLoad, EveryToneIsWholeForAMinute) {
    const std::string wav = dir_.file("tones.wav");
    auto recorder = server_->record(wav);
    ChildProcess child(ticker());
    std::vector<int> values;
    {
        FullLoad load;
        values = read_following_lines(child, 60, seconds(3), milliseconds(2500));
    }
    std::this_thread::sleep_for(milliseconds(400));  // the last line's tone plays out
    child.kill_and_wait();
    stop_recording(*recorder);
    EXPECT_EQ(child.take_stderr(), "");
    ASSERT_EQ(values.size(), 60u);
    EXPECT_TRUE(tones_follow_values(wav, values, ToneCheck().a_second_apart()));
}

INSTANTIATE_TEST_SUITE_P(Stacks, UnderFullLoad, testing::ValuesIn(kAllStacks), ByName());

}  // namespace
