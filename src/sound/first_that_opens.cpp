// Devices tried in their order at every open: a server that goes away gives
// way to the next, and one that comes back is taken again at the next open.
#include <new>

#include "sound_device.h"

namespace {

// Linux's three ways to a server; a fourth would need room here.
constexpr std::size_t kMostDevices = 4;

class FirstThatOpens final : public SoundDevice {
public:
    FirstThatOpens(const DeviceMaker* makers, std::size_t count) {
        for (std::size_t i = 0; i < count && i < kMostDevices; ++i) {
            devices_[i] = makers[i]();
        }
    }

    bool open(std::int64_t period_ns, std::int64_t buffer_ns, StreamShape& got) override {
        close();
        for (auto& d : devices_) {
            got = StreamShape{};
            if (d != nullptr && d->open(period_ns, buffer_ns, got)) {
                open_ = d.get();
                return true;
            }
        }
        return false;
    }
    std::int64_t avail() override { return open_ != nullptr ? open_->avail() : device_status::kFailed; }
    HeardAt heard_at() override { return open_ != nullptr ? open_->heard_at() : HeardAt{}; }
    std::int64_t write(const std::int16_t* frames, std::int64_t count) override {
        return open_ != nullptr ? open_->write(frames, count) : device_status::kFailed;
    }
    std::int64_t rewindable() override { return open_ != nullptr ? open_->rewindable() : 0; }
    std::int64_t rewind(std::int64_t count) override { return open_ != nullptr ? open_->rewind(count) : 0; }
    std::int64_t recover(std::int64_t status) override {
        return open_ != nullptr ? open_->recover(status) : device_status::kFailed;
    }
    bool wants_reopen() override { return open_ != nullptr && open_->wants_reopen(); }
    void close() override {
        if (open_ != nullptr) {
            open_->close();
            open_ = nullptr;
        }
    }

private:
    std::unique_ptr<SoundDevice> devices_[kMostDevices];
    SoundDevice* open_ = nullptr;
};

}  // namespace

std::unique_ptr<SoundDevice> make_first_that_opens(const DeviceMaker* makers, std::size_t count) noexcept {
    return std::unique_ptr<SoundDevice>(new (std::nothrow) FirstThatOpens(makers, count));
}
