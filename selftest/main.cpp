// Entry of one bench_check variant; SELFTEST_VARIANT is fixed by the build.
#include <string>

#include "program_info.h"
#include "selftest.h"
#include "std_fds.h"
#include "usage.h"

#define SELFTEST_STANDALONE 4
#define SELFTEST_GOLDEN_AUTO 3
#define SELFTEST_GOLDEN_RELAY 2
#define SELFTEST_TESTED_UNIT 1
static_assert(SELFTEST_STANDALONE == VARIANT_STANDALONE && SELFTEST_GOLDEN_AUTO == VARIANT_GOLDEN_AUTO &&
                  SELFTEST_GOLDEN_RELAY == VARIANT_GOLDEN_RELAY && SELFTEST_TESTED_UNIT == VARIANT_TESTED_UNIT,
              "variant numbers of the build and of the usage texts differ");

int main(int argc, char** argv) {
    // Closed standard descriptors would be handed to the first port opened.
    unsigned reopened = 0;
    if (!ensure_std_fds(&reopened)) return 1;
    // Asked what it does, a variant says so and does nothing else: no
    // service stopped, no RAM disk formatted, no daemon started.
    switch (find_info_request(argc, argv)) {
        case info_request::help: return print_info(variant_usage(SELFTEST_VARIANT));
        case info_request::version:
            return print_info((std::string(variant_program(SELFTEST_VARIANT)) + " " + SOLVANE_VERSION + "\n").c_str());
        case info_request::none: break;
    }
#if SELFTEST_VARIANT == SELFTEST_STANDALONE
    return standalone_main(argc, argv, (reopened & kStdoutReopened) != 0);
#else
#if SELFTEST_VARIANT == SELFTEST_GOLDEN_AUTO
    return golden_auto_main();
#elif SELFTEST_VARIANT == SELFTEST_GOLDEN_RELAY
    return relay_daemon_main();
#elif SELFTEST_VARIANT == SELFTEST_TESTED_UNIT
    return tested_daemon_main();
#else
#error "unknown SELFTEST_VARIANT"
#endif
#endif
}
