/*
 * Turns a child's output lines into numbers, stopping with a non-fatal test failure at the first
 * late or out-of-sequence one, so callers may get fewer values than they asked for.
 */
#include "announced_lines.h"

#include <gtest/gtest.h>

#include <string>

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
        // Wraps at the minute: after 59, (59 + 1) % 60 gives 0.
        if (i > 0 && values[i] != (values[i - 1] + 1) % 60) {
            ADD_FAILURE() << values[i] << " after " << values[i - 1];
            break;
        }
    }
    return values;
}
