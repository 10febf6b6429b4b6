/*
 * Loads a RIFF/WAVE file into 16-bit samples and measures such samples: pitch, peak, steepest step
 * and stretches of sound. The measuring functions keep no state and take samples from any source,
 * while read_wav fills the caller's Wav as it meets each chunk, so a false return can leave it
 * partly filled.
 */
#include "wav_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace wav_analysis {

namespace {

std::uint32_t le32(const unsigned char* p) {
    // The top byte is widened first: shifted as an int, 0x80 or more would overflow into the sign
    // bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

bool read_wav(const std::string& path, Wav* out) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        return false;
    }
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::uint32_t size = le32(&b[at + 4]);
        if (std::memcmp(&b[at], "fmt ", 4) == 0 && at + 8 + 16 <= b.size()) {
            out->channels = le16(&b[at + 10]);
            out->rate = le32(&b[at + 12]);
            out->bits = le16(&b[at + 22]);
        } else if (std::memcmp(&b[at], "data", 4) == 0) {
            const std::size_t start = at + 8;
            // An odd last byte, half a sample, is dropped.
            out->samples.resize((b.size() - start) / 2);
            for (std::size_t i = 0; i < out->samples.size(); ++i) {
                out->samples[i] = static_cast<std::int16_t>(le16(&b[start + 2 * i]));
            }
            // Rests on a format chunk having come before the data; otherwise bits is still what
            // the caller passed in.
            return out->bits == 16;
        }
        // Chunks are padded to an even length, and the size leaves the pad byte out.
        at += 8 + size + (size & 1);
    }
    return false;
}

double frequency_hz(const std::int16_t* s, std::size_t n, unsigned rate) {
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t rises = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (rises == 0) {
                first = i;
            }
            last = i;
            ++rises;
        }
    }
    if (rises < 2) {
        return 0;
    }
    // Rises at 48, 96 and 144 span two periods in 96 samples: 1000 Hz at 48000.
    return static_cast<double>(rises - 1) * rate / static_cast<double>(last - first);
}

int peak(const std::int16_t* s, std::size_t n) {
    int p = 0;
    for (std::size_t i = 0; i < n; ++i) {
        p = std::max(p, std::abs(static_cast<int>(s[i])));
    }
    return p;
}

int largest_step(const std::int16_t* s, std::size_t n) {
    int step = 0;
    for (std::size_t i = 1; i < n; ++i) {
        step = std::max(step, std::abs(static_cast<int>(s[i]) - s[i - 1]));
    }
    return step;
}

int clean_sine_step(double frequency, double peak, unsigned rate) {
    const double pi = std::acos(-1.0);
    // Neighbours straddling a zero crossing differ most, by 2 * peak * sin(pi * f / rate): 1000
    // Hz, peak 10000 at 48000 gives 1308.06, so 1310.
    return static_cast<int>(std::ceil(2 * peak * std::sin(pi * frequency / rate))) + 1;
}

std::vector<Segment> sounding(const std::vector<std::int16_t>& s, int threshold, std::size_t max_gap) {
    std::vector<Segment> found;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::abs(static_cast<int>(s[i])) <= threshold) {
            continue;
        }
        // With max_gap 2, sound at 5 and 8 joins as [5, 9); at 5 and 9 it splits.
        if (found.empty() || i - found.back().end > max_gap) {
            found.push_back({i, i + 1});
        } else {
            found.back().end = i + 1;
        }
    }
    return found;
}

}  // namespace wav_analysis
