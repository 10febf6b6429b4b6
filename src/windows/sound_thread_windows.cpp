// The sound service's platform on Windows: WASAPI's default render endpoint,
// a thread of its own, and the priority Windows gives audio threads.
#include <windows.h>

#include "sound_platform.h"
#include "wakeup.h"

// Nothing else: kernel32's Beep goes to the same default endpoint through
// Windows' sound agent, so where WASAPI finds none it finds none either, and
// over Remote Desktop it is silent for any tone shorter than about 270 ms.
std::unique_ptr<SoundDevice> make_platform_device(const Wakeup& woken) noexcept { return make_wasapi_device(woken); }

namespace {

DWORD WINAPI run_thread(LPVOID service) {
    run_sound_thread(service);
    return 0;
}

// A library Windows ships, looked up rather than imported, so that the
// program starts where it is missing; nothing when it is.
template <typename F>
F look_up(const wchar_t* library, const char* name) {
    const HMODULE m = LoadLibraryW(library);
    return m != nullptr ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

}  // namespace

bool start_sound_thread(void* service) noexcept {
    // Waits and sleeps to the millisecond, not to the 15.6 ms tick: the
    // thread looks at its stream every 5 ms, and Beep's wait ends to 1 ms.
    using TimeBeginPeriod = UINT(WINAPI*)(UINT);
    if (const auto begin = look_up<TimeBeginPeriod>(L"winmm.dll", "timeBeginPeriod")) {
        begin(1);
    }
    const HANDLE thread = CreateThread(nullptr, 0, run_thread, service, 0, nullptr);
    if (thread == nullptr) {
        return false;
    }
    CloseHandle(thread);
    return true;
}

// MMCSS's class for audio that must not be late, as players and
// workstations take; "Audio" where that one is not known.
void raise_sound_thread_priority() noexcept {
    using SetCharacteristics = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
    const auto set = look_up<SetCharacteristics>(L"avrt.dll", "AvSetMmThreadCharacteristicsW");
    if (set == nullptr) {
        return;
    }
    DWORD task = 0;
    if (set(L"Pro Audio", &task) == nullptr) {
        task = 0;
        set(L"Audio", &task);
    }
}
