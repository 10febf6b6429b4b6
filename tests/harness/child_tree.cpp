// A test binary of the suite's own for child_reaping_test: each case starts a
// child that runs on and a child with a grandchild of its own, all marked in
// their environment by CHILD_TREE_TOKEN, then passes, fails mid-case or
// waits to be ended from outside.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.h"

namespace {

// The most any of them lives, should nothing end it.
constexpr unsigned kLifetimeSeconds = 600;

Command marked(std::vector<std::string> argv) {
    const char* token = std::getenv("CHILD_TREE_TOKEN");
    if (token == nullptr) {
        throw std::runtime_error("no CHILD_TREE_TOKEN");
    }
    Command cmd;
    cmd.argv = std::move(argv);
    cmd.extra_env = {std::string("CHILD_TREE_MEMBER=") + token};
    return cmd;
}

// Up once the grandchild has said so; then "tree up" on stdout.
struct Tree {
    Tree()
        : sleeper(marked({"sleep", std::to_string(kLifetimeSeconds)})), forker(marked({CHILD_TREE_BINARY, "--fork"})) {
        if (forker.read_line(std::chrono::seconds(60)) != "up") {
            throw std::runtime_error("no grandchild: " + forker.take_stderr());
        }
        std::cout << "tree up" << std::endl;
    }
    ChildProcess sleeper;
    ChildProcess forker;
};

// A grandchild as a server's helper is: forked, with no death signal of its
// own, in its parent's process group.
int fork_and_wait() {
    const pid_t pid = fork();
    if (pid == 0) {
        std::puts("up");
        std::fflush(stdout);
        sleep(kLifetimeSeconds);
        _exit(0);
    }
    if (pid < 0) {
        return 1;
    }
    waitpid(pid, nullptr, 0);
    return 0;
}

TEST(ChildTree, WaitsToBeEnded) {
    Tree tree;
    std::this_thread::sleep_for(std::chrono::seconds(kLifetimeSeconds));
    FAIL() << "not ended from outside";
}

TEST(ChildTree, Passes) {
    Tree tree;
    EXPECT_TRUE(tree.forker.running());
}

TEST(ChildTree, FailsAnAssertion) {
    Tree tree;
    ASSERT_TRUE(false) << "failing on purpose";
    ADD_FAILURE() << "went on past a failed assertion";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--fork") == 0) {
        return fork_and_wait();
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
