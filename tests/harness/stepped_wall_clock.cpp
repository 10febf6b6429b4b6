// Preloaded into a program under test: its wall clock (CLOCK_REALTIME) set
// off by an offset that the test changes while the program runs, read from
// a file that both map, so that the test steps that program's clock alone,
// at once and for every thread of it. The monotonic clock is left alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

// The offset in ns, or nothing where the file cannot be had.
const std::atomic<std::int64_t>* offset_ns() {
    static const std::atomic<std::int64_t>* const mapped = []() -> const std::atomic<std::int64_t>* {
        const char* path = std::getenv("TICKER_TEST_WALL_OFFSET");
        const int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
        if (fd < 0) {
            return nullptr;
        }
        void* p = mmap(nullptr, sizeof(std::int64_t), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        return p == MAP_FAILED ? nullptr : static_cast<const std::atomic<std::int64_t>*>(p);
    }();
    return mapped;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) {
    static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int r = real(id, ts);
    if (r != 0 || (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE)) {
        return r;
    }
    if (const auto* offset = offset_ns(); offset != nullptr) {
        constexpr std::int64_t kNs = 1000000000;
        const std::int64_t ns = ts->tv_sec * kNs + ts->tv_nsec + offset->load(std::memory_order_relaxed);
        ts->tv_sec = static_cast<time_t>(ns / kNs);
        ts->tv_nsec = static_cast<long>(ns % kNs);
    }
    return r;
}
