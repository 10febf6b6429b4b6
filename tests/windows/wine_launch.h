// How the tests start Wine's loader: with the address space laid out as it
// always is. Debian's Wine has no preloader to hold its fixed addresses
// free, and the kernel starts the heap anywhere in the gigabyte above the
// loader (at 0x7d000000): about one start in a few thousand, the heap covers
// 0x7ffe0000, where Wine maps the shared user data, and the process ends
// with status 1 before the program runs, silently under WINEDEBUG=-all.
// Without randomisation the heap starts just past the loader, far below it;
// what Wine starts (conhost, its services) inherits the same layout.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> wine_launch() { return {"setarch", "-R", WINE}; }
