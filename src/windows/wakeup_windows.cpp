#include <windows.h>

#include <algorithm>

#include "wakeup.h"

Wakeup::Wakeup() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

Wakeup::~Wakeup() {
    if (event_ != nullptr) {
        CloseHandle(event_);
    }
}

void Wakeup::notify() const { SetEvent(event_); }

void Wakeup::wait(std::int64_t ns) const {
    // Not yet due: only a notify already made is taken.
    const std::int64_t ms = ns <= 0 ? 0 : std::min<std::int64_t>((ns + 999999) / 1000000, 1000);
    WaitForSingleObject(event_, static_cast<DWORD>(ms));
}
