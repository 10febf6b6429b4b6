// A test whose label declares no server or Wine cannot start one.
#include "test_needs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "child_process.h"

namespace {

// TICKER_TEST_NEEDS set as a label would set it, for one test.
class DeclaredNeeds : public testing::Test {
protected:
    void declare(const char* needs) { setenv("TICKER_TEST_NEEDS", needs, 1); }
    void TearDown() override {
        if (saved_) {
            setenv("TICKER_TEST_NEEDS", saved_->c_str(), 1);
        } else {
            unsetenv("TICKER_TEST_NEEDS");
        }
    }

private:
    std::optional<std::string> saved_ = [] {
        const char* v = getenv("TICKER_TEST_NEEDS");
        return v ? std::optional<std::string>(v) : std::nullopt;
    }();
};

Command command(std::vector<std::string> argv) {
    Command c;
    c.argv = std::move(argv);
    return c;
}

TEST_F(DeclaredNeeds, AServerOrWineIsRefusedUnderALabelThatDeclaresNeither) {
    declare("");
    // By path, bare, and behind a program that runs it.
    EXPECT_THROW(ChildProcess(command({"/usr/bin/pulseaudio", "--version"})), std::logic_error);
    EXPECT_THROW(ChildProcess(command({"prlimit", "--nofile=64", "pipewire"})), std::logic_error);
    EXPECT_THROW(ChildProcess(command({"/usr/bin/wine64", "ticker.exe"})), std::logic_error);
    EXPECT_THROW(require(Need::kSoundServer), std::logic_error);
}

TEST_F(DeclaredNeeds, WhatALabelDeclaresIsAllowedAndNothingMore) {
    declare("wine");
    EXPECT_NO_THROW(require(Need::kWine));
    EXPECT_THROW(require(Need::kSoundServer), std::logic_error);
    declare("sound-server,wine");
    EXPECT_NO_THROW(require(Need::kWine));
    EXPECT_NO_THROW(require(Need::kSoundServer));
}

TEST_F(DeclaredNeeds, OtherProgramsNeedNothing) {
    declare("");
    ChildProcess child(command({"true"}));
    EXPECT_TRUE(child.wait_exit(std::chrono::seconds(10)).has_value());
    // A file of a server's name is no server.
    EXPECT_EQ(need_of("/tmp/run/pipewire-0"), std::nullopt);
}

}  // namespace
