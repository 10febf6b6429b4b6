// ALSA configurations that a test hands to the program it starts, never
// the machine's own: ALSA_CONFIG_PATH names a file of the test's.
#pragma once

#include <string>
#include <vector>

#include "temp_dir.h"

// The environment of a program that is to play through ALSA alone:
// "ALSA_CONFIG_PATH=..." naming a file in dir that defines only `default`,
// and PipeWire's own client told of a server that cannot exist, so that a
// PipeWire of the machine's is never reached.
std::vector<std::string> alsa_config(const TempDir& dir, const std::string& default_pcm);

// A `default` that writes everything played to a WAV file, as fast as it comes.
std::string wav_capture_pcm(const std::string& wav_path);
