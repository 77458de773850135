// Command line of the standalone bench_check.
#include "options.h"

#include <cctype>
#include <cstring>

int parse_decimal(const char* text) {
    // Unsigned so that a long number wraps instead of overflowing a signed int, which is
    // undefined: 4294967297 gives 1.
    unsigned value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -2;
        value = value * 10u + static_cast<unsigned>(*p - '0');
    }
    return static_cast<int>(value);
}

int parse_standalone_options(int argc, char* const* argv, standalone_options* out) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // A value must be attached to its letter: in "-c 100" the 100 is skipped here and c_value
        // stays empty.
        if (arg == nullptr || arg[0] != '-') continue;
        while (*arg == '-') ++arg;
        // Only the first character after the dashes selects the option, in either case: "--Help"
        // is h with the value "elp".
        const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(*arg)));
        if (letter == '\0') return -1;
        const char* value = arg + 1;
        // Makes "-c=100" and "-c100" equal; a second '=' would stay in the value.
        if (*value == '=') ++value;
        if (std::strlen(value) >= static_cast<size_t>(OPTION_VALUE_LIMIT)) return -1;
        switch (letter) {
            case 'c':
                out->c = true;
                // Points into argv, which must outlive the options.
                out->c_value = value;
                break;
            case 'h':
                out->h = true;
                out->h_value = value;
                break;
            case 'r': out->r = true; break;
            case 'd': out->d = true; break;
            case 'p': out->p = true; break;
            case 'o': out->o = true; break;
            default: return -1;
        }
    }
    return 0;
}

// The order of the tests settles combinations: r beats all others, and d beats p. With only one of
// h and c given, that option is ignored and the later tests decide.
standalone_run choose_standalone_run(const standalone_options& options) {
    standalone_run run;
    if (options.r) {
        run.kind = RUN_CAN_RECEIVE;
    } else if (options.h && options.c) {
        run.kind = RUN_CAN_RATE;
        run.rate = parse_decimal(options.h_value);
        run.packages = parse_decimal(options.c_value);
    } else if (options.d) {
        run.kind = RUN_EXTENDED;
        run.expect_silence = false;
    } else if (options.p) {
        run.kind = RUN_EXTENDED;
        run.expect_silence = true;
    } else {
        run.kind = RUN_STANDALONE;
        run.expect_silence = options.o;
    }
    return run;
}
