// The standalone bench_check's test sequences on one emulated unit, their
// whole output byte for byte (the two dates aside): the default sequence and
// the extended one, on a unit with loopback plugs on its three serial ports,
// its two CAN channels on one bus and a USB stick in each host port, and on
// a bare unit with nothing plugged in and no CAN device.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "bench.h"
#include "canbus.h"
#include "selftest_run_common.h"
#include "solvane.h"

namespace {

using namespace selftest_run;

// Expected output after without_dates has run: that helper swallows the date's line feed and puts
// one back, so "<date>" is a full line here and in kTail.
const char kHead[] =
    "Please wait for system initializing\n"
    "======Solvane self test tool======\n"
    "Solvane self test software V2.01\n"
    "V1.xx lab use only\n"
    "V2.xx formal test software\n"
    "======Solvane self test start======\n"
    "<date>\n";
const char kTail[] = "<date>\n======Solvane self test done======\n";

const char kMac[] = "MAC:001a2b3c4d5e\r\nMAC read pass.\n";
// Of the seven lines in kSwVersions only the ventora, hbm and fw lines are expected back, so a
// change to one of them there must be repeated here.
const char kVersions[] = "ventora: 2.3.1\nhbm: 1.7\nfw: 1.04\nread Solvane version pass.\n";
// Both bodies expect this failure text, on plugged and bare units alike.
const char kTemperature[] = "Temprature:+0 Degree.\nRead temprature fail!!!!!!\n";
const char kDsp[] = "hbm_test Version 3.2\nDSP test pass.\n";

std::string usb(bool sticks) {
    return sticks ? "USB1 test pass.\n\nUSB2 test pass.\n" : "USB1 test fail!!!!!!\n\nUSB2 test fail!!!!!!\n";
}

// One verdict serves all three ports. The leading line feed makes the blank line after the USB
// block, which ends in a single line feed.
std::string serial(const char* verdict) {
    return std::string("\nSuperB") + verdict + "FTDIA" + verdict + "FTDIB" + verdict;
}

const char kPass[] = " test pass.\n";
const char kFail[] = " test fail!!!!!!\n";

// T1's message line is expected in both modes, since the channels share a bus. The verdict follows
// expect_silence alone: without it all three lines read fail even though T1 was printed.
std::string can_loopback(bool expect_silence) {
    const char* v = expect_silence ? kPass : kFail;
    return "\n" + message_line(test_frame(1)) + "CANa" + v + "CANb" + v + "CANc" + v;
}

// Two open failures but three verdicts: CANc gets a verdict without an open message of its own. No
// message line appears.
std::string can_absent(bool expect_silence) {
    const char* v = expect_silence ? kPass : kFail;
    return std::string("\nCANa Open device fail! Please resret Golden unit.\n\n") +
           "CANb Open device fail! Please resret Golden unit.\n\n" + "CANa" + v + "CANb" + v + "CANc" + v;
}

std::string standalone_body(bool sticks) {
    return std::string("\n") + kMac + "\n" + kVersions + "\n" + kTemperature + "\n" + kDsp + "\n" + usb(sticks);
}

// Unlike standalone_body this has no kVersions block. LDR1's version line ends in "\r\n" where its
// neighbours end in "\n"; the comparison is exact, so the difference must stay.
std::string extended_body(bool sticks) {
    return std::string("\nLPC1 Link test pass.\n\nLPC2 Link test pass.\n\nRead SN:\nGetSN pass.\n\n") + kMac +
           "\nLPC1 Ver: \nLPC1 Firmware version pass.\n\nLPC2 Ver: \nLPC2 Firmware version pass.\n"
           "\nLDR1 Ver: \r\nLDR1 Firmware version pass.\n\nLDR2 Ver: \nLDR2 Firmware version pass.\n\n" +
           kTemperature + "\n" + kDsp + "\n" + usb(sticks);
}

struct SequenceCase {
    const char* name;
    std::vector<std::string> args;
    bool plugged;  // loopback plugs, CAN loopback, sticks; otherwise a bare unit
    std::string expected;
};
// googletest finds this by argument type and shows the case name instead of dumping the struct's
// bytes.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class SelftestSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(SelftestSequence, WholeOutput) {
    const SequenceCase& c = GetParam();
    // The MAC address comes from the unit's own network namespace.
    bench::Ethernet ethernet;
    ASSERT_TRUE(ethernet.ok()) << "the network namespaces could not be made";
    bench::UnitOptions options;
    options.netns = ethernet.tested_netns();
    options.sw_versions = kSwVersions;
    options.can_device = c.plugged;
    bench::CanBus bus;  // outlives the unit's attachments
    bench::SolvaneUnit unit(options);
    if (c.plugged) {
        for (const char* path : {"/dev/ttyS1", "/dev/ttyUSB0", "/dev/ttyUSB1"}) bench::plug_loopback(unit.port(path));
        unit.attach_can(0, bus);
        // Both channels join the same bus, so what channel 0 sends can arrive on channel 1.
        unit.attach_can(1, bus);
    }
    unit.set_stick(1, c.plugged);
    unit.set_stick(2, c.plugged);

    std::vector<std::string> argv = {"bench_check"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const bench::RunResult r = unit.run(argv, 60000);
    EXPECT_TRUE(r.exited) << r.out << r.err;
    // Only the dates are masked; any other changed byte, even a line ending, fails the case.
    EXPECT_EQ(without_dates(r.out), c.expected);
    if (c.plugged) {
        // One CAN message went out: T1 on channel 0.
        ASSERT_EQ(bus.frames().size(), 1u);
        EXPECT_EQ(bus.frames()[0].frame, test_frame(1));
    }
}

// Serial ports pass when plugs and expected silence disagree: plugged without silence or bare with
// silence gives pass, while plugged with silence or bare without gives fail. The CAN verdict
// ignores the plugs, so StandaloneSilence expects serial fail but CAN pass.
std::string standalone(bool plugged, bool expect_silence) {
    const char* serial_verdict = plugged != expect_silence ? kPass : kFail;
    return kHead + standalone_body(plugged) + serial(serial_verdict) +
           (plugged ? can_loopback(expect_silence) : can_absent(expect_silence)) + kTail;
}

// Same verdict rules as standalone; only the body differs.
std::string extended(bool plugged, bool expect_silence) {
    const char* serial_verdict = plugged != expect_silence ? kPass : kFail;
    return kHead + extended_body(plugged) + serial(serial_verdict) +
           (plugged ? can_loopback(expect_silence) : can_absent(expect_silence)) + kTail;
}

// Each flag must match the expect_silence value passed beside it: -o, -O and -p go with true, no
// flag and -d with false. The name becomes part of the test's name, so it must be unique and free
// of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SelftestSequence,
    testing::Values(SequenceCase{"Standalone", {}, true, standalone(true, false)},
                    SequenceCase{"StandaloneSilence", {"-o"}, true, standalone(true, true)},
                    SequenceCase{"ExtendedD", {"-d"}, true, extended(true, false)},
                    SequenceCase{"ExtendedP", {"-p"}, true, extended(true, true)},
                    SequenceCase{"BareStandalone", {}, false, standalone(false, false)},
                    SequenceCase{"BareStandaloneSilence", {"-O"}, false, standalone(false, true)},
                    SequenceCase{"BareExtendedP", {"-p"}, false, extended(false, true)}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

}  // namespace
