// The self-test tool's CAN tests against an emulated unit's CAN channels,
// run one at a time by a driver program (selftest_can_driver) in the
// standalone role, so that everything they print comes out on standard
// output. The tool's own flows run them in selftest_bench_test.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bench.h"
#include "canbus.h"
#include "linkmark.h"
#include "selftest_run_common.h"

namespace {

using bench::Bytes;
using namespace selftest_run;

// Co-processor 1's application function with a bus on each of its channels
// (or without the function at all).
struct CanUnit {
    bench::CanBus bus_a;  // channel 0 ("CANa")
    bench::CanBus bus_b;  // channel 1 ("CANb")
    bench::UsbDevice* dev = nullptr;
    std::unique_ptr<bench::CanBridge> bridge;
    int node_a = -1;
    int node_b = -1;

    enum class Wiring { Buses, OneBus, Unattached, NoDevice };
    explicit CanUnit(Wiring w = Wiring::Buses) {
        if (w == Wiring::NoDevice) return;
        dev = &bench::add_usb_device(bench::application_device(1));
        bridge = std::make_unique<bench::CanBridge>(*dev);
        if (w == Wiring::Buses) {
            node_a = bridge->attach(0x07, bus_a);
            node_b = bridge->attach(0x0A, bus_b);
        } else if (w == Wiring::OneBus) {
            node_a = bridge->attach(0x07, bus_a);
            node_b = bridge->attach(0x0A, bus_a);
        }
    }
    ~CanUnit() { bridge.reset(); }
};

bench::RunSpec driver(const std::vector<std::string>& script, int deadline_ms = 30000) {
    bench::RunSpec spec;
    spec.argv = {bench::program_path("selftest_can_driver")};
    spec.argv.insert(spec.argv.end(), script.begin(), script.end());
    spec.deadline_ms = deadline_ms;
    return spec;
}

bench::RunResult drive(const std::vector<std::string>& script) {
    bench::RunResult r = bench::run(driver(script));
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    return r;
}

// A bus node that puts every frame it hears back on the bus unchanged, so
// that the sender hears its own frame too.
int add_reflector(bench::CanBus& bus) {
    auto self = std::make_shared<int>(-1);
    *self = bus.add_node("reflector", [&bus, self](const Bytes& frame, int) { bus.send(*self, frame); });
    return *self;
}

// ------------------------------------------------------- echo responder ----

TEST(SelftestCan, EchoResponderAnswersTestMessagesOnTheirChannelAndPrintsOthersTwice) {
    CanUnit u;
    bench::Process p(driver({"responder", "3000"}));
    ASSERT_TRUE(p.wait_for_out("responding\n", 10000)) << p.out() << p.err();

    // T2 on channel 1: answered there with every data byte plus one.
    u.bus_b.inject(test_frame(2));
    ASSERT_TRUE(u.bus_b.wait_for_count(2, 5000));
    // A message that is no test message: printed twice, not answered.
    u.bus_a.inject(bench::can_frame(0x123, {0xAB, 0xCD}));
    const std::string line_123 = "  e 0x00000123 2 0xab 0xcd \n";
    ASSERT_TRUE(p.wait_for_out(line_123 + line_123, 5000)) << p.out();
    // T3 on channel 0: answered on channel 0.
    u.bus_a.inject(test_frame(3));
    ASSERT_TRUE(u.bus_a.wait_for_count(3, 5000));
    ASSERT_TRUE(p.wait(10000));

    EXPECT_EQ(u.bus_b.frames_from(u.node_b), (std::vector<Bytes>{bench::can_frame(0x11111112, Bytes(8, 0x03))}));
    EXPECT_EQ(u.bus_a.frames_from(u.node_a), (std::vector<Bytes>{bench::can_frame(0x11111113, Bytes(8, 0x04))}));
    EXPECT_EQ(p.out(), "responding\n" + message_line(test_frame(2)) + line_123 + line_123 +
                           message_line(test_frame(3)));
}

// ------------------------------------------------------------ echo test ----

TEST(SelftestCan, EchoTestPassesOnTheEchoAndFailsWhenOnlyAnotherMessageWaits) {
    CanUnit u;
    // Channel 0: T1 is answered with another message only.
    const Bytes other_a = bench::can_frame(0x123, {1});
    bench::add_answer_node(u.bus_a, 0x11111111, other_a);
    // Channel 1: another message first, then the echo.
    const Bytes other_b = bench::can_frame(0x456, {7, 7});
    bench::add_answer_node(u.bus_b, 0x11111112, other_b);
    bench::add_answer_node(u.bus_b, 0x11111112, bench::can_echo_of(test_frame(2)));

    const auto r = drive({"echo"});
    EXPECT_EQ(r.out, "Send test data to CANa\n" + message_line(other_a) + "CANa test fail!!!!!!\n" +
                         "Send test data to CANb\n" + message_line(other_b) +
                         message_line(bench::can_frame(0x11111112, Bytes(8, 0x03))) + "CANb test pass.\n");
    EXPECT_EQ(u.bus_a.frames_from(u.node_a), (std::vector<Bytes>{test_frame(1)}));
    EXPECT_EQ(u.bus_b.frames_from(u.node_b), (std::vector<Bytes>{test_frame(2)}));
}

TEST(SelftestCan, EchoTestWithoutTheCanDeviceNamesBothChannels) {
    CanUnit u(CanUnit::Wiring::NoDevice);
    const auto r = drive({"echo"});
    EXPECT_EQ(r.out,
              "CANa Open device fail! Please resret Golden unit.\n"
              "CANb Open device fail! Please resret Golden unit.\n");
}

// -------------------------------------------------- cross-channel test ----

struct CrossCase {
    const char* name;
    CanUnit::Wiring wiring;
    bool reflector;  // on channel 0's bus
    bool expect_silence;
    const char* expected;  // with T1 for the printed T1 frame
};
void PrintTo(const CrossCase& c, std::ostream* os) { *os << c.name; }

class SelftestCanCross : public testing::TestWithParam<CrossCase> {};

TEST_P(SelftestCanCross, Verdicts) {
    const CrossCase& c = GetParam();
    CanUnit u(c.wiring);
    if (c.reflector) add_reflector(u.bus_a);
    // The tool opens its channels when it starts.
    const auto r = drive({"open", "cross", c.expect_silence ? "1" : "0"});
    const std::string opened = c.wiring == CanUnit::Wiring::NoDevice ? "0" : "1";
    std::string expected = "open 0 -> " + opened + "\nopen 1 -> " + opened + "\n" + c.expected;
    const std::string t1 = message_line(test_frame(1));
    for (size_t at; (at = expected.find("T1\n")) != std::string::npos;) expected.replace(at, 3, t1);
    EXPECT_EQ(r.out, expected);
    if (c.wiring != CanUnit::Wiring::NoDevice && c.wiring != CanUnit::Wiring::Unattached) {
        // Only channel 0 sends, and only T1.
        EXPECT_EQ(u.bus_a.frames_from(u.node_a), (std::vector<Bytes>{test_frame(1)}));
        bench::CanBus& bus_of_b = c.wiring == CanUnit::Wiring::OneBus ? u.bus_a : u.bus_b;
        EXPECT_TRUE(bus_of_b.frames_from(u.node_b).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wirings, SelftestCanCross,
    testing::Values(
        CrossCase{"Unattached", CanUnit::Wiring::Unattached, false, false, "\nCANa test fail!!!!!!\nCANb test fail!!!!!!\nCANc test fail!!!!!!\n"},
        CrossCase{"UnattachedSilence", CanUnit::Wiring::Unattached, false, true, "\nCANa test pass.\nCANb test pass.\nCANc test pass.\n"},
        // The two channels on one bus: channel 1 hears T1, which decides nothing.
        CrossCase{"Loopback", CanUnit::Wiring::OneBus, false, false, "\nT1\nCANa test fail!!!!!!\nCANb test fail!!!!!!\nCANc test fail!!!!!!\n"},
        CrossCase{"LoopbackSilence", CanUnit::Wiring::OneBus, false, true, "\nT1\nCANa test pass.\nCANb test pass.\nCANc test pass.\n"},
        // Channel 0 hears its own T1 back: CANa passes.
        CrossCase{"Reflected", CanUnit::Wiring::Buses, true, false, "\nT1\nCANa test pass.\nCANb test fail!!!!!!\nCANc test fail!!!!!!\n"},
        CrossCase{"ReflectedSilence", CanUnit::Wiring::Buses, true, true, "\nT1\nCANa test fail!!!!!!\nCANb test pass.\nCANc test pass.\n"},
        CrossCase{"NoDevice", CanUnit::Wiring::NoDevice, false, false,
                  "\nCANa Open device fail! Please resret Golden unit.\n\nCANb Open device fail! Please resret Golden unit.\n\n"
                  "CANa test fail!!!!!!\nCANb test fail!!!!!!\nCANc test fail!!!!!!\n"}),
    [](const testing::TestParamInfo<CrossCase>& info) { return std::string(info.param.name); });

// A frame that came while no test read the channel waits in its pipe and is
// printed by the test that reads the channel next.
TEST(SelftestCan, FrameWaitingInThePipeIsPrintedByTheNextTest) {
    CanUnit u;
    bench::Process p(
        driver({"open", "mark", "opened", "sleep", "1000", "drops", "1", "responder", "500", "mark", "done"}));
    ASSERT_TRUE(p.wait_for_out("mark opened\n", 10000)) << p.out() << p.err();
    const Bytes waiting = bench::can_frame(0x7FF, {0x42});
    u.bus_b.inject(waiting);
    ASSERT_TRUE(p.wait(10000));
    EXPECT_EQ(p.out(), "open 0 -> 1\nopen 1 -> 1\nmark opened\ndrops 1 0\nresponding\n" + message_line(waiting) +
                           message_line(waiting) + "mark done\n");
}

// -------------------------------------------------------- link-mark test ----

struct LinkMarkCase {
    const char* name;
    int answer_from;  // 0: the device never answers
    int requests;     // the tool sends this many
    const char* verdict;
    int data0;
};
void PrintTo(const LinkMarkCase& c, std::ostream* os) { *os << c.name; }

class SelftestCanLinkMark : public testing::TestWithParam<LinkMarkCase> {};

TEST_P(SelftestCanLinkMark, Verdict) {
    const LinkMarkCase& c = GetParam();
    CanUnit u;
    // The device answers a little after a request: the answer to the fourth
    // request comes in while the tool waits, and is taken in its fifth attempt.
    bench::LinkMarkNode device(u.bus_a, c.answer_from);
    const auto r = drive({"linkmark"});
    std::string expected = "Sending can link test to CANa\n";
    if (c.answer_from > 0) expected += message_line(bench::link_mark_answer());
    expected += c.verdict;
    expected += "linkmark -> 0 header 1 code 75 data0 " + std::to_string(c.data0) + "\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(device.requests(), c.requests);
    const Bytes request = bench::can_frame(0x0CEFFF1C, {0xF0, 0x1F, 0x7D, 0x80, 0xFC, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(u.bus_a.frames_from(u.node_a), std::vector<Bytes>(static_cast<size_t>(c.requests), request));
    EXPECT_TRUE(u.bus_b.frames_from(u.node_b).empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, SelftestCanLinkMark,
                         testing::Values(LinkMarkCase{"InTheFifthAttempt", 4, 5, "Vorlak test pass.\n", 1},
                                         LinkMarkCase{"Never", 0, 30, "Vorlak test fail.\n", 0}),
                         [](const testing::TestParamInfo<LinkMarkCase>& info) { return std::string(info.param.name); });

TEST(SelftestCan, LinkMarkTestWithoutTheCanDeviceAnswersMinusOne) {
    CanUnit u(CanUnit::Wiring::NoDevice);
    const auto r = drive({"linkmark"});
    EXPECT_EQ(r.out,
              "CANa Open device fail! Please resret Golden unit.\n"
              "linkmark -> -1 header 1 code 75 data0 0\n");
}

}  // namespace
