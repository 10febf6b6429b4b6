// What a test may start beside the build's own programs. Its label declares
// it: tests/CMakeLists.txt gives every test TICKER_TEST_NEEDS, and a child
// process that needs more than that is refused before it starts. So a test
// that starts a sound server or Wine under a label that promises neither
// (those the quick command runs) fails wherever it runs, not only on a
// machine that lacks them.
#pragma once

#include <optional>
#include <string>

enum class Need { kSoundServer, kWine };

// What a program needs, by its name (a path or a bare name); nothing for
// anything else.
std::optional<Need> need_of(const std::string& program);

// Throws std::logic_error when the running test's label does not declare
// the need. Run by hand, outside CTest, a test may start anything.
void require(Need need);
