// Reads what the tests check of a Windows executable: machine, subsystem,
// imported functions per DLL, and the embedded application manifests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct PeImage {
    std::uint16_t machine = 0;                                // 0x8664: x86-64
    std::uint16_t magic = 0;                                  // 0x20b: PE32+
    std::uint16_t subsystem = 0;                              // 3: console
    std::map<std::string, std::vector<std::string>> imports;  // DLL name as written, to function names
    std::vector<std::string> manifests;                       // RT_MANIFEST resources
};

// False, with the reason, when the file is not a PE image this reader follows.
bool read_pe(const std::string& path, PeImage* out, std::string* error);
