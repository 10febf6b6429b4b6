// What the sound service (beep_service.cpp) needs of its platform, made in
// each platform's folder (src/linux/, src/windows/), as are the wake-up
// (wakeup.h) and the monotonic clock (monotonic_deadline.h): the device it
// plays through, a thread of its own, and that thread's priority.
#pragma once

#include <memory>

#include "sound_device.h"

class Wakeup;

// The device the service plays through, the ways to a server tried afresh
// at every open; nothing when none can be made. `woken` is the sound
// thread's own wake-up, which a device may set each time its stream wants
// feeding, so that the thread reads its clock then.
std::unique_ptr<SoundDevice> make_platform_device(const Wakeup& woken) noexcept;

// The sound thread's work, for the service it is given (beep_service.cpp).
void run_sound_thread(void* service);
// Runs run_sound_thread(service) on a detached thread of its own; false
// when refused.
bool start_sound_thread(void* service) noexcept;

// Asks for the priority sound clients take, once the thread plays: a
// shallow stream must be fed on time on a machine whose every core is busy.
// Refused, the thread runs as it is.
void raise_sound_thread_priority() noexcept;
