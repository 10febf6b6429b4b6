// One picture of the onsets: each tone's onset at the sink against its change
// of second, line by line over a run, one series per stack and machine.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct OnsetSeries {
    std::string name;                        // "PipeWire, idle"
    std::vector<std::pair<int, double>> ms;  // line, onset in ms
};

// An SVG file; false when it cannot be written.
bool draw_onsets(const std::vector<OnsetSeries>& series, const std::string& svg_path);
