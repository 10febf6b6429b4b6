// GetSystemTime for the scripted build: each reading returns the next seconds
// value from TICKER_SCRIPT (whitespace-separated); the process ends when the
// script runs out. Two words act on stdout before the next reading:
// "fail" makes writes to it fail, "restore" gives the real stdout back.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#endif

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform.h"

namespace {

#if defined(_WIN32)
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

std::vector<std::string> load_script() {
    std::vector<std::string> words;
    const char* text = getenv("TICKER_SCRIPT");
    std::istringstream in(text != nullptr ? text : "");
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

int saved_stdout = -1;

void make_stdout_fail() {
    saved_stdout = dup(1);
    const int read_only = open(kNullDevice, O_RDONLY);  // a write to it fails
    dup2(read_only, 1);
    close(read_only);
}

void restore_stdout() {
    dup2(saved_stdout, 1);
    close(saved_stdout);
    saved_stdout = -1;
}

}  // namespace

void GetSystemTime(SYSTEMTIME* st) {
    static const std::vector<std::string> script = load_script();
    static std::size_t next = 0;
    for (; next < script.size(); ++next) {
        const std::string& word = script[next];
        if (word == "fail") {
            make_stdout_fail();
        } else if (word == "restore") {
            restore_stdout();
        } else {
            std::memset(st, 0, sizeof *st);
            st->wSecond = static_cast<std::uint16_t>(std::stoul(word));
            ++next;
            return;
        }
    }
    _exit(0);  // no flush on the way out, as when the real program is killed
}
