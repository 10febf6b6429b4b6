// The wake-up on Windows: an auto-reset event.
#include <windows.h>

#include <algorithm>

#include "wakeup.h"

Wakeup::Wakeup() : handle_(reinterpret_cast<std::intptr_t>(CreateEventW(nullptr, FALSE, FALSE, nullptr))) {}

Wakeup::~Wakeup() {
    if (ok()) {
        CloseHandle(native_handle());
    }
}

bool Wakeup::ok() const { return handle_ != 0; }

void Wakeup::notify() const { SetEvent(native_handle()); }

void Wakeup::wait(std::int64_t ns) const {
    // Not yet due: only a notify already made is taken.
    const std::int64_t ms = ns <= 0 ? 0 : std::min<std::int64_t>((ns + 999999) / 1000000, 1000);
    WaitForSingleObject(native_handle(), static_cast<DWORD>(ms));
}
