// Runs a program under test as a child process with its stdout and stderr
// captured, and reads what it writes with deadlines, never blocking forever.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

struct Command {
    std::vector<std::string> argv;
    std::vector<std::string> extra_env;  // "NAME=value", added to this process's environment
    std::string stdout_path;             // empty: a pipe this side reads
    std::string stderr_path;             // empty: a pipe this side reads
    std::string preload;                 // a library for the program's LD_PRELOAD
};

// True when this suite was built for another machine and runs its programs
// through an emulator: what cannot run there (valgrind, the sound servers'
// ALSA plugins) is skipped.
bool emulated();

// The emulator that runs this build's programs, or "" for a native build:
// for a command that starts one of them through another program.
std::string emulator_command();

// Runs the command's program under libfaketime with the given FAKETIME setting.
void under_faketime(Command& cmd, const std::string& faketime);
// A wall clock of the program's own, set off from the machine's by an
// offset the test steps while it runs (stepped_wall_clock.cpp, preloaded):
// at once, for every thread of the program; its monotonic clock untouched.
class SteppedWallClock {
public:
    explicit SteppedWallClock(std::string file);
    ~SteppedWallClock();
    SteppedWallClock(const SteppedWallClock&) = delete;
    SteppedWallClock& operator=(const SteppedWallClock&) = delete;

    // The command's program run on this clock.
    void run(Command& cmd) const;
    // Its offset from the machine's wall clock from now on.
    void set_offset_ns(std::int64_t ns);

private:
    std::string file_;
    void* mapped_ = nullptr;
};

// The child and its process group end with this object, or before this
// process when SIGTERM, SIGINT or SIGHUP ends it; SIGKILL of this process
// ends the child alone. Make one on a thread that outlives it.
class ChildProcess {
public:
    explicit ChildProcess(const Command& cmd);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The read end of the stdout pipe (non-blocking), for a reader of its own.
    int stdout_fd() const { return out_fd_; }

    // The next complete stdout line without its newline (and any '\r'), or
    // nothing when none arrives within the timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);

    // Everything stdout has written so far that read_line has not taken.
    std::string take_stdout();

    // Everything the child has written to stderr so far.
    std::string take_stderr();

    // Closes this side of the stdout pipe, as a reader that goes away does.
    void close_stdout();

    bool running();
    void send(int signal_number);

    // Waits for the child to end by itself; its wait status, or nothing.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    // Ends the child's process group with SIGKILL and reaps the child.
    void kill_and_wait();

private:
    void pull(int fd, std::string& into);

    pid_t pid_ = -1;
    bool reaped_ = false;
    bool faked_clock_ = false;  // under libfaketime, which leaves state to remove
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_buf_;
    std::string err_buf_;
};
