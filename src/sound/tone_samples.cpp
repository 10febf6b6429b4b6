#include "tone_samples.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>

namespace tone_samples {

std::size_t frame_count(std::uint32_t duration_ms, unsigned rate) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(rate) * duration_ms + 500) / 1000);
}

std::vector<std::int16_t> synthesize(std::uint32_t frequency, std::uint32_t duration_ms, unsigned rate) {
    const double pi = std::acos(-1.0);
    const std::size_t frames = frame_count(duration_ms, rate);
    const std::size_t fade = std::min(frame_count(kFadeMs, rate), frames / 4);
    std::vector<std::int16_t> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t from_edge = std::min(i, frames - 1 - i);
        const double gain = from_edge < fade
                                ? 0.5 - 0.5 * std::cos(pi * static_cast<double>(from_edge) / static_cast<double>(fade))
                                : 1.0;
        const double phase = 2 * pi * frequency * static_cast<double>(i) / rate;
        out[i] = static_cast<std::int16_t>(std::lround(kPeak * gain * std::sin(phase)));
    }
    return out;
}

const std::vector<std::int16_t>& cached(std::uint32_t frequency, std::uint32_t duration_ms) {
    struct Entry {
        std::uint32_t frequency;
        std::uint32_t duration_ms;
        std::vector<std::int16_t> samples;
    };
    // A handful of entries at most, so a plain scan; a deque, so that a
    // reference handed out earlier stays valid when another tone is added.
    // Never destroyed: a sound thread may still be playing from it as the
    // process exits.
    static auto& made = *new std::deque<Entry>;
    // Beep and the sound thread, which writes a second's tone ahead, both ask.
    static auto& lock = *new std::mutex;
    const std::lock_guard<std::mutex> held(lock);
    for (const Entry& e : made) {
        if (e.frequency == frequency && e.duration_ms == duration_ms) {
            return e.samples;
        }
    }
    made.push_back({frequency, duration_ms, synthesize(frequency, duration_ms)});
    return made.back().samples;
}

}  // namespace tone_samples
