// A test's own files: a directory of its own, whole files read and written,
// and text cut into lines.
#pragma once

#include <string>
#include <vector>

// A fresh directory under TMPDIR, removed with everything in it at scope end,
// unless the test that made it has failed: then kept, and its path printed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// The lines of text, each without its newline and any trailing '\r'.
std::vector<std::string> split_lines(const std::string& text);
