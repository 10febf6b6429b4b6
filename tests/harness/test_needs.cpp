/*
 * Tells from a program's name what it needs, and checks a need against the list in
 * TICKER_TEST_NEEDS, throwing when it is not there.
 */
#include "test_needs.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace {

// The names TICKER_TEST_NEEDS lists them by, comma-separated.
const char* name_of(Need need) { return need == Need::kSoundServer ? "sound-server" : "wine"; }

}  // namespace

std::optional<Need> need_of(const std::string& program) {
    // Only the last part of the path counts, and it must match whole: "/usr/bin/wine64" is Wine,
    // "pipewire-0" is nothing.
    const std::string name = std::filesystem::path(program).filename();
    // The servers, their session manager and bus, and every client that
    // only works against a running one (the recorders included).
    for (const char* server : {"pulseaudio", "pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon", "pactl",
                               "parec", "pw-cli", "pw-record", "pw-loopback", "pipe_recorder", "monitor_recorder"}) {
        if (name == server) {
            return Need::kSoundServer;
        }
    }
    for (const char* wine : {"wine", "wine64", "wineserver", "wineserver64", "wineboot"}) {
        if (name == wine) {
            return Need::kWine;
        }
    }
    return std::nullopt;
}

void require(Need need) {
    const char* declared = std::getenv("TICKER_TEST_NEEDS");
    // Unset and empty differ: unset lets everything through, while an empty value lists nothing
    // and so refuses every need.
    if (declared == nullptr) {
        return;
    }
    std::stringstream list(declared);
    // Items are compared with their blanks, so "sound-server, wine" does not declare Wine.
    for (std::string item; std::getline(list, item, ',');) {
        if (item == name_of(need)) {
            return;
        }
    }
    throw std::logic_error(std::string("this test needs ") + name_of(need) + ", which its label does not declare (" +
                           "TICKER_TEST_NEEDS=\"" + declared +
                           "\"): give it a label that does, in tests/CMakeLists.txt");
}
