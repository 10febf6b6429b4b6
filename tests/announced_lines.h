// The seconds a program under test announces, read from its stdout.
#pragma once

#include <chrono>
#include <vector>

#include "child_process.h"

// Reads count lines and checks that each value follows the last; the values read.
std::vector<int> read_following_lines(ChildProcess& child, int count, std::chrono::milliseconds first,
                                      std::chrono::milliseconds each);
