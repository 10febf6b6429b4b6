/*
 * Draws the onset series as a scatter plot, writing the SVG text straight to a file. A first pass
 * over the points finds the highest line number, which fixes the horizontal scale; two lambdas
 * then map line and milliseconds to pixels for the grid, labels and points alike. Colour and fill
 * follow from a series' position in the vector, so the caller's order matters.
 */
#include "onset_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Plotted from -25 to +25 ms: a quantum either way, what a tone through the
// pulse plugin to pipewire-pulse can be off by. Beyond, a point sits on the edge.
constexpr double kLowMs = -25;
constexpr double kHighMs = 25;
// Sizes in pixels. The margins leave a plot area of 620 by 340.
constexpr int kWidth = 900;
constexpr int kHeight = 420;
constexpr int kLeft = 60;
constexpr int kRight = 220;  // room for the legend
constexpr int kTop = 30;
constexpr int kBottom = 50;
// Idle and busy of a stack in one colour, busy drawn hollow.
constexpr const char* kColours[] = {"#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02"};

}  // namespace

bool draw_onsets(const std::vector<OnsetSeries>& series, const std::string& svg_path) {
    std::FILE* f = std::fopen(svg_path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    // Starts at 1 so that empty input still gives a valid axis.
    int lines = 1;
    for (const auto& s : series) {
        for (const auto& p : s.ms) {
            lines = std::max(lines, p.first);
        }
    }
    const double plot_w = kWidth - kLeft - kRight;
    const double plot_h = kHeight - kTop - kBottom;
    const auto x = [&](double line) { return kLeft + (line - 1) / std::max(1, lines - 1) * plot_w; };
    // SVG's y grows downwards, hence the subtraction from kHighMs: +25 ms lands at 30, 0 at 200,
    // -25 at 370.
    const auto y = [&](double ms) {
        return kTop + (kHighMs - std::clamp(ms, kLowMs, kHighMs)) / (kHighMs - kLowMs) * plot_h;
    };
    std::fprintf(f,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" "
                 "font-size=\"12\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                 kWidth, kHeight);
    std::fprintf(f, "<text x=\"%d\" y=\"18\" font-size=\"14\">Onset at the sink against the change of second</text>\n",
                 kLeft);
    // Steps of 5 are exact in a double, so the comparison with 0 that picks the black line is
    // reliable.
    for (double ms = kLowMs; ms <= kHighMs; ms += 5) {
        std::fprintf(f,
                     "<line x1=\"%d\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n"
                     "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%+.0f</text>\n",
                     kLeft, kLeft + plot_w, y(ms), y(ms), ms == 0 ? "#000" : "#ddd", kLeft - 6, y(ms) + 4, ms);
    }
    std::fprintf(f, "<text x=\"14\" y=\"%.1f\" transform=\"rotate(-90 14 %.1f)\" text-anchor=\"middle\">ms</text>\n",
                 kTop + plot_h / 2, kTop + plot_h / 2);
    // From 30 lines on, only every tenth is labelled: 1, 11, 21 and so on.
    for (int line = 1; line <= lines; line += lines >= 30 ? 10 : 1) {
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%d</text>\n", x(line), kTop + plot_h + 16,
                     line);
    }
    std::fprintf(f, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">line of the run</text>\n", kLeft + plot_w / 2,
                 kHeight - 12);
    for (std::size_t i = 0; i < series.size(); ++i) {
        // Series are expected in pairs, idle then busy: 0 and 1 share the first colour, 2 and 3
        // the second. After twelve series the colours repeat.
        const char* colour = kColours[(i / 2) % (sizeof kColours / sizeof kColours[0])];
        const bool hollow = i % 2 == 1;
        for (const auto& p : series[i].ms) {
            std::fprintf(f, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2.5\" fill=\"%s\" stroke=\"%s\"/>\n", x(p.first),
                         y(p.second), hollow ? "none" : colour, colour);
        }
        const double ly = kTop + 14 + 18 * static_cast<double>(i);
        std::fprintf(f,
                     "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\" stroke=\"%s\"/>\n"
                     "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n",
                     kLeft + plot_w + 20, ly, hollow ? "none" : colour, colour, kLeft + plot_w + 30, ly + 4,
                     series[i].name.c_str());
    }
    std::fprintf(f, "</svg>\n");
    // Closing flushes buffered output, so a full disk may show up only here.
    return std::fclose(f) == 0;
}
