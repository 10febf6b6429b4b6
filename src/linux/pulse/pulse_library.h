// libpulse, loaded at run time: the functions ticker calls, each named once
// here, found in the library by that name at the first open that finds a
// server (dlopen), so that ticker runs where it is not installed. All are
// in PulseAudio 1.0 and later.
#pragma once

#include <pulse/pulseaudio.h>

#define TICKER_PULSE_FUNCTIONS(F)       \
    F(pa_threaded_mainloop_new)         \
    F(pa_threaded_mainloop_start)       \
    F(pa_threaded_mainloop_lock)        \
    F(pa_threaded_mainloop_unlock)      \
    F(pa_threaded_mainloop_get_api)     \
    F(pa_context_new)                   \
    F(pa_context_set_state_callback)    \
    F(pa_context_connect)               \
    F(pa_context_get_state)             \
    F(pa_context_disconnect)            \
    F(pa_context_unref)                 \
    F(pa_context_get_server_info)       \
    F(pa_operation_cancel)              \
    F(pa_operation_unref)               \
    F(pa_stream_new)                    \
    F(pa_stream_set_state_callback)     \
    F(pa_stream_set_underflow_callback) \
    F(pa_stream_set_moved_callback)     \
    F(pa_stream_connect_playback)       \
    F(pa_stream_get_state)              \
    F(pa_stream_get_buffer_attr)        \
    F(pa_stream_writable_size)          \
    F(pa_stream_write)                  \
    F(pa_stream_update_timing_info)     \
    F(pa_stream_get_timing_info)        \
    F(pa_stream_disconnect)             \
    F(pa_stream_unref)

// Each member named and typed as the function it holds.
struct PulseApi {
#define TICKER_PULSE_MEMBER(name) decltype(&::name) name;
    TICKER_PULSE_FUNCTIONS(TICKER_PULSE_MEMBER)
#undef TICKER_PULSE_MEMBER
};

// Loaded once, never unloaded: nothing while it cannot be (no library, or
// one that lacks a function).
const PulseApi* pulse_library();
