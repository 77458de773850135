/*
 * Spots an information option among the arguments and prints its answer with a usable exit status.
 */
#include "program_info.h"

#include <cstdio>
#include <cstring>

info_request find_info_request(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        if (std::strcmp(argv[i], "--help") == 0) return info_request::help;
        if (std::strcmp(argv[i], "--version") == 0) return info_request::version;
    }
    return info_request::none;
}

int print_info(const char* text) {
    const bool written = std::fputs(text, stdout) >= 0;
    // Output is buffered, so a failed write may show up only at the flush.
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}
