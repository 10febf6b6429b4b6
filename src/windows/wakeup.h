// One thread waking another, or waiting for a time to pass, whichever is
// first, on Windows: an auto-reset event. The WASAPI stream sets the sound
// thread's own each time it wants feeding. No <windows.h> here: this header
// meets platform.h, which has its names.
#pragma once

#include <cstdint>

class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    bool ok() const { return event_ != nullptr; }
    void notify() const;
    // Waits for a notify or for the time to pass (to the millisecond above).
    void wait(std::int64_t ns) const;
    // The event's HANDLE.
    void* native_handle() const { return event_; }

private:
    void* event_;
};
