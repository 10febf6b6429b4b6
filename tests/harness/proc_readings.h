// What /proc tells of a running process: its descriptors and memory.
#pragma once

#include <sys/types.h>

// Open file descriptors of a running process, from /proc.
int open_fd_count(pid_t pid);

// Resident set size of a running process in KiB, from /proc.
long resident_kib(pid_t pid);

// The most it has ever been resident, in KiB.
long peak_resident_kib(pid_t pid);
