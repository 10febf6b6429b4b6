// Beep for a build without sound: the tone's time passes in silence, so the
// tick loop keeps the same rhythm it has with a device.
#include "monotonic_deadline.h"
#include "platform.h"

bool Beep(std::uint32_t /*frequency*/, std::uint32_t duration) {
    monotonic_deadline::arrive_at(monotonic_deadline::after_ms(monotonic_deadline::now_ns(), duration));
    return false;
}
