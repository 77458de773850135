// Test driver: plays one side of the self-test tool's reads on an emulated
// unit, with the tool's own code linked in.
//
//   reads_driver tested
//       The tested unit once it is in test mode: role 1, file-creation mask 0
//       and SIGCHLD ignored as the daemon has them, RAM disk formatted, the
//       console port FTDIB as its active port; then the service loop, which
//       announces itself with 43 on FTDIB and never returns.
//   reads_driver golden STEP...
//       A Golden unit (role 2: its lines go as "$SLV:" lines to FTDIB), with
//       the RAM disk formatted and mounted and the ports open. Steps:
//         wait     wait_for_tested_unit, then "ready 0|1" on standard output
//         ready    the tested unit counts as ready
//         remote   remote_unit_checks
//   reads_driver standalone STEP...
//       The standalone role (lines on standard output), start-up done and
//       ports open. Steps: mac versions dsp temperature usb1 usb2 link1 link2
//       lpc1 lpc2 ldr1 ldr2 serial loopback0 loopback1.
// Every run that ends prints "done" last.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "selftest.h"

namespace {

void say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

bool golden_step(const std::string& step) {
    if (step == "wait") {
        wait_for_tested_unit(port_slots);
        say(tested_unit_ready ? "ready 1\n" : "ready 0\n");
    } else if (step == "ready") {
        tested_unit_ready = true;
    } else if (step == "remote") {
        remote_unit_checks(port_slots);
    } else {
        return false;
    }
    return true;
}

bool standalone_step(const std::string& step) {
    if (step == "mac") {
        standalone_mac_step();
    } else if (step == "versions") {
        standalone_versions_step();
    } else if (step == "dsp") {
        standalone_dsp_step();
    } else if (step == "temperature") {
        standalone_temperature_step();
    } else if (step == "usb1" || step == "usb2") {
        standalone_usb_step(step[3] - '0');
    } else if (step == "link1" || step == "link2") {
        standalone_link_step(step[4] - '0');
    } else if (step == "lpc1" || step == "lpc2") {
        standalone_lpc_firmware_step(step[3] - '0');
    } else if (step == "ldr1" || step == "ldr2") {
        standalone_ldr_step(step[3] - '0');
    } else if (step == "serial") {
        standalone_serial_step();
    } else if (step == "loopback0" || step == "loopback1") {
        serial_loopback_test(port_slots, step == "loopback1");
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: reads_driver tested | golden STEP... | standalone STEP...\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "tested") {
        umask(0);
        signal(SIGCHLD, SIG_IGN);
        startup_reset();
        unit_role = ROLE_TESTED_UNIT;
        active_port = SLOT_FTDIB;
        tested_unit_service();
    }

    bool golden = mode == "golden";
    if (!golden && mode != "standalone") {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    unit_role = golden ? ROLE_GOLDEN_RELAY : ROLE_STANDALONE;
    startup_reset();
    open_all_ports(port_slots);
    if (golden) mount_ramdisk();
    for (int i = 2; i < argc; ++i) {
        if (!(golden ? golden_step(argv[i]) : standalone_step(argv[i]))) {
            std::fprintf(stderr, "unknown step %s\n", argv[i]);
            exit_program(2);
        }
    }
    if (golden) umount_ramdisk();
    say("done\n");
    exit_program(0);
}
