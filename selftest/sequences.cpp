// The self-test tool's test runs: the standalone and extended sequences of
// the standalone variant (results on standard output) and the Golden unit's
// test run against a tested unit (results as status lines). Each is a fixed
// order of steps framed by banners and two date stamps; no step stops a run.
#include <cstdio>

#include "selftest.h"

namespace {

const char kToolBanner[] = "======Solvane self test tool======";
const char kVersionLine[] = "Solvane self test software V2.01\n";
const char kVersionSchemes[] = "V1.xx lab use only\nV2.xx formal test software";
const char kStartBanner[] = "======Solvane self test start======";
const char kDoneBanner[] = "======Solvane self test done======";
const char kGoldenStart[] = "======Solvane test start======\n";
const char kGoldenDone[] = "======Solvane test done======\n";
const char kDateCommand[] = "date 1>/mnt/tout 2>/mnt/tout";

// A text as it is.
void put(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

// A text as a line.
void put_line(const char* text) {
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// Takes the output of "date" into date_stamp; the RAM disk is mounted.
void take_date() {
    if (!ramdisk_mounted()) return;  // date_stamp keeps its text
    run_command(kDateCommand);
    check_result_file("date");
}

void standalone_header() {
    put_line(kToolBanner);
    put(kVersionLine);
    put_line(kVersionSchemes);
    put_line(kStartBanner);
    put(date_stamp);
}

void standalone_footer() {
    stamp_date();
    put(date_stamp);
    put_line(kDoneBanner);
}

}  // namespace

void stamp_date() {
    mount_ramdisk();
    take_date();
    umount_ramdisk();
}

void standalone_sequence(bool expect_silence) {
    stamp_date();
    standalone_header();
    put("\n");
    standalone_mac_step();
    put("\n");
    standalone_versions_step();
    put("\n");
    standalone_temperature_step();
    put("\n");
    standalone_dsp_step();
    put("\n");
    standalone_usb_step(1);
    put("\n");
    standalone_usb_step(2);
    serial_loopback_test(port_slots, expect_silence);
    can_cross_channel_test(expect_silence);
    standalone_footer();
}

void extended_sequence(bool expect_silence) {
    stamp_date();
    standalone_header();
    extended_checks();
    serial_loopback_test(port_slots, expect_silence);
    can_cross_channel_test(expect_silence);
    standalone_footer();
}

void extended_checks() {
    put("\n");
    standalone_link_step(1);
    put("\n");
    standalone_link_step(2);
    put("\n");
    standalone_serial_step();
    put("\n");
    standalone_mac_step();
    put("\n");
    standalone_lpc_firmware_step(1);
    put("\n");
    standalone_lpc_firmware_step(2);
    put("\n");
    standalone_ldr_step(1);
    put("\n");
    standalone_ldr_step(2);
    put("\n");
    standalone_temperature_step();
    put("\n");
    standalone_dsp_step();
    put("\n");
    standalone_usb_step(1);
    put("\n");
    standalone_usb_step(2);
}

void golden_test_run() {
    print_status(kGoldenStart);
    print_status(kVersionLine);
    // The RAM disk stays mounted for the whole run: the ping step writes
    // its output there too.
    mount_ramdisk();
    take_date();
    print_status(date_stamp);
    open_all_ports(port_slots);
    wait_for_tested_unit(port_slots);
    can_open_all();
    can_echo_test();
    remote_unit_checks(port_slots);
    take_date();
    print_status(date_stamp);
    print_status(kGoldenDone);
    umount_ramdisk();
    send_test_done();
}
