// Loading one of the program's own modules (the PNG encoder's, the PNG
// decoder's), which keep their libraries out of the runs that don't need
// them.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <initializer_list>
#include <unistd.h>

#include "internal.h"

#if !defined(KESTRIX_MODULE_DIR)
#error "the build must name the modules' folder"
#endif

namespace {

// The module at path, or null with the reason in why.
const void* open_module(const char* path, const char* entry_name, ModuleEntryCall call_entry,
                        int interface, const char* kind, char* why, size_t why_size) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        snprintf(why, why_size, "%s", dlerror());
        return nullptr;
    }
    void* const entry = dlsym(handle, entry_name);
    const void* module = entry ? call_entry(entry, interface) : nullptr;
    if (module == nullptr) {
        snprintf(why, why_size, "%s is not this build's %s", path, kind);
        dlclose(handle);
    }
    return module;
}

}  // namespace

// Next to the program in the build tree, in the module folder once
// installed (named relative to the program's own); never where an
// environment variable says.
const void* pm_load_module(const char* file_name, const char* entry_name,
                           ModuleEntryCall call_entry, int interface, const char* kind, char* why,
                           size_t why_size) {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) {
        snprintf(why, why_size, "can't tell where the program is: %s",
                 length < 0 ? strerror(errno) : "name too long");
        return nullptr;
    }
    path[length] = '\0';
    char* const folder_end = strrchr(path, '/') + 1;
    const size_t room = sizeof path - static_cast<size_t>(folder_end - path);
    for (const char* place : {"", KESTRIX_MODULE_DIR "/"}) {
        if (static_cast<size_t>(snprintf(folder_end, room, "%s%s", place, file_name)) >= room) {
            snprintf(why, why_size, "the program's folder name is too long");
            return nullptr;
        }
        const void* module =
            open_module(path, entry_name, call_entry, interface, kind, why, why_size);
        if (module) return module;
    }
    return nullptr;
}
