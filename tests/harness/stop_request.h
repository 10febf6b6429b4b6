// For the tests' recorders, which run until they are told to stop: SIGINT or
// SIGTERM ends the loop, so that the recorder writes out what it holds.
#pragma once

#include <signal.h>

namespace stop_request {

inline volatile sig_atomic_t g_asked = 0;

inline void on_signal(int) { g_asked = 1; }

inline void on_int_and_term() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

inline bool asked() { return g_asked != 0; }

}  // namespace stop_request
