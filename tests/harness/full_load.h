// One spinner per core at normal priority, for as long as the object lives:
// a machine whose every core is busy. The cores are those this process may
// run on (a run held to two by taskset has two).
#pragma once

#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

class FullLoad {
public:
    FullLoad() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                              ? CPU_COUNT(&allowed)
                              : static_cast<int>(std::thread::hardware_concurrency());
        for (int i = 0; i < cores; ++i) {
            spinners_.emplace_back([this] {
                while (!done_.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~FullLoad() {
        done_ = true;
        for (auto& t : spinners_) {
            t.join();
        }
    }
    FullLoad(const FullLoad&) = delete;
    FullLoad& operator=(const FullLoad&) = delete;

private:
    std::atomic<bool> done_{false};
    std::vector<std::thread> spinners_;
};
