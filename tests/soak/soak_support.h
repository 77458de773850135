// What the long fault runs share: their scale, a random source that can be
// replayed, and the open descriptors and resident memory of a program under
// test, read at the start and at the end of a run.
#ifndef TESTS_SOAK_SOAK_SUPPORT_H
#define TESTS_SOAK_SOAK_SUPPORT_H

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "bench.h"

namespace soak {

// SOLVANE_SOAK_SCALE=full gives the long counts (scripts/soak.sh); anything
// else, or nothing, the short counts of the test suite.
inline bool full_scale() {
    const char* s = getenv("SOLVANE_SOAK_SCALE");
    return s != nullptr && std::string(s) == "full";
}

inline int count(int short_count, int full_count) { return full_scale() ? full_count : short_count; }

// SOLVANE_SOAK_SEED replays a run; otherwise the seed comes from the clock
// and is printed with the figures.
inline unsigned seed() {
    const char* s = getenv("SOLVANE_SOAK_SEED");
    if (s != nullptr && *s != '\0') return static_cast<unsigned>(strtoul(s, nullptr, 0));
    return static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
}

inline int uniform(std::mt19937& rng, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
}

// Open descriptors of a process (-1 when it is gone).
inline int open_fds(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

// VmRSS of a process in kB (-1 when it is gone).
inline long rss_kb(int pid) {
    std::istringstream in(bench::read_text_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0) return strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Descriptors and memory of the program under test at the start and the end.
struct Footprint {
    int fds_start = -1;
    int fds_end = -1;
    long rss_start = -1;
    long rss_end = -1;
};

inline void take_start(Footprint& f, int pid) {
    f.fds_start = open_fds(pid);
    f.rss_start = rss_kb(pid);
}

inline void take_end(Footprint& f, int pid) {
    f.fds_end = open_fds(pid);
    f.rss_end = rss_kb(pid);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One line of figures per scenario on standard output ("SOAK ..."), which
// scripts/soak.sh collects.
inline void report(const std::string& scenario, const std::string& counts, double seconds, const Footprint& f,
                   unsigned used_seed) {
    printf("SOAK %s: %s; %.1f s; fds %d -> %d; VmRSS %ld -> %ld kB; seed %u\n", scenario.c_str(), counts.c_str(),
           seconds, f.fds_start, f.fds_end, f.rss_start, f.rss_end, used_seed);
    fflush(stdout);
}

// Memory may settle a little (allocator pools filled by the first
// transfers); a leak of a few bytes per cycle over a soak shows above this.
constexpr long kRssSlackKb = 256;
// In the AddressSanitizer build freed memory waits in the sanitizer's
// quarantine, so resident memory says nothing about a leak there (the leak
// checker does); the figures are still reported.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssChecked = false;
#else
constexpr bool kRssChecked = true;
#endif

}  // namespace soak

#endif
