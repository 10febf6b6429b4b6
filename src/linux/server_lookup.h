// What both sound servers' own devices need to find a server and its
// library without touching the library where there is none: a socket's
// presence, a variable set to something, a library's function by name.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace server_lookup {

inline bool is_socket(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The variable's value, or nothing where it is unset or empty.
inline const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// The library's function of that name into f: false where it has none.
template <typename F>
bool find(void* lib, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    return f != nullptr;
}

// The library loaded and its functions found into `api` by find_all(lib,
// api): nothing where it is missing or lacks one, and it is let go again.
template <typename Api, typename FindAll>
Api* load(const char* soname, Api& api, FindAll find_all) {
    void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        return nullptr;
    }
    if (!find_all(lib, api)) {
        dlclose(lib);
        return nullptr;
    }
    return &api;
}

}  // namespace server_lookup
