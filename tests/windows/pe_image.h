// Reads what the tests check of a Windows executable: machine, subsystem,
// link time, imported functions per DLL, the embedded application manifests
// and the version resource.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A VS_VERSIONINFO resource: the fixed numbers and the first string table.
struct VersionInfo {
    std::vector<std::uint16_t> file_version;     // major, minor, patch, build
    std::vector<std::uint16_t> product_version;  // the same
    std::string language;                        // the string table's key: "040904B0"
    std::map<std::string, std::string> strings;  // "ProductName" to "ticker", ...
};

struct PeImage {
    std::uint16_t machine = 0;                                // 0x8664: x86-64
    std::uint16_t magic = 0;                                  // 0x20b: PE32+
    std::uint16_t subsystem = 0;                              // 3: console
    std::uint32_t timestamp = 0;                              // the COFF header's TimeDateStamp
    std::map<std::string, std::vector<std::string>> imports;  // DLL name as written, to function names
    std::vector<std::string> manifests;                       // RT_MANIFEST resources
    std::vector<std::string> versions;                        // RT_VERSION resources, raw
};

// False, with the reason, when the resource is not a VS_VERSIONINFO this reader follows.
bool read_version_info(const std::string& resource, VersionInfo* out, std::string* error);

// False, with the reason, when the file is not a PE image this reader follows.
bool read_pe(const std::string& path, PeImage* out, std::string* error);
