// A production line on the emulated bench: two units wired as on the line
// (SuperB to SuperB, FTDIA to FTDIA, both CAN buses, Ethernet between their
// network namespaces, USB sticks with the marker file in the tested unit),
// the tested-unit daemon brought into service through its console port as
// the line's fixture does, the Golden relay daemon, and the PC's serial port
// on the Golden unit's FTDIB as a pseudo-terminal that the host program
// opens by path.
#ifndef TESTS_HOST_EMULATED_LINE_H
#define TESTS_HOST_EMULATED_LINE_H

#include <memory>
#include <string>

#include "canbus.h"
#include "frame.h"
#include "guards.h"
#include "port_bridge.h"
#include "solvane.h"

namespace host_line {

using bench::Bytes;

inline Bytes frame_bytes(uint8_t code, const uint8_t* data, uint8_t n) {
    message_record rec{};
    make_request(LINK_ADDRESS, code, n, data, &rec);
    uint8_t frame[FRAME_MAX];
    uint8_t kind = 0;
    prepare_frame(&rec, frame, &kind);
    return Bytes(frame, frame + frame_length(frame));
}

inline constexpr const char* kSerial = "SLV0000000012345";

// What get_sw_versions prints on the units: the tool takes an output of
// more than 100 bytes only.
inline constexpr const char* kSwVersions =
    "get_sw_versions 1.2\nkernel: 4.19.0-slv\nrootfs: 2024.11\nventora: 2.3.1\nhbm: 1.7\nfw: 1.04\n"
    "bootloader: 2013.07\n";

inline bench::UnitOptions unit_options(const std::string& netns, const std::string& serial) {
    bench::UnitOptions o;
    o.netns = netns;
    o.sw_versions = kSwVersions;
    o.serial_number_file = serial;
    return o;
}

// Two units wired as on the line. Nothing runs until start_tested() and
// start_relay().
struct Line {
    bench::Ethernet eth;
    bench::CanBus can0, can1;  // outlive the units attached to them
    bench::SolvaneUnit golden;
    bench::SolvaneUnit tested;
    bench::Cable superb, ftdia;
    bench::HostEnd fixture;  // the tested unit's console
    PortBridge pc;           // the Golden unit's FTDIB, as the PC's serial port
    std::unique_ptr<bench::Process> tested_proc, relay_proc;

    Line()
        : golden(unit_options(eth.golden_netns(), "")),
          tested(unit_options(eth.tested_netns(), kSerial)),
          superb(bench::connect(golden.superb(), tested.superb())),
          ftdia(bench::connect(golden.ftdia(), tested.ftdia())),
          fixture(bench::host_end(tested.ftdib())),
          pc(bench::host_end(golden.ftdib())) {
        for (bench::SolvaneUnit* u : {&golden, &tested}) {
            u->attach_can(0, can0);
            u->attach_can(1, can1);
        }
        tested.set_stick(1, true, true);
        tested.set_stick(2, true, true);
    }
    ~Line() {
        if (relay_proc) relay_proc->stop();
        if (tested_proc) tested_proc->stop();
    }

    // The tested-unit daemon, brought into service with request 41 and
    // guard A; false with a reason when it does not come up.
    bool start_tested(std::string* why) {
        tested_proc = tested.start({"bench_check_tested"});
        if (!tested_proc->started()) {
            *why = "no namespace for the tested unit";
            return false;
        }
        const Bytes accepted = frame_bytes(42, nullptr, 0);
        const Bytes ready = frame_bytes(43, nullptr, 0);
        for (int attempt = 0; attempt < 10; ++attempt) {
            fixture.write(frame_bytes(41, guard_a, 8));
            if (fixture.wait_for(accepted, 4000)) break;
        }
        if (!fixture.wait_for(ready, 20000)) {
            *why = "the tested unit did not start its service\n" + tested_proc->out() + tested_proc->err();
            return false;
        }
        return true;
    }
    // The Golden relay daemon, listening on FTDIB. As on the line, the PC
    // starts once the Golden unit is up: the listener reads its port once it
    // has announced its address there (after a pause of 5 s and three
    // commands, which take seconds more under an emulated processor).
    bool start_relay(std::string* why) {
        relay_proc = golden.start({"bench_check_relay"});
        if (!relay_proc->started()) {
            *why = "no namespace for the Golden unit";
            return false;
        }
        pc.wait_from_unit("inet ", 60000);
        return true;
    }
};

}  // namespace host_line

#endif
