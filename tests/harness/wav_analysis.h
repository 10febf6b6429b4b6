// Measures sound: from synthesized samples or from a WAV file that ALSA wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wav_analysis {

struct Wav {
    unsigned rate = 0;
    unsigned channels = 0;
    unsigned bits = 0;
    std::vector<std::int16_t> samples;  // the data chunk to the end of the file, whatever its header claims
};

// Reads a 16-bit PCM WAV; a file cut short by a killed writer still reads.
bool read_wav(const std::string& path, Wav* out);

// Frequency from the count of rising zero crossings across the samples.
double frequency_hz(const std::int16_t* s, std::size_t n, unsigned rate);

int peak(const std::int16_t* s, std::size_t n);

// The largest difference between neighbouring samples.
int largest_step(const std::int16_t* s, std::size_t n);

// The largest such difference in a clean sine of this frequency and peak, plus rounding.
int clean_sine_step(double frequency, double peak, unsigned rate);

// A stretch of sound: [begin, end) from the first to the last sample above
// the threshold, with no silence longer than max_gap samples inside it.
struct Segment {
    std::size_t begin;
    std::size_t end;
};
std::vector<Segment> sounding(const std::vector<std::int16_t>& s, int threshold, std::size_t max_gap);

}  // namespace wav_analysis
