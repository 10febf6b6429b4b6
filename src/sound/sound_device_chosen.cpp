// Devices tried in turn at every open: a server that goes away gives way to
// the next, and one that comes back is taken again at the next open.
#include <initializer_list>
#include <new>

#include "sound_device.h"

namespace {

// Forwards every call to whichever device opened last, through open_. While that is null, avail,
// delay, write and recover answer kFailed and wants_reopen answers false.
class FirstThatOpens final : public SoundDevice {
public:
    FirstThatOpens(std::unique_ptr<SoundDevice> first, std::unique_ptr<SoundDevice> second)
        : first_(std::move(first)), second_(std::move(second)) {}

    bool open(std::int64_t period_ns, std::int64_t buffer_ns, StreamShape& got) override {
        // Lets go of the device in use before trying again, so that the first gets its turn even
        // while the second was playing.
        close();
        for (SoundDevice* d : {first_.get(), second_.get()}) {
            // Reset for each try, so that nothing a failed first device left in it is taken for
            // the second's shape.
            got = StreamShape{};
            if (d != nullptr && d->open(period_ns, buffer_ns, got)) {
                open_ = d;
                return true;
            }
        }
        // open_ is still null after the close above, so later calls fail until an open succeeds.
        return false;
    }
    std::int64_t avail() override { return open_ != nullptr ? open_->avail() : device_status::kFailed; }
    std::int64_t delay() override { return open_ != nullptr ? open_->delay() : device_status::kFailed; }
    std::int64_t write(const std::int16_t* frames, std::int64_t count) override {
        return open_ != nullptr ? open_->write(frames, count) : device_status::kFailed;
    }
    std::int64_t recover(std::int64_t status) override {
        return open_ != nullptr ? open_->recover(status) : device_status::kFailed;
    }
    bool wants_reopen() override { return open_ != nullptr && open_->wants_reopen(); }
    void close() override {
        if (open_ != nullptr) {
            open_->close();
            // Cleared so that a repeated close does nothing.
            open_ = nullptr;
        }
    }

private:
    std::unique_ptr<SoundDevice> first_;
    std::unique_ptr<SoundDevice> second_;
    // Not owned: first_, second_ or null.
    SoundDevice* open_ = nullptr;
};

}  // namespace

std::unique_ptr<SoundDevice> make_first_that_opens(std::unique_ptr<SoundDevice> first,
                                                   std::unique_ptr<SoundDevice> second) noexcept {
    // Null when memory runs out; both devices are then destroyed, not handed back.
    return std::unique_ptr<SoundDevice>(new (std::nothrow) FirstThatOpens(std::move(first), std::move(second)));
}
