// A production test bench: a Golden unit and a tested unit, emulated in one
// process, joined as on the production line: SuperB with SuperB, FTDIA with
// FTDIA, CAN channel 0 with channel 0 and 1 with 1, and an Ethernet cable
// between network namespaces of their own. The tested unit has a USB stick
// with the marker file in each host port. Shared by the production tests,
// the demonstration and the benchmark of a Golden test run.
#ifndef TESTS_SELFTEST_RUNS_PRODUCTION_BENCH_H
#define TESTS_SELFTEST_RUNS_PRODUCTION_BENCH_H

#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "canbus.h"
#include "guards.h"
#include "selftest_run_common.h"
#include "solvane.h"

namespace selftest_run {

constexpr int kDaemonDeadlineMs = 300000;
inline const char* kVersionLine = "Solvane self test software V2.01\n";

struct Faults {
    bool superb_cut = false;
    bool stick2_missing = false;
    bool ethernet_cut = false;
    bool tested_can_absent = false;
    bool superb_noise = false;
};

struct Production {
    bench::Ethernet ethernet;
    bench::CanBus can_a;  // channel 0 of both units (the buses outlive the units)
    bench::CanBus can_b;  // channel 1 of both units
    std::unique_ptr<bench::SolvaneUnit> golden;
    std::unique_ptr<bench::SolvaneUnit> tested;
    std::unique_ptr<bench::Cable> superb;
    std::unique_ptr<bench::Cable> ftdia;

    explicit Production(const Faults& f = Faults()) {
        bench::UnitOptions g;
        g.netns = ethernet.golden_netns();
        g.sw_versions = kSwVersions;
        golden = std::make_unique<bench::SolvaneUnit>(g);
        bench::UnitOptions t;
        t.netns = ethernet.tested_netns();
        t.sw_versions = kSwVersions;
        t.can_device = !f.tested_can_absent;
        tested = std::make_unique<bench::SolvaneUnit>(t);
        golden->attach_can(0, can_a);
        golden->attach_can(1, can_b);
        if (!f.tested_can_absent) {
            tested->attach_can(0, can_a);
            tested->attach_can(1, can_b);
        }
        superb = std::make_unique<bench::Cable>(bench::connect(golden->superb(), tested->superb()));
        ftdia = std::make_unique<bench::Cable>(bench::connect(golden->ftdia(), tested->ftdia()));
        tested->set_stick(1, true);
        tested->set_stick(2, !f.stick2_missing);
        if (f.superb_cut) superb->cut(true);
        if (f.ethernet_cut) ethernet.cut(true);
    }
};

// The status lines of one Golden test run as they go on the wire, with
// "<date>" for each date.
inline std::string golden_run_lines(const Faults& f = Faults()) {
    std::string s = slv("======Solvane test start======\n") + slv(kVersionLine) + slv("<date>\n") +
                    slv("Send test data to SuperB\n") + slv("Waiting for tested unit ready......") +
                    slv(f.superb_cut ? "SuperB test fail.\n" : "SuperB test pass.\n") +
                    slv("Send test data to FTDIA\n") + slv("FTDIA test pass.\n");
    const std::string can = f.tested_can_absent ? " test fail!!!!!!\n" : " test pass.\n";
    s += slv("Send test data to CANa\n") + slv("CANa" + can) + slv("Send test data to CANb\n") + slv("CANb" + can);
    if (!f.superb_cut) {
        s += slv("Start reading Solvane versions...\n");
        s += slv("Start USB1 port test...\n") + slv("USB1 test pass!\n");
        s += slv("Start USB2 port test...\n") + slv(f.stick2_missing ? "USB2 test fail!!!!!!\n" : "USB2 test pass!\n");
        s += slv("Start reading Solvane board MAC...\n") + slv("MAC:001a2b3c4d5e\r\n");
        s += slv("Start Ethernet test...\n");
        s += slv(f.ethernet_cut ? "Ethernet port test fail!!!!!!\n" : "Ethernet port test pass.\n");
    }
    return s + slv("<date>\n") + slv("======Solvane test done======\n");
}

// The text between the first from (at or after *start) and the next until;
// *start moves past until. Empty with *start at npos when either is missing.
inline std::string between(const std::string& text, const std::string& from, const std::string& until,
                           size_t* start) {
    const size_t a = text.find(from, *start);
    const size_t b = a == std::string::npos ? a : text.find(until, a + from.size());
    if (b == std::string::npos) {
        *start = std::string::npos;
        return "";
    }
    *start = b + until.size();
    return text.substr(a + from.size(), b - a - from.size());
}

// Writes message to a peer again and again until its answer came: a
// listener opens its port a while after it starts and drops what came
// before.
inline bool bring_into_test_mode(bench::HostEnd& end, const bench::Bytes& message, const bench::Bytes& answer) {
    for (int attempt = 0; attempt < 60; ++attempt) {
        end.write(message);
        if (end.wait_for(answer, 1000)) return true;
    }
    return false;
}

// The tested-unit daemon and the Golden relay daemon, both brought into
// test mode: the host on the Golden unit's FTDIB, and on the tested unit's
// FTDIB whoever brings it into test mode (a second host end).
struct RelaySession {
    Production& p;
    bench::HostEnd host;
    bench::HostEnd tested_console;
    std::unique_ptr<bench::Process> tested_daemon;
    std::unique_ptr<bench::Process> relay;

    explicit RelaySession(Production& production)
        : p(production),
          host(bench::host_end(production.golden->ftdib())),
          tested_console(bench::host_end(production.tested->ftdib())) {}

    // Empty when both serve; otherwise what went wrong.
    std::string start() {
        tested_daemon = p.tested->start({"bench_check_tested"}, kDaemonDeadlineMs);
        relay = p.golden->start({"bench_check_relay"}, kDaemonDeadlineMs);
        if (!bring_into_test_mode(tested_console, link_frame(41, {guard_a, guard_a + GUARD_SIZE}), link_frame(42)))
            return "the tested unit did not answer its test-mode request";
        if (!bring_into_test_mode(host, link_frame(44, {guard_b, guard_b + GUARD_SIZE}), link_frame(45)))
            return "the Golden relay did not answer its test-mode request";
        if (!tested_console.wait_for(link_frame(43), 20000)) return "the tested unit did not announce its service";
        if (!host.wait_for(link_frame(46), 20000)) return "the Golden relay did not announce its service";
        return "";
    }

    // Sends request 54 and waits for notification 51 (up to timeout_ms);
    // answers the status lines between the answer 55 and the 51 (empty when
    // the run did not complete).
    std::string run(int timeout_ms = 150000) {
        host.clear();
        host.write(link_frame(54));
        if (!host.wait_for(link_frame(51), timeout_ms)) return "";
        size_t at = 0;
        return between(text_of(host.received()), text_of(link_frame(55)), text_of(link_frame(51)), &at);
    }
};

}  // namespace selftest_run

#endif
