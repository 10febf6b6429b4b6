// Runs ticker with ALSA's default device captured to a WAV file, and checks
// the captured tones against the lines the program wrote.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "wav_analysis.h"

// "ALSA_CONFIG_PATH=..." naming a file in dir that defines only `default`.
std::string alsa_config(const TempDir& dir, const std::string& default_pcm);

// A `default` that writes everything played to a WAV file, as fast as it comes.
std::string wav_capture_pcm(const std::string& wav_path);

// Reads count lines and checks that each value follows the last; the values read.
std::vector<int> read_following_lines(ChildProcess& child, int count, std::chrono::milliseconds first,
                                      std::chrono::milliseconds each);

// The tones of a capture: its stretches of sound, silence between.
std::vector<wav_analysis::Segment> tones_in(const wav_analysis::Wav& w);

// One tone per value, in order, with silence between: 1000 Hz for 101 ms at
// 0, 200 Hz for 100 ms elsewhere, each of its length within 1 ms, fading in
// and out, click-free and whole. With spaced, each starts a second (within
// 30 ms) after the one before, as heard by the device's clock. With
// more_may_follow, tones after the last value's (cut by the end of the
// recording, say) are not looked at. Up to may_miss values may go without a
// whole tone (none heard, or one cut short); every other tone must be whole
// and follow the values in order.
testing::AssertionResult tones_follow_values(const std::string& wav_path, const std::vector<int>& values,
                                             bool spaced = false, bool more_may_follow = false,
                                             std::size_t may_miss = 0);
