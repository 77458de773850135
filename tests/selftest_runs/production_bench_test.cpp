// Whole production tests on two emulated units (production_bench.h), every
// program real.
//
// The test plays the host computer on the Golden unit's FTDIB, and brings
// the tested unit into test mode over its own FTDIB where the self-starting
// Golden unit does not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "linkmark.h"
#include "production_bench.h"

namespace {

using bench::Bytes;
using namespace selftest_run;

// -------------------------------------------------- self-starting Golden ----

TEST(SelftestProduction, SelfStartingGoldenAgainstTestedUnitDaemon) {
    Production p;
    ASSERT_TRUE(p.ethernet.ok()) << "the network namespaces could not be made";
    // The self-starting Golden unit talks to the tested unit's console
    // through its "/dev/ttyS0" and writes its status lines there.
    bench::Cable console = bench::connect(p.golden->ttys0(), p.tested->ftdib());
    auto tested = p.tested->start({"bench_check_tested"}, kDaemonDeadlineMs);
    auto golden = p.golden->start({"bench_check_golden"}, kDaemonDeadlineMs);
    ASSERT_TRUE(golden->wait(150000)) << golden->out() << golden->err();
    const bench::RunResult r = golden->result();
    EXPECT_TRUE(r.exited) << r.out << r.err;

    // What the program wrote may still be on its way through the cables.
    const std::string last_line = slv("======Solvane test done======\n");
    EXPECT_TRUE(console.wait_from_a(Bytes(last_line.begin(), last_line.end()), 5000));
    const std::string from_golden = text_of(console.from_a());
    const size_t first = from_golden.find("$SLV:");
    ASSERT_NE(first, std::string::npos) << from_golden;
    EXPECT_EQ(without_dates(from_golden.substr(first)), golden_run_lines());
    // The handshake before it: test-mode request 41 with the tested unit's guard.
    EXPECT_NE(from_golden.substr(0, first).find(text_of(link_frame(41, {guard_a, guard_a + GUARD_SIZE}))),
              std::string::npos);
    // Notification 51 on SuperB ends the run (the cable may still carry it
    // when the program has ended).
    EXPECT_TRUE(p.superb->wait_from_a(link_frame(51), 5000));
    const std::string on_superb = text_of(p.superb->from_a());
    const std::string done = text_of(link_frame(51));
    ASSERT_GE(on_superb.size(), done.size());
    EXPECT_EQ(on_superb.substr(on_superb.size() - done.size()), done);
    tested->stop();
}

// ------------------------------------------------------- Golden relay ----

TEST(SelftestProduction, RelayDrivenFromItsConsoleRunsTwiceAndServesTheLinkMarkTest) {
    Production p;
    ASSERT_TRUE(p.ethernet.ok()) << "the network namespaces could not be made";
    RelaySession s(p);
    ASSERT_EQ(s.start(), "");
    EXPECT_EQ(without_dates(s.run()), golden_run_lines());
    // The tested unit's own version lines went to its console.
    EXPECT_NE(text_of(s.tested_console.received()).find(slv("ventora: 2.3.1\n") + slv("hbm: 1.7\n") + slv("fw: 1.04\n")),
              std::string::npos);
    EXPECT_EQ(without_dates(s.run()), golden_run_lines());

    // The link-mark test on the host's request 74: answered 75 with the verdict.
    bench::LinkMarkNode device(p.can_a, 1);
    s.host.clear();
    s.host.write(link_frame(74));
    const Bytes answer = link_frame(75, {1});
    ASSERT_TRUE(s.host.wait_for(answer, 10000)) << text_of(s.host.received());
    EXPECT_EQ(text_of(s.host.received()),
              slv("Sending can link test to CANa\n") + slv("Vorlak test pass.\n") + text_of(answer));
}

// ------------------------------------------------------------- faults ----

struct FaultCase {
    const char* name;
    Faults faults;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SelftestProductionFault : public testing::TestWithParam<FaultCase> {};

// Each fault gives its own verdict, and the run goes on to its end.
TEST_P(SelftestProductionFault, VerdictAndTheRunGoesOn) {
    const Faults& f = GetParam().faults;
    Production p(f);
    ASSERT_TRUE(p.ethernet.ok()) << "the network namespaces could not be made";
    RelaySession s(p);
    ASSERT_EQ(s.start(), "");

    std::atomic<bool> noisy{f.superb_noise};
    std::thread noise([&] {
        // Line noise without frame starts or tags, both ways, between the
        // bytes of the link.
        const Bytes junk = {0xFF, 0x00, 0x55, 0xAA, 'n', 'o', 'i', 's', 'e', 0x7E, 0x03, '\r', '\n'};
        while (noisy.load()) {
            p.superb->inject(true, junk);
            p.superb->inject(false, junk);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    const std::string lines = without_dates(s.run());
    noisy.store(false);
    noise.join();
    EXPECT_EQ(lines, golden_run_lines(f));
}

Faults fault(bool Faults::*which) {
    Faults f;
    f.*which = true;
    return f;
}

INSTANTIATE_TEST_SUITE_P(Faults, SelftestProductionFault,
                         testing::Values(FaultCase{"SuperBCut", fault(&Faults::superb_cut)},
                                         FaultCase{"StickMissing", fault(&Faults::stick2_missing)},
                                         FaultCase{"EthernetCut", fault(&Faults::ethernet_cut)},
                                         FaultCase{"TestedCanAbsent", fault(&Faults::tested_can_absent)},
                                         FaultCase{"SuperBNoise", fault(&Faults::superb_noise)}),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
