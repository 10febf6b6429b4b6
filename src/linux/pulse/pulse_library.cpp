#include "pulse_library.h"

#include <dlfcn.h>

#include "server_lookup.h"

#ifndef TICKER_PULSE_LIBRARY
#define TICKER_PULSE_LIBRARY "libpulse.so.0"
#endif

namespace {
// The library's soname since PulseAudio 0.9; a test build names one that is missing.
constexpr const char* kLibrary = TICKER_PULSE_LIBRARY;
}  // namespace

const PulseApi* pulse_library() {
    static const PulseApi* const loaded = []() -> const PulseApi* {
        void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            return nullptr;
        }
        static PulseApi a;
        bool found = true;
#define TICKER_PULSE_FIND(name) found = found && server_lookup::find(lib, #name, a.name);
        TICKER_PULSE_FUNCTIONS(TICKER_PULSE_FIND)
#undef TICKER_PULSE_FIND
        if (!found) {
            dlclose(lib);
            return nullptr;
        }
        return &a;
    }();
    return loaded;
}
