// One spinner per core at normal priority, for as long as the object lives:
// a machine whose every core is busy.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

class FullLoad {
public:
    FullLoad() {
        for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) {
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
