/*
 * Counts the entries of /proc/PID/fd and picks single fields out of /proc/PID/status, reading
 * afresh on each call.
 */
#include "proc_readings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int open_fd_count(pid_t pid) {
    int count = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++count;
    }
    return count;
}

namespace {

// The field is matched as a prefix and must carry its colon. strtol skips the blanks and stops at
// the unit: "VmRSS:   1234 kB" gives 1234. A missing file or field gives -1.
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) {
            return std::strtol(line.c_str() + field.size(), nullptr, 10);
        }
    }
    return -1;
}

}  // namespace

long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

long peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }
