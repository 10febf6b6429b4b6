#include "child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "test_needs.h"

extern char** environ;

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string(what) + " failed");
    }
}

// Where one of the child's output descriptors goes: the named file, opened in
// the child, or the write end of a pipe whose read end this side keeps.
struct Redirect {
    int child_fd;
    std::string path;
    int pipe_write = -1;
};

int redirect(Redirect& r) {
    if (!r.path.empty()) {
        return -1;
    }
    int fds[2];
    check(pipe2(fds, O_CLOEXEC) == 0, "pipe2");
    r.pipe_write = fds[1];
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    return fds[0];
}

std::string strip_cr(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// The machine an ELF file was built for (its e_machine), or 0 for anything else.
unsigned elf_machine(const std::string& path) {
    unsigned char header[20] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(header), sizeof header) || std::memcmp(header, "\x7f" "ELF", 4) != 0) {
        return 0;
    }
    return header[18] | header[19] << 8u;  // little-endian, as both arm64 and x86-64 are
}

// A suite built for another machine (arm64 on x86-64) runs the programs of
// its own build through an emulator, which TICKER_TEST_EMULATOR names (empty
// for a native build); what the build made for this machine (the servers'
// recorders) runs as it is. A preload in the environment would reach the
// emulator rather than the program, so the emulator hands it on instead.
// So do the emulated machine's sound libraries, which scripts/deps unpacks
// into the build tree (TICKER_TEST_EMULATED_LIBS, a root with usr/lib/ARCH):
// given to the emulated program alone, they never reach the emulator's own
// loader.
std::vector<std::string> through_emulator(std::vector<std::string> argv, const std::string& preload) {
    const std::string emulator = TICKER_TEST_EMULATOR;
    const std::string build_dir = TICKER_TEST_BUILD_DIR;
    if (emulator.empty() || argv.empty() || argv[0].rfind(build_dir + "/", 0) != 0) {
        return argv;
    }
    static const unsigned build_machine = elf_machine(TICKER_BINARY);
    if (elf_machine(argv[0]) != build_machine) {
        return argv;
    }
    std::vector<std::string> out = {emulator};
    if (!preload.empty()) {
        out.insert(out.end(), {"-E", "LD_PRELOAD=" + preload});
    }
    const std::string libs = TICKER_TEST_EMULATED_LIBS;
    if (!libs.empty()) {
        // libpulse and PipeWire's modules find their own by a runpath of
        // the installed system's: their folders are named here too.
        const std::string lib = libs + "/usr/lib/" TICKER_TEST_LIBRARY_ARCH;
        out.insert(out.end(), {"-E", "LD_LIBRARY_PATH=" + lib + ":" + libs + "/lib/" TICKER_TEST_LIBRARY_ARCH ":" +
                                         lib + "/pulseaudio:" + lib + "/pipewire-0.3",
                               "-E", "SPA_PLUGIN_DIR=" + lib + "/spa-0.2", "-E",
                               "PIPEWIRE_MODULE_DIR=" + lib + "/pipewire-0.3"});
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// The process groups of children not yet ended, for a signal that ends this
// process to end them first: a lock-free table, as a handler may read it.
constexpr int kMaxGroups = 256;
std::atomic<pid_t> live_groups[kMaxGroups];
static_assert(std::atomic<pid_t>::is_always_lock_free);

void remember_group(pid_t group) {
    for (auto& slot : live_groups) {
        pid_t free_slot = 0;
        if (slot.compare_exchange_strong(free_slot, group)) {
            return;
        }
    }
    // A full table leaves only the child's own death signal (see start_child).
}

void forget_group(pid_t group) {
    for (auto& slot : live_groups) {
        pid_t ours = group;
        slot.compare_exchange_strong(ours, 0);
    }
}

// Children live in groups of their own, out of reach of Ctrl-C and of a
// runner that ends this process only: they go first, then this process, as
// the signal would have ended it.
extern "C" void end_children_then_self(int signal_number) {
    for (auto& slot : live_groups) {
        const pid_t group = slot.load();
        if (group > 0) {
            kill(-group, SIGKILL);
        }
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal_number, &dfl, nullptr);
    raise(signal_number);  // delivered once the handler returns
}

void end_children_on_termination() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction old {};
            sigaction(signal_number, nullptr, &old);
            // One ignored (nohup) or handled by someone else is left so.
            if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) {
                continue;
            }
            struct sigaction sa {};
            sa.sa_handler = end_children_then_self;
            sigemptyset(&sa.sa_mask);
            sigaction(signal_number, &sa, nullptr);
        }
    });
}

// The candidates execvp would try for a program name, from this process's PATH.
std::vector<std::string> program_paths(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return {name};
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/bin:/usr/bin");
    std::vector<std::string> out;
    for (std::string dir; std::getline(dirs, dir, ':');) {
        out.push_back((dir.empty() ? "." : dir) + "/" + name);
    }
    return out;
}

// Closes every descriptor from `first` on but `keep`; async-signal-safe.
void close_from(int first, int keep) {
    if (keep >= first) {
        if (keep > first && close_range(first, keep - 1, 0) != 0) {
            for (int fd = first; fd < keep; ++fd) {
                close(fd);
            }
        }
        first = keep + 1;
    }
    if (close_range(first, ~0U, 0) == 0) {
        return;
    }
    // Without close_range (an older kernel, an emulator): the usual limit's worth.
    for (int fd = first; fd < 65536; ++fd) {
        close(fd);
    }
}

[[noreturn]] void fail_child(int status_fd) {
    const int err = errno;
    [[maybe_unused]] ssize_t n = write(status_fd, &err, sizeof err);
    _exit(127);
}

// In the forked child, before exec: async-signal-safe calls only, as the
// parent has other threads. A failure's errno goes back through status_fd.
[[noreturn]] void start_child(pid_t parent, int status_fd, const std::vector<Redirect>& redirects,
                              const std::vector<char*>& programs, char* const* argv, char* const* envp) {
    // A process group of its own, ended as a whole, with any child it starts.
    if (setpgid(0, 0) != 0) {
        fail_child(status_fd);
    }
    // Ended with this process however it goes, SIGKILL included. The signal
    // follows the thread that forked, not the process: children are made on
    // a test's own thread, which outlives them.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail_child(status_fd);
    }
    if (getppid() != parent) {
        _exit(127);  // the parent went before the signal was asked for
    }
    for (const Redirect& r : redirects) {
        const int fd = r.path.empty() ? r.pipe_write : open(r.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            fail_child(status_fd);
        }
        if (fd == r.child_fd) {
            fcntl(fd, F_SETFD, 0);
        } else if (dup2(fd, r.child_fd) < 0) {
            fail_child(status_fd);
        } else if (!r.path.empty()) {
            close(fd);
        }
    }
    // Nothing more than stdin, stdout and stderr, whatever descriptors this
    // process inherited without close-on-exec (from ctest, say): a child is
    // started as a shell would start it, and a descriptor limit means the same.
    close_from(3, status_fd);
    // Every signal at its default, as a shell starts a program, whatever this
    // process inherited (a runner that ignores SIGPIPE, say), and none blocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        sigaction(s, &dfl, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and libc's own
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // As execvp tries PATH, but without what it may allocate.
    int err = ENOENT;
    for (char* program : programs) {
        execve(program, argv, envp);
        if (errno == EACCES) {
            err = EACCES;
        } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV && errno != ETIMEDOUT) {
            err = errno;
            break;
        }
    }
    errno = err;
    fail_child(status_fd);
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

SteppedWallClock::SteppedWallClock(std::string file) : file_(std::move(file)) {
    const int fd = open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(std::int64_t)) != 0) {
        throw std::runtime_error("cannot make " + file_);
    }
    mapped_ = mmap(nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped_ == MAP_FAILED) {
        throw std::runtime_error("cannot map " + file_);
    }
}

SteppedWallClock::~SteppedWallClock() { munmap(mapped_, sizeof(std::int64_t)); }

void SteppedWallClock::run(Command& cmd) const {
    cmd.preload = TICKER_TEST_WALL_CLOCK_LIB;
    cmd.extra_env.emplace_back("TICKER_TEST_WALL_OFFSET=" + file_);
    cmd.extra_env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");  // preloaded ahead of ASan
}

void SteppedWallClock::set_offset_ns(std::int64_t ns) {
    static_cast<std::atomic<std::int64_t>*>(mapped_)->store(ns, std::memory_order_relaxed);
}

ChildProcess::ChildProcess(const Command& cmd) {
    for (const std::string& arg : cmd.argv) {
        if (const auto need = need_of(arg)) {
            require(*need);
        }
    }
    std::vector<Redirect> redirects = {{1, cmd.stdout_path}, {2, cmd.stderr_path}};
    out_fd_ = redirect(redirects[0]);
    err_fd_ = redirect(redirects[1]);

    // The command's own variables in place of the inherited ones of their
    // names: getenv takes the first of two.
    std::vector<std::string> env_strings;
    const auto named = [](const std::string& e, const std::string& other) {
        const auto eq = other.find('=');
        return eq != std::string::npos && e.compare(0, eq + 1, other, 0, eq + 1) == 0;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string inherited(*e);
        if (std::none_of(cmd.extra_env.begin(), cmd.extra_env.end(),
                         [&](const std::string& own) { return named(inherited, own); })) {
            env_strings.push_back(inherited);
        }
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
    std::vector<std::string> program_strings = program_paths(args.at(0));
    std::vector<char*> programs;
    for (auto& p : program_strings) {
        programs.push_back(p.data());
    }

    end_children_on_termination();
    int status[2];
    check(pipe2(status, O_CLOEXEC) == 0, "pipe2");
    // Signals wait until the child has reset its handlers and the group is on
    // record, so that no handler of this process runs in the child.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        start_child(parent, status[1], redirects, programs, argv.data(), envp.data());
    }
    if (pid_ > 0) {
        remember_group(pid_);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    for (int fd : {status[1], redirects[0].pipe_write, redirects[1].pipe_write}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    // The pipe closes on exec, or brings the errno of what failed before it.
    int err = 0;
    ssize_t n = -1;
    if (pid_ > 0) {
        while ((n = read(status[0], &err, sizeof err)) < 0 && errno == EINTR) {
        }
    }
    close(status[0]);
    if (pid_ < 0 || n != 0) {
        if (pid_ > 0) {
            forget_group(pid_);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {out_fd_, err_fd_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        throw std::runtime_error(pid_ < 0 ? std::string("fork failed")
                                          : "starting " + args[0] + ": " + std::strerror(err));
    }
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
        forget_group(pid_);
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
