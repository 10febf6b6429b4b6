// A test on a real sound server of its own: its server is up, in a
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
    explicit ServerTest(Stack stack, SoundServer::Start when = SoundServer::Start::kNow,
                        PipeWireRelease release = PipeWireRelease::kDebian12)
        : stack_(stack), when_(when), release_(release) {}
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
    const SoundServer::Start when_;
    const PipeWireRelease release_;
};

// On one stack, a suite of its own: class Recorder : public ServerTestOn<Stack::kPulseAudio> {};
template <Stack stack>
class ServerTestOn : public ServerTest {
protected:
    ServerTestOn() : ServerTest(stack) {}
};

// The same on each stack of a table (kAllStacks, say): a case a stack,
// named by ByName() (case_name.h).
class StackTest : public ServerTest, public testing::WithParamInterface<NamedStack> {
protected:
    explicit StackTest(SoundServer::Start when = SoundServer::Start::kNow)
        : ServerTest(GetParam().stack, when, GetParam().release) {}
};
