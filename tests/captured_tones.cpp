#include "captured_tones.h"

#include <cstdlib>
#include <string>

#include "tone_samples.h"
#include "wav_analysis.h"

std::string alsa_config(const TempDir& dir, const std::string& default_pcm) {
    const std::string path = dir.file("asound.conf");
    write_file(path, "pcm.!default " + default_pcm + "\n");
    return "ALSA_CONFIG_PATH=" + path;
}

std::string wav_capture_pcm(const std::string& wav_path) {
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
        values.push_back(std::stoi(*line));
        if (i > 0 && values[i] != (values[i - 1] + 1) % 60) {
            ADD_FAILURE() << values[i] << " after " << values[i - 1];
            break;
        }
    }
    return values;
}

testing::AssertionResult tones_follow_values(const std::string& wav_path, const std::vector<int>& values) {
    wav_analysis::Wav w;
    if (!wav_analysis::read_wav(wav_path, &w)) {
        return testing::AssertionFailure() << "no 16-bit WAV at " << wav_path;
    }
    if (w.rate != tone_samples::kRate || w.channels != 1) {
        return testing::AssertionFailure() << w.rate << " Hz, " << w.channels << " channels";
    }
    std::size_t at = 0;
    for (const int v : values) {
        const bool high = v == 0;
        const unsigned frequency = high ? 1000 : 200;
        const std::size_t frames = tone_samples::frame_count(high ? 101 : 100);
        if (at + frames > w.samples.size()) {
            return testing::AssertionFailure() << "the sound ends before the tone for " << v;
        }
        const std::int16_t* tone = w.samples.data() + at;
        const double measured = wav_analysis::frequency_hz(tone, frames, w.rate);
        if (std::abs(measured - frequency) > frequency * 0.01) {
            return testing::AssertionFailure() << "tone for " << v << " at " << measured << " Hz";
        }
        if (std::abs(tone[0]) > 1 || std::abs(tone[frames - 1]) > 1) {
            return testing::AssertionFailure() << "tone for " << v << " does not start and end at silence";
        }
        if (wav_analysis::largest_step(tone, frames) >
            wav_analysis::clean_sine_step(frequency, tone_samples::kPeak, w.rate)) {
            return testing::AssertionFailure() << "click in the tone for " << v;
        }
        // Full level in its middle: one whole tone fills the length, not two halves.
        if (wav_analysis::peak(tone + frames / 2 - 240, 480) < 8000) {
            return testing::AssertionFailure() << "tone for " << v << " is not whole";
        }
        at += frames;
    }
    return testing::AssertionSuccess();
}
