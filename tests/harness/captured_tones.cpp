#include "captured_tones.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tone_samples.h"
#include "wav_analysis.h"

std::vector<wav_analysis::Segment> tones_in(const wav_analysis::Wav& w) {
    // Above the noise floor, below the level the fades pass through in their
    // first 0.2 ms; a sine's crossings of zero are far shorter than 3 ms.
    constexpr int kThreshold = 30;
    return wav_analysis::sounding(w.samples, kThreshold, w.rate * 3 / 1000);
}

namespace {

// What is wrong with segment g as the tone for value v; empty when nothing is.
std::string tone_fault(const wav_analysis::Wav& w, const wav_analysis::Segment& g, int v) {
    const bool high = v == 0;
    const unsigned frequency = high ? 1000 : 200;
    const std::size_t frames = tone_samples::frame_count(high ? 101 : 100);
    const std::size_t length = g.end - g.begin;
    std::ostringstream fault;
    if (length + w.rate / 1000 < frames || length > frames + w.rate / 1000) {
        fault << "tone for " << v << " lasts " << length * 1000.0 / w.rate << " ms";
        return fault.str();
    }
    const std::int16_t* tone = w.samples.data() + g.begin;
    const double measured = wav_analysis::frequency_hz(tone, length, w.rate);
    if (std::abs(measured - frequency) > frequency * 0.01) {
        fault << "tone for " << v << " at " << measured << " Hz";
        return fault.str();
    }
    // Its whole length from silence to silence, a little either side.
    const std::size_t from = g.begin > 48 ? g.begin - 48 : 0;
    const std::size_t to = std::min(w.samples.size(), g.end + 48);
    if (wav_analysis::largest_step(w.samples.data() + from, to - from) >
        wav_analysis::clean_sine_step(frequency, tone_samples::kPeak, w.rate)) {
        fault << "click in the tone for " << v;
        return fault.str();
    }
    // Fades: quiet in the first and last millisecond, full level between.
    const std::size_t ms = w.rate / 1000;
    if (wav_analysis::peak(tone, ms) > tone_samples::kPeak / 4 ||
        wav_analysis::peak(tone + length - ms, ms) > tone_samples::kPeak / 4) {
        fault << "tone for " << v << " does not fade in and out";
    } else if (wav_analysis::peak(tone + length / 2 - 240, 480) < tone_samples::kPeak * 0.8) {
        fault << "tone for " << v << " is not whole";
    }
    return fault.str();
}

// The tones that the recording holds from end to end: one it began or
// ended inside is the recording's cut, not the program's, and no tone to
// judge; the line it was for then has none.
std::vector<wav_analysis::Segment> recorded_whole(const wav_analysis::Wav& w,
                                                  std::vector<wav_analysis::Segment> segments) {
    // A whole tone fades in and out, taking 0.2 ms to pass the threshold;
    // a cut one is above it within a frame or two of the edge, a sine
    // passing through zero there.
    constexpr std::size_t kEdgeFrames = 3;
    if (!segments.empty() && segments.back().end + kEdgeFrames > w.samples.size()) {
        segments.pop_back();
    }
    if (!segments.empty() && segments.front().begin < kEdgeFrames) {
        segments.erase(segments.begin());
    }
    return segments;
}

}  // namespace

testing::AssertionResult tones_follow_values(const std::string& wav_path, const std::vector<int>& values,
                                             const ToneCheck& check) {
    wav_analysis::Wav w;
    if (!wav_analysis::read_wav(wav_path, &w)) {
        return testing::AssertionFailure() << "no 16-bit WAV at " << wav_path;
    }
    return tones_follow_values(w, values, check);
}

testing::AssertionResult tones_follow_values(const wav_analysis::Wav& w, const std::vector<int>& values,
                                             const ToneCheck& check) {
    const bool spaced = check.spaced;
    const bool more_may_follow = check.more_may_follow;
    const std::size_t may_miss = check.may_miss;
    if (w.rate != tone_samples::kRate || w.channels != 1) {
        return testing::AssertionFailure() << w.rate << " Hz, " << w.channels << " channels";
    }
    auto segments = recorded_whole(w, tones_in(w));
    if (check.may_lead > 0 && !more_may_follow && may_miss == 0 && segments.size() > values.size()) {
        const std::size_t lead = std::min(check.may_lead, segments.size() - values.size());
        // Earlier lines' tones, left out only when whole: a cut one is a
        // tone a listener heard cut, whichever line it was for.
        for (std::size_t i = 0; i < lead; ++i) {
            if (!tone_fault(w, segments[i], 1).empty() && !tone_fault(w, segments[i], 0).empty()) {
                return testing::AssertionFailure()
                       << "a tone cut before the first line's: " << tone_fault(w, segments[i], 1);
            }
        }
        segments.erase(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(lead));
    }
    const auto heard = [&] {
        std::ostringstream list;
        for (const auto& g : segments) {
            list << " " << g.begin * 1000 / w.rate << "ms+" << (g.end - g.begin) * 1000.0 / w.rate << "ms";
        }
        return testing::AssertionFailure()
               << segments.size() << " tones heard for " << values.size() << " lines:" << list.str();
    };
    // Each tone against the next value it fits. A whole tone of the other
    // pitch means the values before it had none; a tone that is whole for
    // neither pitch (cut, clicking) is its value's, spoiled. Either way the
    // value is missed, which may_miss of them may be.
    std::size_t k = 0;
    std::size_t missed = 0;
    std::size_t last_t = 0;  // the last whole tone, and its value, for the spacing
    std::size_t last_k = 0;
    bool any_whole = false;
    for (std::size_t t = 0; t < segments.size(); ++t, ++k) {
        if (k == values.size()) {
            if (more_may_follow) {
                break;
            }
            return heard();
        }
        std::string fault = tone_fault(w, segments[t], values[k]);
        const int other_pitch = values[k] == 0 ? 1 : 0;
        if (!fault.empty() && tone_fault(w, segments[t], other_pitch).empty()) {
            while (!fault.empty() && missed < may_miss && k + 1 < values.size()) {
                ++k;
                ++missed;
                fault = tone_fault(w, segments[t], values[k]);
            }
        }
        if (!fault.empty()) {
            if (missed < may_miss) {
                ++missed;
                continue;
            }
            return testing::AssertionFailure() << fault;
        }
        if (spaced && any_whole) {
            const double apart_ms = (segments[t].begin - segments[last_t].begin) * 1000.0 / w.rate;
            const double expected_ms = 1000.0 * static_cast<double>(k - last_k);
            if (std::abs(apart_ms - expected_ms) > 30) {
                return testing::AssertionFailure()
                       << "tone for " << values[k] << " " << apart_ms << " ms after the last";
            }
        }
        last_t = t;
        last_k = k;
        any_whole = true;
    }
    if (missed + (values.size() - k) > may_miss) {
        return heard();
    }
    return testing::AssertionSuccess();
}
