// Beep for the scripted build: records each call on stderr as
// "tone <frequency> <duration> <bytes on stdout so far>", the byte count being
// -1 when stdout is not a regular file. Plays nothing and returns at once.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#endif

#include <string>

#include "platform.h"

bool Beep(std::uint32_t frequency, std::uint32_t duration) {
    struct stat out {};
    const long long bytes = fstat(1, &out) == 0 && S_ISREG(out.st_mode) ? static_cast<long long>(out.st_size) : -1;
    const std::string record =
        "tone " + std::to_string(frequency) + " " + std::to_string(duration) + " " + std::to_string(bytes) + "\n";
    // Straight to the descriptor, so the record is never held behind stdout's.
    return write(2, record.data(), static_cast<unsigned>(record.size())) == static_cast<long>(record.size());
}
