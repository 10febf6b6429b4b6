/*
 * Builds the ALSA configuration that sends a program's sound to a WAV file, and judges such a
 * recording against the values the program printed. The configuration reaches the program as an
 * environment entry, so it has to be written before the child starts. The check cuts the recording
 * into stretches of sound, pairs them with the values by index and measures each pair in turn,
 * returning at the first mismatch.
 */
#include "captured_tones.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tone_samples.h"
#include "wav_analysis.h"

std::string alsa_config(const TempDir& dir, const std::string& default_pcm) {
    const std::string path = dir.file("asound.conf");
    // The exclamation mark makes ALSA replace an earlier definition of default rather than merge
    // with it.
    write_file(path, "pcm.!default " + default_pcm + "\n");
    return "ALSA_CONFIG_PATH=" + path;
}

std::string wav_capture_pcm(const std::string& wav_path) {
    // The null slave stands in for a sound card, so the capture needs no device.
    return "{ type file slave.pcm { type null } file \"" + wav_path + "\" format wav }";
}

std::vector<int> read_following_lines(ChildProcess& child, int count, std::chrono::milliseconds first,
                                      std::chrono::milliseconds each) {
    std::vector<int> values;
    for (int i = 0; i < count; ++i) {
        const auto line = child.read_line(i == 0 ? first : each);
        if (!line) {
            ADD_FAILURE() << "line " << i << " did not arrive in time";
            break;
        }
        // Stored before the check, so an out-of-sequence value is still the last one returned.
        values.push_back(std::stoi(*line));
        if (i > 0 && values[i] != (values[i - 1] + 1) % 60) {
            ADD_FAILURE() << values[i] << " after " << values[i - 1];
            break;
        }
    }
    return values;
}

std::vector<wav_analysis::Segment> tones_in(const wav_analysis::Wav& w) {
    // Above the noise floor, below the level the fades pass through in their
    // first 0.2 ms; a sine's crossings of zero are far shorter than 3 ms.
    constexpr int kThreshold = 30;
    // The last argument is 3 ms as a number of samples, 144 at 48000 Hz.
    return wav_analysis::sounding(w.samples, kThreshold, w.rate * 3 / 1000);
}

testing::AssertionResult tones_follow_values(const std::string& wav_path, const std::vector<int>& values, bool spaced,
                                             bool more_may_follow) {
    wav_analysis::Wav w;
    if (!wav_analysis::read_wav(wav_path, &w)) {
        return testing::AssertionFailure() << "no 16-bit WAV at " << wav_path;
    }
    // The expected lengths below are counted at this rate, and with a single channel a sample
    // index is also a frame index.
    if (w.rate != tone_samples::kRate || w.channels != 1) {
        return testing::AssertionFailure() << w.rate << " Hz, " << w.channels << " channels";
    }
    auto segments = tones_in(w);
    // Only a surplus is cut; too few tones still fail the count below.
    if (more_may_follow && segments.size() > values.size()) {
        segments.resize(values.size());
    }
    if (segments.size() != values.size()) {
        std::ostringstream heard;
        for (const auto& g : segments) {
            heard << " " << g.begin * 1000 / w.rate << "ms+" << (g.end - g.begin) * 1000.0 / w.rate << "ms";
        }
        return testing::AssertionFailure()
               << segments.size() << " tones heard for " << values.size() << " lines:" << heard.str();
    }
    for (std::size_t k = 0; k < values.size(); ++k) {
        const int v = values[k];
        const bool high = v == 0;
        const unsigned frequency = high ? 1000 : 200;
        const std::size_t frames = tone_samples::frame_count(high ? 101 : 100);
        const wav_analysis::Segment g = segments[k];
        const std::size_t length = g.end - g.begin;
        // The millisecond is added to length, not taken from frames, so the unsigned arithmetic
        // cannot wrap. With 4800 frames expected at 48000 Hz, 4752 to 4848 pass.
        if (length + w.rate / 1000 < frames || length > frames + w.rate / 1000) {
            return testing::AssertionFailure() << "tone for " << v << " lasts " << length * 1000.0 / w.rate << " ms";
        }
        const std::int16_t* tone = w.samples.data() + g.begin;
        const double measured = wav_analysis::frequency_hz(tone, length, w.rate);
        // Within one percent: 198 to 202 Hz passes for 200, 990 to 1010 for 1000.
        if (std::abs(measured - frequency) > frequency * 0.01) {
            return testing::AssertionFailure() << "tone for " << v << " at " << measured << " Hz";
        }
        // Its whole length from silence to silence, a little either side.
        const std::size_t from = g.begin > 48 ? g.begin - 48 : 0;
        const std::size_t to = std::min(w.samples.size(), g.end + 48);
        // The margins bring in the edges, so a tone that starts or stops abruptly shows as a step
        // too large for a sine of this pitch.
        if (wav_analysis::largest_step(w.samples.data() + from, to - from) >
            wav_analysis::clean_sine_step(frequency, tone_samples::kPeak, w.rate)) {
            return testing::AssertionFailure() << "click in the tone for " << v;
        }
        // Fades: quiet in the first and last millisecond, full level between.
        const std::size_t ms = w.rate / 1000;
        if (wav_analysis::peak(tone, ms) > tone_samples::kPeak / 4 ||
            wav_analysis::peak(tone + length - ms, ms) > tone_samples::kPeak / 4) {
            return testing::AssertionFailure() << "tone for " << v << " does not fade in and out";
        }
        // At 48000 Hz these 480 samples last 10 ms, two periods of 200 Hz, so they hold a crest
        // whatever the phase.
        if (wav_analysis::peak(tone + length / 2 - 240, 480) < tone_samples::kPeak * 0.8) {
            return testing::AssertionFailure() << "tone for " << v << " is not whole";
        }
        if (spaced && k > 0) {
            // Measured from start to start in recorded samples, so neither the tone's length nor
            // the speed of the capture matters.
            const double apart_ms = (g.begin - segments[k - 1].begin) * 1000.0 / w.rate;
            if (std::abs(apart_ms - 1000) > 30) {
                return testing::AssertionFailure() << "tone for " << v << " " << apart_ms << " ms after the last";
            }
        }
    }
    return testing::AssertionSuccess();
}
