// The standalone bench_check's CAN tests from its command line on one
// emulated unit: the rate test (-h, -c) and the receive-count test (-r).
// Their status texts travel as "$SLV:" lines on FTDIB (the role is not set
// on this path); the received messages and lost packages go to standard
// output.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "canbus.h"
#include "selftest_run_common.h"
#include "solvane.h"

namespace {

using bench::Bytes;
using namespace selftest_run;

const char kWait[] = "Please wait for system initializing\n";

Bytes numbered(uint32_t seq, uint8_t count) {
    return bench::can_frame(0x11111111, {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8),
                                         static_cast<uint8_t>(seq >> 16), static_cast<uint8_t>(seq >> 24), count, 0,
                                         0, 0});
}

std::vector<Bytes> sent_by_unit(const bench::CanBus& bus) {
    std::vector<Bytes> out;
    for (const bench::CanRecord& r : bus.frames()) {
        if (r.node != bus.test_node()) out.push_back(r.frame);
    }
    return out;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct RateCase {
    const char* name;
    std::vector<std::string> args;
    bool can_device;
    std::string out;    // after the start-up line
    std::string ftdib;  // everything that came on FTDIB
    int frames;         // numbered messages on channel 0's bus
    int status;         // -1: not looked at
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class SelftestRate : public testing::TestWithParam<RateCase> {};

TEST_P(SelftestRate, Run) {
    const RateCase& c = GetParam();
    bench::UnitOptions options;
    options.can_device = c.can_device;
    bench::CanBus bus_a, bus_b;  // outlive the unit's attachments
    bench::SolvaneUnit unit(options);
    if (c.can_device) {
        unit.attach_can(0, bus_a);
        unit.attach_can(1, bus_b);
    }
    bench::HostEnd ftdib = bench::host_end(unit.ftdib());
    std::vector<std::string> argv = {"bench_check"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const bench::RunResult r = unit.run(argv, 30000);
    ASSERT_TRUE(r.exited) << r.out << r.err;
    EXPECT_EQ(r.out, kWait + c.out);
    if (!c.ftdib.empty()) {
        EXPECT_TRUE(ftdib.wait_for(c.ftdib, 5000));
    }
    EXPECT_EQ(text(ftdib.received()), c.ftdib);
    if (c.status >= 0) {
        EXPECT_EQ(r.status, c.status);
    }

    const std::vector<Bytes> frames = sent_by_unit(bus_a);
    ASSERT_EQ(frames.size(), static_cast<size_t>(c.frames));
    for (int i = 0; i < c.frames; ++i) {
        ASSERT_EQ(frames[static_cast<size_t>(i)], numbered(static_cast<uint32_t>(i), static_cast<uint8_t>(c.frames)))
            << "message " << i;
    }
    EXPECT_TRUE(sent_by_unit(bus_b).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SelftestRate,
    testing::Values(
        RateCase{"CountZero", {"-h100", "-c0"}, true, "CAN send 0 packages in 100HZ\n",
                 "$SLV:Send test data to CANa\n\r\n", 0, 0},
        // 300 messages carry the count byte 44 (300 modulo 256).
        RateCase{"Count300", {"--h=1000", "-C300"}, true, "CAN send 300 packages in 1000HZ\n",
                 "$SLV:Send test data to CANa\n\r\n", 300, 0},
        // A rate of 0 would divide by zero: refused where it was typed.
        RateCase{"RateZeroRefused", {"-h0", "-c5"}, true,
                 "CAN send 5 packages in 0HZ\nCAN send rate 0 refused: the rate must be at least 1 HZ.\n", "", 0, 22},
        RateCase{"RateNotANumberRefused", {"-hx", "-c5"}, true,
                 "CAN send 5 packages in -2HZ\nCAN send rate -2 refused: the rate must be at least 1 HZ.\n", "", 0,
                 22},
        RateCase{"NoCanDevice", {"-h100", "-c5"}, false, "CAN send 5 packages in 100HZ\n",
                 "$SLV:CANa Open device fail, Linux Driver is not correct.\n\r\n", 0, -1}),
    [](const testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

// Fed the numbers 0, 1, 2, 4, 5 of forty packages, the receive-count test
// reports package 3 once. Until the first message comes it waits on its
// pipe without using the processor. After the first message it takes one
// message every 10 ms for as many turns as the package count: forty turns
// leave an emulated processor time to bring message 5 in.
TEST(SelftestReceiveCount, ReportsTheLostPackageOnce) {
    bench::CanBus bus_a, bus_b;
    bench::SolvaneUnit unit;
    unit.attach_can(0, bus_a);
    unit.attach_can(1, bus_b);
    auto p = unit.start({"bench_check", "-r"}, 30000);
    ASSERT_TRUE(p->wait_for_out("Start CAN receiving test\n", 10000)) << p->out() << p->err();

    const int pid = p->host_pid_of("bench_check");
    ASSERT_GT(pid, 0);
    const long before = bench::process_cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after = bench::process_cpu_ticks(pid);
    EXPECT_LT(after - before, 20) << "the wait for the first message keeps a processor busy";

    std::string expected = std::string(kWait) + "Start CAN receiving test\n";
    for (uint32_t seq : {0u, 1u, 2u, 4u, 5u}) {
        const Bytes frame = numbered(seq, 40);
        bus_a.inject(frame);
        expected += message_line(frame);
        if (seq == 4) expected += "lost package 3";
    }
    ASSERT_TRUE(p->wait(10000)) << p->out();
    const bench::RunResult r = p->result();
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    EXPECT_EQ(r.out, expected);
}

}  // namespace
