/*
 * Hands out the program name and the help text that belong to a variant number. Both lookups use
 * the same cases and fall back to the standalone variant, so neither returns null. The strings are
 * constants that live for the whole run; callers keep the pointers as long as they like and must
 * not free them. The texts repeat program names, device paths, time limits and request numbers
 * that the program's code sets for itself, so a change there has to be carried over here by hand.
 */
#include "usage.h"

namespace {

// Adjacent literals join with nothing between them, so every line needs its own \n. Expecting
// silence is the expect_silence flag of standalone_sequence and extended_sequence:
// serial_loopback_test then passes a port that does not echo.
const char kStandaloneUsage[] =
    "usage: bench_check [-r] [-h RATE -c COUNT] [-d | -p | -o]\n"
    "Production self-test of the unit it runs on; verdicts on standard output.\n"
    "Starting it formats the RAM disk /dev/ram2 and opens the serial ports and the\n"
    "CAN channels. Unless -r, or -h with -c, is given it also STOPS THE UNIT'S\n"
    "SERVICES slv_server1 and ventora and runs a test sequence.\n"
    "  -h RATE -c COUNT  CAN send-rate test: COUNT packages, RATE a second, channel 0\n"
    "  -r                CAN receive-count test on channel 0 (before -h and -c);\n"
    "                    it waits without end for the first message\n"
    "  -d                extended sequence\n"
    "  -p                extended sequence expecting silence (-d comes first)\n"
    "  -o                standalone sequence expecting silence\n"
    "  --help            print this text and exit (nothing else is done)\n"
    "  --version         print the version and exit (nothing else is done)\n"
    "Leading '-' are skipped, case does not matter and one '=' before a value is\n"
    "skipped: --h=100 is -h100. The last of an option counts, arguments without\n"
    "'-' are ignored, a value of 256 characters or more is refused.\n"
    "Limits: an outside command is killed after 30 s (mke2fs, mount, umount, ping,\n"
    "service stops) or 10 s (the others) and counts as failed.\n"
    "Exit status: 255 for an unknown option (nothing is done); otherwise the\n"
    "system error number when the run ends (0 unless a step set it).\n"
    "See bench_check(1).\n";

// golden_test_run is one fixed order of steps without settings, and it carries on after a failed
// step. The verdicts therefore have to be read from the status lines; the exit status is a system
// error number, not a count of failures.
const char kGoldenUsage[] =
    "usage: bench_check_golden\n"
    "Production self-test, self-starting Golden unit variant. It takes no other\n"
    "arguments and does not detach.\n"
    "Starting it FORMATS THE RAM DISK /dev/ram2, opens /dev/ttyS0 (wired to the\n"
    "tested unit's FTDIB) and brings the tested unit into test mode, then runs the\n"
    "Golden test run; its verdicts go out as $SLV: lines on /dev/ttyS0.\n"
    "  --help      print this text and exit (nothing else is done)\n"
    "  --version   print the version and exit (nothing else is done)\n"
    "Limits: opening /dev/ttyS0 and the handshake wait without end while no\n"
    "tested unit answers; an outside command is killed after 30 s (mke2fs, mount,\n"
    "umount, ping) or 10 s (the others) and counts as failed.\n"
    "Exit status: the system error number when the test run ends (0 unless a step\n"
    "set it).\n"
    "See bench_check_golden(1).\n";

// Close to the tested unit's text but not interchangeable with it: here ventora is stopped at the
// start instead of on the test-mode request, and power-off is request 39, not 37. Status 0 only
// reports the detaching and says nothing about the daemon's later work.
const char kRelayUsage[] =
    "usage: bench_check_relay\n"
    "Production self-test, Golden unit relay daemon. It takes no other arguments.\n"
    "Starting it DETACHES AS A DAEMON, FORMATS THE RAM DISK /dev/ram2 and STOPS THE\n"
    "UNIT'S SERVICE ventora, then waits on FTDIB (/dev/ttyUSB1 on the Golden unit)\n"
    "for the line PC's test-mode request and relays the PC's requests to the\n"
    "tested unit. A power-off request (39) shuts the unit down.\n"
    "  --help      print this text and exit (nothing else is done)\n"
    "  --version   print the version and exit (nothing else is done)\n"
    "Limits: an outside command is killed after 30 s (mke2fs, mount, umount, ping,\n"
    "service stops) or 10 s (the others) and counts as failed.\n"
    "Exit status: 0 once the daemon has detached; the daemon runs until the unit\n"
    "is powered off or it is killed.\n"
    "See bench_check_relay(1).\n";

// The port named here, /dev/ttyUSB1, is also the one start_hbm_test gives to hbm_test for its
// output, after closing the active port.
const char kTestedUsage[] =
    "usage: bench_check_tested\n"
    "Production self-test, tested-unit daemon. It takes no other arguments.\n"
    "Starting it DETACHES AS A DAEMON and FORMATS THE RAM DISK /dev/ram2, then\n"
    "waits on FTDIB (/dev/ttyUSB1) for the Golden unit's test-mode request; on it,\n"
    "it STOPS THE UNIT'S SERVICE ventora and answers the Golden unit's requests on\n"
    "all three serial ports. A power-off request (37) shuts the unit down.\n"
    "  --help      print this text and exit (nothing else is done)\n"
    "  --version   print the version and exit (nothing else is done)\n"
    "Limits: an outside command is killed after 30 s (mke2fs, mount, umount, ping,\n"
    "service stops) or 10 s (the others) and counts as failed.\n"
    "Exit status: 0 once the daemon has detached; the daemon runs until the unit\n"
    "is powered off or it is killed.\n"
    "See bench_check_tested(1).\n";

}  // namespace

// A name returned here must match the first and last lines of the usage text for the same number.
const char* variant_program(int variant) {
    switch (variant) {
        case VARIANT_TESTED_UNIT: return "bench_check_tested";
        case VARIANT_GOLDEN_RELAY: return "bench_check_relay";
        case VARIANT_GOLDEN_AUTO: return "bench_check_golden";
        // Takes VARIANT_STANDALONE (4) as well as numbers that are no variant, such as 0 or 9.
        default: return "bench_check";
    }
}

// The cases must pair up with those of variant_program: 2 gives "bench_check_relay" there and
// kRelayUsage here, whose first line names that program.
const char* variant_usage(int variant) {
    switch (variant) {
        case VARIANT_TESTED_UNIT: return kTestedUsage;
        case VARIANT_GOLDEN_RELAY: return kRelayUsage;
        case VARIANT_GOLDEN_AUTO: return kGoldenUsage;
        // A new variant without its own case ends up here and shows the standalone options. As
        // variant is a plain int, the compiler does not warn about the missing case.
        default: return kStandaloneUsage;
    }
}
