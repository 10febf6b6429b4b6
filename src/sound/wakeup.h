// One thread waking another, or waiting for a time to pass, whichever is
// first: the sound thread and Beep wait on these, and so does an open of a
// server's own stream for its server's answer. Each platform makes it of
// its own: an eventfd on Linux (wakeup_linux.cpp), an auto-reset event on
// Windows (wakeup_windows.cpp), which the WASAPI stream sets each time it
// wants feeding.
#pragma once

#include <cstdint>

// Not a condition variable: its waits run for a time, not to an absolute
// one, which a shifted clock (libfaketime, in the tests) can put out of reach.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    bool ok() const;
    void notify() const;
    // Waits for a notify or for the time to pass, whichever is first.
    void wait(std::int64_t ns) const;
    // The platform's own: Windows' event HANDLE.
    void* native_handle() const { return reinterpret_cast<void*>(handle_); }

private:
    std::intptr_t handle_;  // the eventfd, or the event's HANDLE
};
