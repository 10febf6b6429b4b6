#include "child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string(what) + " failed");
    }
}

// Either a pipe whose read end is returned, or the named file opened in the child.
int redirect(posix_spawn_file_actions_t* actions, int child_fd, const std::string& path, int* pipe_write_end) {
    if (!path.empty()) {
        check(
            posix_spawn_file_actions_addopen(actions, child_fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) == 0,
            "addopen");
        return -1;
    }
    int fds[2];
    check(pipe2(fds, O_CLOEXEC) == 0, "pipe2");
    check(posix_spawn_file_actions_adddup2(actions, fds[1], child_fd) == 0, "adddup2");
    *pipe_write_end = fds[1];
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    return fds[0];
}

std::string strip_cr(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// A suite built for another machine (arm64 on x86-64) runs the programs of
// its own build through an emulator, which TICKER_TEST_EMULATOR names (empty
// for a native build). A preload in the environment would reach the
// emulator rather than the program, so the emulator hands it on instead.
std::vector<std::string> through_emulator(std::vector<std::string> argv, const std::string& preload) {
    const std::string emulator = TICKER_TEST_EMULATOR;
    const std::string build_dir = TICKER_TEST_BUILD_DIR;
    if (emulator.empty() || argv.empty() || argv[0].rfind(build_dir + "/", 0) != 0) {
        return argv;
    }
    std::vector<std::string> out = {emulator};
    if (!preload.empty()) {
        out.insert(out.end(), {"-E", "LD_PRELOAD=" + preload});
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace

bool emulated() { return !std::string(TICKER_TEST_EMULATOR).empty(); }

std::string emulator_command() { return TICKER_TEST_EMULATOR; }

// Preloaded straight into the program, so that the faked clock's process is
// the child itself, whose pid names the state it keeps (see kill_and_wait).
void under_faketime(Command& cmd, const std::string& faketime) {
    cmd.preload = TICKER_TEST_FAKETIME_LIB;
    cmd.extra_env.emplace_back("FAKETIME=" + faketime);
    cmd.extra_env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");  // preloaded ahead of ASan
    // Some builds of libfaketime leave the monotonic clock alone unless told.
    cmd.extra_env.emplace_back("FAKETIME_DONT_FAKE_MONOTONIC=0");
}

ChildProcess::ChildProcess(const Command& cmd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int out_write = -1;
    int err_write = -1;
    out_fd_ = redirect(&actions, 1, cmd.stdout_path, &out_write);
    err_fd_ = redirect(&actions, 2, cmd.stderr_path, &err_write);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        env_strings.emplace_back(*e);
    }
    env_strings.insert(env_strings.end(), cmd.extra_env.begin(), cmd.extra_env.end());
    if (!cmd.preload.empty() && !emulated()) {
        env_strings.push_back("LD_PRELOAD=" + cmd.preload);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = through_emulator(cmd.argv, cmd.preload);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // Every signal at its default, as a shell starts a program, whatever this
    // process inherited (a runner that ignores SIGPIPE, say).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // A process group of its own, ended as a whole, with any child it starts.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {out_write, err_write}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    check(rc == 0, "posix_spawnp");
    faked_clock_ = cmd.preload == TICKER_TEST_FAKETIME_LIB;
}

ChildProcess::~ChildProcess() {
    kill_and_wait();
    for (int fd : {out_fd_, err_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void ChildProcess::pull(int fd, std::string& into) {
    if (fd < 0) {
        return;
    }
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        into.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pull(out_fd_, out_buf_);
        const auto nl = out_buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = out_buf_.substr(0, nl);
            out_buf_.erase(0, nl + 1);
            return strip_cr(line);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_fd_ < 0) {
            return std::nullopt;
        }
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0 &&
            (p.revents & POLLIN) == 0) {
            return std::nullopt;  // writer gone and nothing left
        }
    }
}

std::string ChildProcess::take_stdout() {
    pull(out_fd_, out_buf_);
    return std::exchange(out_buf_, {});
}

std::string ChildProcess::take_stderr() {
    pull(err_fd_, err_buf_);
    return std::exchange(err_buf_, {});
}

void ChildProcess::close_stdout() {
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

bool ChildProcess::running() {
    if (reaped_) {
        return false;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

void ChildProcess::send(int signal_number) {
    if (!reaped_) {
        ::kill(pid_, signal_number);
    }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

void ChildProcess::kill_and_wait() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);  // the whole group, even once the leader has gone
    }
    if (pid_ > 0 && !reaped_) {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
    }
    // libfaketime keeps a semaphore and shared memory named by the pid in
    // /dev/shm, removed only on a normal exit; left behind, they made a later
    // faked program given the same pid fail to start ("sem_open: File exists").
    if (faked_clock_) {
        for (const char* name : {"/dev/shm/faketime_shm_", "/dev/shm/sem.faketime_sem_"}) {
            unlink((name + std::to_string(pid_)).c_str());
        }
        faked_clock_ = false;
    }
}
