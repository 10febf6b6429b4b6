// One line of tone_probe's output: "<played 1|0> <microseconds> <fds> <resident KiB>".
#pragma once

#include <optional>
#include <sstream>
#include <string>

struct ProbeLine {
    int played = -1;  // -1: no line
    long long took_us = -1;
    int fds = -1;
    long rss_kib = -1;
};

inline ProbeLine parse_probe_line(const std::optional<std::string>& line) {
    ProbeLine p;
    if (line) {
        std::istringstream(*line) >> p.played >> p.took_us >> p.fds >> p.rss_kib;
    }
    return p;
}
