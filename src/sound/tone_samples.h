// The samples of one tone: a sine with raised-cosine fades at both ends, so it
// starts and stops without a click. Knows nothing of any sound API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tone_samples {

constexpr unsigned kRate = 48000;      // frames a second, mono
constexpr double kPeak = 0.5 * 32767;  // half of full scale
constexpr std::uint32_t kFadeMs = 5;   // each end, or a quarter of a shorter tone

// round(rate * duration_ms / 1000).
std::size_t frame_count(std::uint32_t duration_ms, unsigned rate = kRate);

std::vector<std::int16_t> synthesize(std::uint32_t frequency, std::uint32_t duration_ms, unsigned rate = kRate);

// The same samples, made at the first request for this frequency and duration
// and kept, so that sounding a tone again does no synthesis.
const std::vector<std::int16_t>& cached(std::uint32_t frequency, std::uint32_t duration_ms);

}  // namespace tone_samples
