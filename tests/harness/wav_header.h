// The header the tests' recorders write before the samples they stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace wav_header {

inline void put(unsigned char* p, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// A 48 kHz mono 16-bit header whose sizes say "to the end of the file": the
// length is not known until the recorder is stopped, and may never be.
inline void write(std::FILE* f) {
    unsigned char h[44] = {};
    std::memcpy(h, "RIFF", 4);
    put(h + 4, 0xFFFFFFFFu, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put(h + 16, 16, 4);     // the format's size
    put(h + 20, 1, 2);      // PCM
    put(h + 22, 1, 2);      // channels
    put(h + 24, 48000, 4);  // rate
    put(h + 28, 96000, 4);  // bytes a second
    put(h + 32, 2, 2);      // bytes a frame
    put(h + 34, 16, 2);     // bits
    std::memcpy(h + 36, "data", 4);
    put(h + 40, 0xFFFFFFFFu, 4);
    std::fwrite(h, 1, sizeof h, f);
}

}  // namespace wav_header
