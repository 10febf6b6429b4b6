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
#include "child_process.h"
#include "programs.h"
#include "sound_servers.h"
#include "temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class UnderFullLoad : public testing::TestWithParam<NamedStack> {};

// Every second announced, and every tone whole at the sink, a second apart,
// with no gap inside any.
TEST_P(UnderFullLoad, EveryToneIsWholeForAMinute) {
    if (const std::string why = why_no_sound_servers(GetParam().stack); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    SoundServer server(dir, GetParam().stack);
    const std::string wav = dir.file("tones.wav");
    auto recorder = server.record(wav);
    ChildProcess child(ticker_command(server.client_env()));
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

INSTANTIATE_TEST_SUITE_P(Stacks, UnderFullLoad, testing::ValuesIn(kAllStacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
