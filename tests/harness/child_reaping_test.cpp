// Nothing a test starts outlives the test binary, however it ends: the
// suite's child_tree binary starts a child and a child with a grandchild,
// then is ended by a signal, fails an assertion or passes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "child_process.h"
#include "temp_dir.h"

namespace {

using std::chrono::seconds;

struct Ending {
    const char* name;
    const char* tree_case;  // ChildTree.<tree_case>
    int signal_number;      // sent once the tree is up; 0: it ends by itself
    int exit_code;          // when it ends by itself
    bool grandchildren_go;  // SIGKILL runs no handler: only the children's death signal
};
void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

constexpr Ending kEndings[] = {
    {"Terminated", "WaitsToBeEnded", SIGTERM, 0, true},
    {"Interrupted", "WaitsToBeEnded", SIGINT, 0, true},
    {"HungUp", "WaitsToBeEnded", SIGHUP, 0, true},
    {"Killed", "WaitsToBeEnded", SIGKILL, 0, false},
    {"Passing", "Passes", 0, 0, true},
    {"FailingAnAssertion", "FailsAnAssertion", 0, 1, true},
};

struct Member {
    pid_t pid;
    bool group_leader;  // a child; a grandchild is in its parent's group
};

// The live processes whose environment holds the token; a zombie has none.
std::vector<Member> members(const std::string& token) {
    const std::string needle = std::string("\0CHILD_TREE_MEMBER=", 19) + token + '\0';
    std::vector<Member> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (('\0' + read_file("/proc/" + name + "/environ")).find(needle) == std::string::npos) {
            continue;
        }
        // The process group is the third field after the command's ")".
        const std::string stat = read_file("/proc/" + name + "/stat");
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        std::string state;
        pid_t ppid = 0;
        pid_t group = 0;
        rest >> state >> ppid >> group;
        const pid_t pid = std::stoi(name);
        found.push_back({pid, group == pid});
    }
    return found;
}

std::string describe(const std::vector<Member>& left) {
    std::string out;
    for (const Member& m : left) {
        out += " " + std::to_string(m.pid) + ": " + read_file("/proc/" + std::to_string(m.pid) + "/cmdline");
    }
    return out;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Whatever of the tree is left when the case ends, passed or failed, goes with it.
struct EndMembers {
    std::string token;
    ~EndMembers() {
        for (const Member& m : members(token)) {
            kill(m.pid, SIGKILL);
        }
    }
};

class EndedTestBinary : public testing::TestWithParam<Ending> {};

TEST_P(EndedTestBinary, LeavesNoneOfItsChildren) {
    const Ending& e = GetParam();
    const std::string token = std::to_string(getpid()) + "-" + e.name;
    EndMembers cleanup{token};
    Command cmd;
    cmd.argv = {CHILD_TREE_BINARY, std::string("--gtest_filter=ChildTree.") + e.tree_case};
    cmd.extra_env = {"CHILD_TREE_TOKEN=" + token};
    ChildProcess tree(cmd);
    bool up = false;
    for (std::optional<std::string> line; !up && (line = tree.read_line(seconds(60)));) {
        up = *line == "tree up";
    }
    ASSERT_TRUE(up) << tree.take_stdout() << tree.take_stderr();

    if (e.signal_number != 0) {
        ASSERT_EQ(members(token).size(), 3u)
            << "the child, the forking child and its grandchild:" << describe(members(token));
        tree.send(e.signal_number);
    }
    const std::optional<int> status = tree.wait_exit(seconds(60));
    ASSERT_TRUE(status.has_value()) << "the test binary did not end";
    if (e.signal_number != 0) {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == e.signal_number) << "wait status " << *status;
    } else {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == e.exit_code) << "wait status " << *status;
    }

    const auto left = [&] {
        std::vector<Member> out;
        for (const Member& m : members(token)) {
            if (m.group_leader || e.grandchildren_go) {
                out.push_back(m);
            }
        }
        return out;
    };
    EXPECT_TRUE(wait_for([&] { return left().empty(); }, seconds(30))) << "still running:" << describe(left());
}

INSTANTIATE_TEST_SUITE_P(Endings, EndedTestBinary, testing::ValuesIn(kEndings), ByName());

}  // namespace
