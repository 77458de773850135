// Linked into every program of the AddressSanitizer build (SOLVANE_ASAN).
// The bench starts the programs under test, and the tests themselves, with
// the USB emulation's preload library in front of every other library, so
// the sanitizer runtime is never the first one loaded. That is expected
// here: the preload defines no allocator, and its interposed file calls
// reach the sanitizer's own ones. ASAN_OPTIONS in the environment adds to
// (and may override) these defaults.
#include <dlfcn.h>
#include <stdlib.h>

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "verify_asan_link_order=0";
}

extern "C" void __sanitizer_set_report_path(const char* path);

namespace {

// With SOLVANE_SANITIZER_LOG set (the bench sets it for every program it
// runs), reports go to files "<it>.<pid>" instead of the error output, so
// that the report of a daemon that put its error output on /dev/null
// reaches the bench. Set here, once the program's libraries are ready:
// log_path in ASAN_OPTIONS is taken up while the runtime starts, before the
// emulation's preload library can serve the file calls that it makes then,
// and the program crashes. The address and the undefined-behaviour runtimes
// keep a report path each.
__attribute__((constructor)) void report_into_log_folder() {
    const char* path = getenv("SOLVANE_SANITIZER_LOG");
    if (path == nullptr || *path == '\0') return;
    __sanitizer_set_report_path(path);
    if (void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD)) {
        using SetPath = void (*)(const char*);
        if (auto set = reinterpret_cast<SetPath>(dlsym(ubsan, "__sanitizer_set_report_path"))) set(path);
        dlclose(ubsan);
    }
}

}  // namespace
