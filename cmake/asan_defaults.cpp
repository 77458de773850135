// Linked into every program of the AddressSanitizer build (SOLVANE_ASAN).
// The bench starts the programs under test, and the tests themselves, with
// the USB emulation's preload library in front of every other library, so
// the sanitizer runtime is never the first one loaded. That is expected
// here: the preload defines no allocator, and its interposed file calls
// reach the sanitizer's own ones. ASAN_OPTIONS in the environment adds to
// (and may override) these defaults.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "verify_asan_link_order=0";
}
