// A test on a real sound server of its own: skipped where this suite cannot
// reach its stack (why_no_sound_servers()), else its server is up, in a
// directory of the test's own, before the test's body runs, and gone with every
// process it started once the test ends, however it ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "child_process.h"
#include "sound_servers.h"
#include "temp_dir.h"

class ServerTest : public testing::Test {
protected:
    explicit ServerTest(Stack stack, SoundServer::Start when = SoundServer::Start::kNow)
        : ServerTest(stack, stack, when) {}
    // `reached`: the stack the test's client reaches the server by, where it
    // is not the server's own (ALSA's plugin to it): what decides the skip.
    ServerTest(Stack stack, Stack reached, SoundServer::Start when) : stack_(stack), reached_(reached), when_(when) {}
    void SetUp() override;
    void TearDown() override;

    // The build's programs as clients of the server: ticker; the tone probe,
    // count 200 Hz 100 ms tones gap_ms apart; the tick probe, count ticks.
    Command ticker() const;
    Command probe(int count, int gap_ms = 0) const;
    Command tick_probe(int count) const;

    TempDir dir_;
    std::unique_ptr<SoundServer> server_;

private:
    const Stack stack_;
    const Stack reached_;
    const SoundServer::Start when_;
};

// On one stack, a suite of its own: class Recorder : public ServerTestOn<Stack::kPulseAudio> {};
// With `reached`, its client reaches that server another way.
template <Stack stack, Stack reached = stack>
class ServerTestOn : public ServerTest {
protected:
    ServerTestOn() : ServerTest(stack, reached, SoundServer::Start::kNow) {}
};

// The same on each stack of a table (kAllStacks, say): a case a stack,
// named by ByName() (case_name.h).
class StackTest : public ServerTest, public testing::WithParamInterface<NamedStack> {
protected:
    explicit StackTest(SoundServer::Start when = SoundServer::Start::kNow) : ServerTest(GetParam().stack, when) {}
};
