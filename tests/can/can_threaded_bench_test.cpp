// The threaded build of libcan against the emulated unit.
#include "can_bench_common.h"

#include <cstdlib>
#include <csignal>

namespace {

using namespace can_test;

TEST(CanThreaded, ChannelsZeroAndOneShareTheDeviceAndUseTheirOwnEndpoints) {
    Unit u(1);
    // Opening sends nothing in this build, so the device's received lists below hold the messages
    // alone, with no all-zero frame in front.
    const auto r = open_write_receive_close_both_channels(u);
    // Synchronous interrupt writes on endpoints 7 and 10, nothing else.
    EXPECT_EQ(u.dev->received(0x07), (std::vector<Bytes>{bench::can_frame(0x123, {1, 2, 3})}));
    EXPECT_EQ(u.dev->received(0x0A), (std::vector<Bytes>{bench::can_frame(0x456, {0xff})}));
    // These lines come from the library itself, as the carriage return shows; the driver ends its
    // own with a plain newline.
    EXPECT_NE(r.out.find("endpoint 7\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("endpoint 10\r\n"), std::string::npos) << r.out;
}

TEST(CanThreaded, OpenAndCloseWriteExactlyTheirTraces) {
    Unit u(1);
    const auto r = drive({"open 0", "close 0"});
    // Line numbers are masked so that moving code inside the library does not fail the test; the
    // wording and order of the traces still count.
    EXPECT_EQ(without_line_numbers(bench::without_libusb_log(r.err)),
              trace("Device 0 opened.\r\n") + trace("WAITING for thread 0 to terminate.") +
                  trace("Thread terminated successfully."));
    // The close time differs from run to run, so the measured line is copied into the expected
    // text. The rest must match exactly, including the endpoint line coming before the result of
    // the open.
    EXPECT_EQ(r.out, "endpoint 7\r\nopen 0 -> 1\nclose 0 -> 1\n" + lines_starting(r.out, "closetime")[0] +
                         "\ndone\n");
}

TEST(CanThreaded, CloseOnASilentBusReturnsWithinASecondWithoutErrorTexts) {
    Unit u(1);
    // The half second gives the reading side time to settle on a bus where nothing arrives. Close
    // waits for the channel's thread to end, so a read that never gave up would hold it past the
    // limit.
    const auto r = drive({"open 0", "open 1", "sleep 500", "close 0", "close 1"});
    for (int ch : {0, 1}) {
        const auto times = lines_starting(r.out, "closetime " + std::to_string(ch));
        ASSERT_EQ(times.size(), 1u) << r.out;
        EXPECT_LT(std::atol(times[0].substr(12).c_str()), 1000) << times[0];
    }
    // Reads that end without data are normal on a silent bus and must not be reported as errors.
    EXPECT_EQ(bench::without_libusb_log(r.err).find("ERROR"), std::string::npos) << r.err;
}

class CanThreadedUnsupported : public testing::TestWithParam<int> {};

TEST_P(CanThreadedUnsupported, ChannelIsRefusedWithItsThreeTraces) {
    // Both units are plugged in, so the refusal comes from the channel number and not from a
    // missing device.
    Unit u1(1);
    Unit u2(2);
    const int ch = GetParam();
    const auto r = drive({"open " + std::to_string(ch)});
    EXPECT_TRUE(has_line(r.out, "open " + std::to_string(ch) + " -> 0")) << r.out;
    // The "opened" trace belongs to the expected text even though open answers 0; only the
    // returned value tells whether the channel is usable.
    EXPECT_EQ(without_line_numbers(bench::without_libusb_log(r.err)),
              trace("No Device Selected.\r\n") + trace("CAN Device Id: " + std::to_string(ch) + ", is not supported") +
                  trace("Device " + std::to_string(ch) + " opened.\r\n"));
    EXPECT_TRUE(u2.dev->received(0x07).empty());
}

INSTANTIATE_TEST_SUITE_P(ChannelsTwoAndThree, CanThreadedUnsupported, testing::Values(2, 3));

TEST(CanThreaded, OnlyMessageFramesAreDelivered) {
    Unit u(1);
    only_message_frames_are_delivered(u);
}

// arrange prepares the device before the driver starts, and open says whether the script opens
// channel 0 before it writes.
struct RefusedWrite {
    const char* name;
    void (*arrange)(bench::UsbDevice&);
    bool open;
};

// gtest calls this to show the parameter; without it, it would dump the raw bytes of the struct,
// pointers included.
void PrintTo(const RefusedWrite& c, std::ostream* os) { *os << c.name; }

class CanThreadedRefusedWrite : public testing::TestWithParam<RefusedWrite> {};

// A result of 1 from libcanWrite does not mean that the frame went out in this build. The failure
// shows only as text on stdout, and the bus stays empty.
TEST_P(CanThreadedRefusedWrite, PrintsFailedAndStillAnswersOne) {
    Unit u(1);
    GetParam().arrange(*u.dev);
    std::vector<std::string> script;
    if (GetParam().open) script.push_back("open 0");
    script.insert(script.end(), {"write 0 0x10 1", "mark after"});
    const auto r = drive(script);
    EXPECT_NE(r.out.find("FAILED!!\r\nwrite 0 -> 1\nmark after\n"), std::string::npos) << r.out;
    EXPECT_TRUE(u.bus_a.frames_from(u.node_a).empty());
}

// The short write comes from a limit of 8 on an endpoint that is sent frames of 16 bytes. The last
// case leaves the device alone and skips the open. Lambdas without captures are needed here
// because arrange is a plain function pointer.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanThreadedRefusedWrite,
    testing::Values(RefusedWrite{"Stalled", [](bench::UsbDevice& d) { d.stall(0x07); }, true},
                    RefusedWrite{"ShortWrite", [](bench::UsbDevice& d) { d.set_out_limit(0x07, 8); }, true},
                    RefusedWrite{"NeverOpened", [](bench::UsbDevice&) {}, false}),
    [](const testing::TestParamInfo<RefusedWrite>& info) { return std::string(info.param.name); });

// The oversized item is queued ahead of the good frame, so the good one arrives only if the
// reading loop outlives the error. Unlike the event-driven build, this one reports the overflow on
// stderr.
TEST(CanThreaded, AFailedReadIsReportedAndReadingGoesOn) {
    Unit u(1);
    u.dev->queue_in(0x87, Bytes(20, 0x01));  // more than a frame: overflow
    const Bytes good = bench::can_frame(0x42, {7});
    u.bus_a.inject(good);
    const auto r = drive({"open 0", "waitrx 0 1", "close 0"});
    EXPECT_NE(r.err.find("ERROR: Overflow.\r\n"), std::string::npos) << r.err;
    EXPECT_EQ(lines_starting(r.out, "rx "), (std::vector<std::string>{rx_line(0, good)}));
}

TEST(CanThreaded, CloseOfAChannelNeverOpened) {
    Unit u(1);
    const auto r = drive({"close 1"});
    EXPECT_TRUE(has_line(r.out, "close 1 -> 1")) << r.out;
    // stderr is compared here without filtering out libusb's log, so closing an unopened channel
    // must not produce any of that either.
    EXPECT_EQ(without_line_numbers(r.err), trace("Device 1 is already closed."));
}

TEST(CanThreaded, SecondOpenOfAChannelIsRefused) {
    Unit u(1);
    // The last three commands belong together: after the close the channel still counts as open,
    // and so a new open in the same process is refused.
    const auto r = drive({"open 0", "open 0", "isopen 0", "isopen 1", "close 0", "isopen 0", "open 0"});
    const auto opens = lines_starting(r.out, "open 0 -> ");
    EXPECT_EQ(opens, (std::vector<std::string>{"open 0 -> 1", "open 0 -> 0", "open 0 -> 0"})) << r.out;
    // A stopped channel still holds its device.
    EXPECT_EQ(lines_starting(r.out, "isopen "), (std::vector<std::string>{"isopen 0 1", "isopen 1 0", "isopen 0 1"}));
    // The two traces must follow each other directly, which ties them both to the refused second
    // open.
    EXPECT_NE(without_line_numbers(r.err).find(trace("Device is already open.") + trace("Device 0 opened.\r\n")),
              std::string::npos)
        << r.err;
}

// No Unit is created, so there is no device to find. The write still answers 1 after its failure
// text, and the close finds nothing to stop.
TEST(CanThreaded, AbsentDeviceOpensNothing) {
    const auto r = drive({"open 0", "write 0 1 2", "close 0"});
    EXPECT_TRUE(has_line(r.out, "open 0 -> 0")) << r.out;
    EXPECT_EQ(r.out.find("endpoint"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FAILED!!\r\nwrite 0 -> 1\n"), std::string::npos) << r.out;
    EXPECT_EQ(without_line_numbers(bench::without_libusb_log(r.err)),
              trace("Device 0 opened.\r\n") + trace("Device 0 is already closed."));
}

// text is the condition as assert prints it, with the null constant already expanded, so rewording
// the condition in the library changes what is expected here.
struct Assertion {
    const char* name;
    const char* command;
    const char* text;
};

void PrintTo(const Assertion& c, std::ostream* os) { *os << c.name; }

class CanThreadedAssertion : public testing::TestWithParam<Assertion> {};

// drive demands only that the run does not time out and has no sanitizer report, so it can also be
// used for a program that is meant to abort.
TEST_P(CanThreadedAssertion, StopsTheProgramWithItsText) {
    Unit u(1);
    const auto r = drive({GetParam().command});
    EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("Assertion `") + GetParam().text + "' failed."), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, CanThreadedAssertion,
                         testing::Values(Assertion{"DeviceIsOpenWithNull", "isopen-null", "canDevice != ((void *)0)"},
                                         Assertion{"DeviceIdIsOpenWithChannelTwo", "isopen 2", "((void *)0) != canDevice"}),
                         [](const testing::TestParamInfo<Assertion>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
