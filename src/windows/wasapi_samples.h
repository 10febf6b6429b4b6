// The tones' mono 16-bit frames as a WASAPI endpoint's mix format takes
// them: pure arithmetic, so that the tests run it on every shape of endpoint.
#pragma once

#include <cstdint>
#include <cstring>

namespace wasapi_samples {

// The samples the stream takes: what the tones' mono 16-bit frames become.
enum class Sample { kInt16, kFloat32 };

struct Format {
    Sample sample = Sample::kInt16;
    int channels = 1;
};

constexpr std::int64_t bytes_per_frame(const Format& f) {
    return static_cast<std::int64_t>(f.sample == Sample::kFloat32 ? sizeof(float) : sizeof(std::int16_t)) * f.channels;
}

// `count` frames into `out`, interleaved, each frame's sample on every
// channel: a stereo endpoint given one channel's worth would play every tone
// at twice its pitch for half its length. Float is scaled so that -32768 is
// -1. Copied a sample at a time: the engine's buffer is only bytes, and
// this way needs no alignment of it. Returns the bytes written.
inline std::int64_t convert(const std::int16_t* frames, std::int64_t count, const Format& f, unsigned char* out) {
    unsigned char* at = out;
    for (std::int64_t i = 0; i < count; ++i) {
        if (f.sample == Sample::kFloat32) {
            const float v = static_cast<float>(frames[i]) / 32768.0f;
            for (int c = 0; c < f.channels; ++c, at += sizeof v) {
                std::memcpy(at, &v, sizeof v);
            }
        } else {
            for (int c = 0; c < f.channels; ++c, at += sizeof frames[i]) {
                std::memcpy(at, &frames[i], sizeof frames[i]);
            }
        }
    }
    return at - out;
}

}  // namespace wasapi_samples
