// This build's own programs, as the tests start them.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"

// ticker itself, with env ("NAME=value") added to the environment.
Command ticker_command(std::vector<std::string> env = {});

// The tone probe: count tones through the build's Beep, gap_ms apart.
Command probe_command(std::vector<std::string> env, int count, unsigned frequency, unsigned duration_ms,
                      int gap_ms = 0);

// The tick loop with the build's Beep, saying when each Beep returned.
Command tick_probe_command(std::vector<std::string> env, int count);

// Where each of them was built.
std::string ticker_path();
std::string probe_path();
