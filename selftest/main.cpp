// Entry of one bench_check variant; SELFTEST_VARIANT is fixed by the build.
#include "selftest.h"
#include "std_fds.h"

#define SELFTEST_STANDALONE 4
#define SELFTEST_GOLDEN_AUTO 3
#define SELFTEST_GOLDEN_RELAY 2
#define SELFTEST_TESTED_UNIT 1

int main(int argc, char** argv) {
    // Closed standard descriptors would be handed to the first port opened.
    unsigned reopened = 0;
    if (!ensure_std_fds(&reopened)) return 1;
#if SELFTEST_VARIANT == SELFTEST_STANDALONE
    return standalone_main(argc, argv, (reopened & kStdoutReopened) != 0);
#else
    (void)argc;
    (void)argv;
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
