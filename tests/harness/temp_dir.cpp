/*
 * Gives a test a scratch directory that lives as long as its object, and moves whole files to and
 * from strings, which can then be cut into lines.
 */
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace {

std::string strip_cr(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/ticker-test-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern itself becomes the directory's path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // A failing test's recordings and logs are what shows its cause.
    if (testing::Test::HasFailure()) {
        std::fprintf(stderr, "kept the failing test's files in %s\n", path_.c_str());
        return;
    }
    // With an error code passed, a failed removal does not throw out of the destructor, which
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as empty text.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// "a\r\n\nb\n" gives "a", "" and "b": a final newline adds no empty line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(strip_cr(line));
    }
    return lines;
}
