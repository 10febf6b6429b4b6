#include "pulse_library.h"

#include "server_lookup.h"

#ifndef TICKER_PULSE_LIBRARY
#define TICKER_PULSE_LIBRARY "libpulse.so.0"
#endif

namespace {
// The library's soname since PulseAudio 0.9; a test build names one that is missing.
constexpr const char* kLibrary = TICKER_PULSE_LIBRARY;
}  // namespace

const PulseApi* pulse_library() {
    static PulseApi api;
    static const PulseApi* const loaded = server_lookup::load(kLibrary, api, [](void* lib, PulseApi& a) {
        bool found = true;
#define TICKER_PULSE_FIND(name) found = found && server_lookup::find(lib, #name, a.name);
        TICKER_PULSE_FUNCTIONS(TICKER_PULSE_FIND)
#undef TICKER_PULSE_FIND
        return found;
    });
    return loaded;
}
