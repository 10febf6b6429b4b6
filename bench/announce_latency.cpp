// How soon after each UTC second boundary an announcement happens, against
// what this machine allows. Each writer runs in turn with its stdout on a
// pipe; one reader spins on the pipe (no wake-up of its own in the figure)
// and stamps each line's arrival. For ticker, a preloaded shim also stamps
// a tone's first samples reaching ALSA.
//
// usage: announce_latency SECONDS_PER_WRITER TICKER REFERENCE_WRITER SLEEP_WRITER SHIM
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "proc_readings.h"
#include "temp_dir.h"

namespace {

// Wall-clock time, so its remainder modulo one second is the distance from a UTC second. A clock
// step during a run moves both the stamps and the deadline in run_writer.
long long realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Microseconds past the latest second boundary.
double past_boundary_us(long long realtime) { return static_cast<double>(realtime % 1000000000) / 1000.0; }

// Summary of one row, in microseconds. With a count of 0 the other fields stay 0 and mean nothing.
struct Figures {
    std::size_t count = 0;
    double median = 0, p95 = 0, p99 = 0, max = 0;
};

// Takes its vector by value because it sorts it; the caller's samples keep their order of arrival.
Figures figures(std::vector<double> v) {
    Figures f;
    f.count = v.size();
    if (v.empty()) {
        return f;
    }
    std::sort(v.begin(), v.end());
    // With an even count this is the upper of the two middle values: of 4 sorted values, v[2].
    f.median = v[v.size() / 2];
    // Nearest-rank lookup without interpolation. For 59 values, 0.95 gives 56.05, so v[56], and
    // 0.99 gives 58.41, so v[58], the last one. Below 100 values p99 therefore equals the maximum.
    // The min keeps the index inside the vector.
    const auto at = [&v](double q) {
        return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
    };
    f.p95 = at(0.95);
    f.p99 = at(0.99);
    f.max = v.back();
    return f;
}

struct Run {
    std::vector<double> lines_us;
    long peak_kib = -1;
};

// Starts the writer, collects arrival delays until the deadline, then reads its peak memory. The
// child lives only in this scope, so successive calls measure one writer at a time.
Run run_writer(const Command& cmd, int seconds) {
    ChildProcess child(cmd);
    Run run;
    const int fd = child.stdout_fd();
    // Widened before multiplying: 3 seconds in nanoseconds already overflows a 32-bit int.
    const long long end = realtime_ns() + static_cast<long long>(seconds) * 1000000000;
    char buf[256];
    bool first = true;
    while (realtime_ns() < end) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // Nothing to read, an error and end of file are all treated alike, so a writer that exits
        // early just leaves fewer samples. The deadline is tested only between reads.
        if (n <= 0) {
            continue;  // spin: the reader adds no wake-up of its own
        }
        // One stamp per read, taken before the buffer is scanned. Lines that arrive in the same
        // chunk share it, and a line split over two reads counts when its newline comes.
        const long long at = realtime_ns();
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                if (!first) {  // the first line may come from a writer still starting up
                    run.lines_us.push_back(past_boundary_us(at));
                }
                first = false;
            }
        }
    }
    // Read while child is still in scope, before its destructor runs.
    run.peak_kib = peak_resident_kib(child.pid());
    return run;
}

// Parses the shim's "name nanoseconds" pairs and keeps those named call. The first match is
// dropped, as run_writer drops the first line. A log that was never created yields an empty
// vector, hence a row of zeros.
std::vector<double> alsa_calls(const std::string& log, const std::string& call) {
    std::vector<double> us;
    std::ifstream in(log);
    std::string name;
    long long at = 0;
    bool first = true;
    while (in >> name >> at) {
        if (name == call) {
            if (!first) {
                us.push_back(past_boundary_us(at));
            }
            first = false;
        }
    }
    return us;
}

// The last column is the median as a multiple of the floor's: 50 against a floor of 2 prints
// 25.00. Without a positive floor it prints 0.00 instead of dividing by zero.
void row(const char* what, const Figures& f, double floor_median) {
    std::printf("| %-44s | %5zu | %10.1f | %10.1f | %10.1f | %10.1f | %8.2f |\n", what, f.count, f.median, f.p95, f.p99,
                f.max,
                floor_median > 0 ? f.median / floor_median : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SECONDS TICKER REFERENCE_WRITER SLEEP_WRITER SHIM\n", argv[0]);
        return 2;
    }
    // Text that is not a number gives 0, and then each run ends at once with no samples.
    const int seconds = std::atoi(argv[1]);
    const std::string ticker = argv[2];
    TempDir dir;
    write_file(dir.file("null.conf"), "pcm.!default { type null }\n");
    // Counts on the machine having no sound card numbered 7, so that opening the default device
    // fails.
    write_file(dir.file("nocard.conf"), "pcm.!default { type hw card 7 }\n");
    const std::string alsa_log = dir.file("alsa.log");

    auto cmd = [](std::vector<std::string> argv_, std::vector<std::string> env = {}) {
        Command s;
        s.argv = std::move(argv_);
        s.extra_env = std::move(env);
        s.stderr_path = "/dev/null";
        return s;
    };

    std::fprintf(stderr, "measuring %d s per writer...\n", seconds);
    const Run floor = run_writer(cmd({argv[3]}), seconds);
    const Run sleeper = run_writer(cmd({argv[4]}), seconds);
    // The sleep is not aligned to a boundary, so these delays depend on when the shell started and
    // grow as each round takes slightly over a second.
    const Run shell = run_writer(cmd({"sh", "-c", "while sleep 1; do date +%S; done"}), seconds);
    const Run with_device =
        run_writer(cmd({ticker}, {"ALSA_CONFIG_PATH=" + dir.file("null.conf"), std::string("LD_PRELOAD=") + argv[5],
                                  "TICKER_BENCH_ALSA_LOG=" + alsa_log}),
                   seconds);
    const Run without_device = run_writer(cmd({ticker}, {"ALSA_CONFIG_PATH=" + dir.file("nocard.conf")}), seconds);

    const Figures floor_f = figures(floor.lines_us);
    std::printf("Latency after the UTC second boundary, microseconds (%d s per writer)\n\n", seconds);
    std::printf("| %-44s | %5s | %10s | %10s | %10s | %10s | %8s |\n", "what", "n", "median", "p95", "p99", "max",
                "/ floor");
    // Dash counts are the column widths used in row plus the two spaces around each cell: 10 + 2
    // here, 44 + 2 for the first column.
    const std::string col(12, '-');
    std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(7, '-').c_str(), col.c_str(),
                col.c_str(), col.c_str(), col.c_str(), std::string(10, '-').c_str());
    row("floor: spin, then write(2)", floor_f, floor_f.median);
    row("ticker: line at the reader (ALSA null device)", figures(with_device.lines_us), floor_f.median);
    row("ticker: line at the reader (no sound device)", figures(without_device.lines_us), floor_f.median);
    // The log lies in dir and is complete by now, since the run that wrote it has ended.
    row("ticker: samples handed to ALSA (a tone's first)", figures(alsa_calls(alsa_log, "tone")), floor_f.median);
    row("clock_nanosleep to each boundary", figures(sleeper.lines_us), floor_f.median);
    row("shell: while sleep 1; do date +%S; done", figures(shell.lines_us), floor_f.median);
    std::printf("\nPeak resident memory of ticker: %ld KiB with a sound device, %ld KiB without\n",
                with_device.peak_kib, without_device.peak_kib);
    return 0;
}
