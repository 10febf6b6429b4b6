#include "pulse_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "server_lookup.h"

using server_lookup::env;
using server_lookup::is_socket;

bool pulse_server_found() {
    if (env("PULSE_SERVER") != nullptr) {
        return true;
    }
    const char* runtime = env("PULSE_RUNTIME_PATH");
    if (runtime != nullptr) {
        return is_socket(std::string(runtime) + "/native");
    }
    // A runtime directory that is not the user's own, libpulse refuses, and
    // says so on stderr: it is not looked in.
    const char* xdg = env("XDG_RUNTIME_DIR");
    struct stat dir {};
    const bool own = xdg != nullptr && stat(xdg, &dir) == 0 && dir.st_uid == getuid();
    return (own && is_socket(std::string(xdg) + "/pulse/native")) || is_socket("/run/pulse/native");
}

pa_threaded_mainloop* pulse_main_loop(const PulseApi& pa) {
    static pa_threaded_mainloop* loop = nullptr;
    static bool started = false;
    if (loop == nullptr) {
        loop = pa.pa_threaded_mainloop_new();
    }
    if (loop != nullptr && !started) {
        // A thread refused (a process limit): the loop is kept, started again at the next open.
        started = pa.pa_threaded_mainloop_start(loop) >= 0;
    }
    return started ? loop : nullptr;
}
