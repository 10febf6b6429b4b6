// Finding a pulse server as libpulse looks for one, without touching the
// library where there is none, and the process's one main loop that talks
// to it.
#pragma once

#include "pulse_library.h"

// Whether a server is where libpulse looks for one: named by PULSE_SERVER
// (a socket, a host: left to the library), or a socket in the runtime
// directory, or the system-wide one; so that with none (most reopens, where
// there is no pulse server) the library is not touched at all. A server
// named only in client.conf or on the X11 root window is not looked for.
bool pulse_server_found();

// The process's one main loop, started at the first open that finds a
// server and kept, so that a reopen only connects again; nothing while its
// thread cannot be started.
pa_threaded_mainloop* pulse_main_loop(const PulseApi& pa);
