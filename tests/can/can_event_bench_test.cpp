// The event-driven build of libcan against the emulated unit. Built twice:
// plain, and (SOLVANE_TSAN) with the driver and library under ThreadSanitizer.
#include "can_bench_common.h"

#include <fstream>
#include <thread>

// The instrumented variant gets a suite name of its own.
#ifdef CAN_TSAN_SUPPRESSIONS
#define CAN_EVENT CanEventTsan
#else
// TEST passes its arguments on to a further macro, so this name is expanded before gtest builds
// the suite name from it.
#define CAN_EVENT CanEvent
#endif

namespace {

using namespace can_test;

// Its type byte is 0, so the bridge lists it under control_frames and it never shows up in
// frames_from, while the device's received list has it ahead of the first message.
const Bytes kOpeningFrame(16, 0);

TEST(CAN_EVENT, ChannelsZeroAndOneShareTheDeviceAndUseTheirOwnEndpoints) {
    Unit u(1);
    const auto r = open_write_receive_close_both_channels(u);
    // Each open sends one all-zero frame, which is no CAN message.
    EXPECT_EQ(u.bridge->control_frames(0x07), (std::vector<Bytes>{kOpeningFrame}));
    EXPECT_EQ(u.bridge->control_frames(0x0A), (std::vector<Bytes>{kOpeningFrame}));
    EXPECT_EQ(u.dev->received(0x07), (std::vector<Bytes>{kOpeningFrame, bench::can_frame(0x123, {1, 2, 3})}));
    EXPECT_EQ(u.dev->received(0x0A), (std::vector<Bytes>{kOpeningFrame, bench::can_frame(0x456, {0xff})}));
    // No diagnostics of its own.
    EXPECT_EQ(r.out.find("endpoint 7"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("endpoint 10"), std::string::npos) << r.out;
    // Once the lines of libusb itself are taken out, stderr must be empty: this build writes no
    // traces on open or close, unlike the threaded one.
    EXPECT_EQ(bench::without_libusb_log(r.err), "");
}

TEST(CAN_EVENT, OnlyMessageFramesAreDelivered) {
    Unit u(1);
    only_message_frames_are_delivered(u);
}

// Channels 2 and 3 live on the unit with bcdDevice 2. They must share a handle with each other but
// not with channel 0.
TEST(CAN_EVENT, BothUsbDevicesAreServedByTheOneEventThread) {
    Unit u1(1);
    Unit u2(2);
    for (bench::CanBus* bus : {&u1.bus_a, &u1.bus_b, &u2.bus_a, &u2.bus_b}) bench::add_echo_node(*bus);
    // Every channel gets its own identifier and data byte, so a frame delivered to the wrong
    // callback would show in the comparisons below.
    const auto r = drive({"open 0", "open 2", "open 3", "samehandle 2 3", "samehandle 0 2", "write 0 0x10 1",
                          "write 2 0x20 2", "write 3 0x30 3", "waitrx 0 1", "waitrx 2 1", "waitrx 3 1"});
    EXPECT_TRUE(has_line(r.out, "open 2 -> 1")) << r.out;
    EXPECT_TRUE(has_line(r.out, "samehandle 2 3 yes")) << r.out;
    EXPECT_TRUE(has_line(r.out, "samehandle 0 2 no")) << r.out;
    EXPECT_EQ(u2.bus_a.frames_from(u2.node_a), (std::vector<Bytes>{bench::can_frame(0x20, {2})}));
    EXPECT_EQ(u2.bus_b.frames_from(u2.node_b), (std::vector<Bytes>{bench::can_frame(0x30, {3})}));
    EXPECT_EQ(lines_starting(r.out, "rx 0 "), (std::vector<std::string>{rx_line(0, bench::can_frame(0x10, {2}))}));
    EXPECT_EQ(lines_starting(r.out, "rx 2 "), (std::vector<std::string>{rx_line(2, bench::can_frame(0x20, {3}))}));
    EXPECT_EQ(lines_starting(r.out, "rx 3 "), (std::vector<std::string>{rx_line(3, bench::can_frame(0x30, {4}))}));
}

TEST(CAN_EVENT, TheFiftyFirstWriteInFlightIsRefusedUntilOneCompletes) {
    Unit u(1);
    // The burst must not start before the endpoint is held, or writes would complete and make room
    // for the 51st. The script therefore waits for the file "held", which the test creates in the
    // scratch directory only after calling hold.
    bench::Process p(driver_spec({"open 0", "waitfile held", "burst 0 50", "write 0 0x77 1", "pending 0",
                                  "mark full", "waitpending 0 0", "write 0 0x78 2", "waitpending 0 0", "close 0"}));
    ASSERT_TRUE(p.wait_for_out("open 0 -> 1", 10000)) << p.out() << p.err();
    u.dev->hold(0x07, true);
    std::ofstream(p.scratch_dir() + "/held").put('\n');
    ASSERT_TRUE(p.wait_for_out("mark full", 10000)) << p.out() << p.err();
    // All fifty transfers sit at the device and none has reached the bus, so the limit is met by
    // writes truly in flight.
    EXPECT_EQ(u.dev->in_flight(0x07), 50);
    EXPECT_TRUE(u.bus_a.frames_from(u.node_a).empty());
    u.dev->hold(0x07, false);
    ASSERT_TRUE(p.wait(10000)) << p.out();
    const std::string out = p.out();
    // Matching one joined string also checks the order: fifty accepted, the next refused with the
    // count still at 50, then, once the hold is lifted and the count is back to 0, a write
    // accepted again.
    EXPECT_NE(out.find("burst 0 50 -> accepted 50\nwrite 0 -> 0\npending 0 50\nmark full\npending 0 0\n"
                       "write 0 -> 1\npending 0 0\n"),
              std::string::npos)
        << out;
    const auto sent = u.bus_a.frames_from(u.node_a);
    // Fifty from the burst plus 0x78. A refused write that had been kept for later would make it
    // 52 in all.
    ASSERT_EQ(sent.size(), 51u);
    EXPECT_EQ(sent.back(), bench::can_frame(0x78, {2}));  // the refused 0x77 never went
    expect_no_sanitizer_report(p.err());
}

TEST(CAN_EVENT, OpenOfAnOpenChannelOrOfAnUnknownChannelIsRefused) {
    Unit u(1);
    // For channels outside 0 to 3 the driver falls back to callback slot 0 and still passes the
    // number on, so it is the library that refuses 4 and -1.
    const auto r = drive({"open 0", "open 0", "open 4", "open -1", "config 4", "pending 4", "write 4 1 1"});
    EXPECT_EQ(lines_starting(r.out, "open "),
              (std::vector<std::string>{"open 0 -> 1", "open 0 -> 0", "open 4 -> 0", "open -1 -> 0"}));
    EXPECT_TRUE(has_line(r.out, "config 4 null")) << r.out;
    EXPECT_TRUE(has_line(r.out, "write 4 -> 0")) << r.out;
    // The open channel was left alone: one opening frame only.
    EXPECT_EQ(u.dev->received(0x07), (std::vector<Bytes>{kOpeningFrame}));
    EXPECT_EQ(bench::without_libusb_log(r.err), "");
}

// Both items are waiting before the driver opens the channel, the oversized one first. The good
// frame can arrive only if another receive transfer follows the failed one, and the failure must
// leave nothing on stderr.
TEST(CAN_EVENT, AReceiveTransferEndingInErrorIsSubmittedAgain) {
    Unit u(1);
    u.dev->queue_in(0x87, Bytes(20, 0x01));  // more than a frame: overflow
    const Bytes good = bench::can_frame(0x42, {7});
    u.bus_a.inject(good);
    const auto r = drive({"open 0", "waitrx 0 1"});
    EXPECT_EQ(lines_starting(r.out, "rx "), (std::vector<std::string>{rx_line(0, good)})) << r.out << r.err;
    EXPECT_EQ(bench::without_libusb_log(r.err), "");
}

TEST(CAN_EVENT, ReceptionGoesOnWhileWritesFlow) {
    Unit u(1);
    bench::add_echo_node(u.bus_a);
    // Each burst of 40 stays under the limit of 50 writes in flight, and waiting for 0 pending
    // between them keeps the second from being refused. The receive count is never reset, so the
    // second wait asks for 80; quiet stops the printing but not the counting.
    const auto r = drive({"open 0", "quiet", "burst 0 40", "waitpending 0 0", "waitrx 0 40", "burst 0 40",
                          "waitpending 0 0", "waitrx 0 80"});
    EXPECT_TRUE(has_line(r.out, "rxcount 0 80")) << r.out;
    EXPECT_EQ(u.bus_a.frames_from(u.node_a).size(), 80u);
}

TEST(CAN_EVENT, AfterCloseEveryWriteIsRefused) {
    Unit u1(1);
    Unit u2(2);
    // The first write is drained before the close so that its frame is sure to be on the bus.
    // Closing channel 0 alone must then stop channels 1 and 2 as well, even though channel 2 is on
    // another device.
    const auto r = drive({"open 0", "open 1", "open 2", "write 0 1 1", "waitpending 0 0", "close 0", "write 0 2 2",
                          "write 1 3 3", "write 2 4 4", "open 3"});
    EXPECT_EQ(lines_starting(r.out, "write "),
              (std::vector<std::string>{"write 0 -> 1", "write 0 -> 0", "write 1 -> 0", "write 2 -> 0"}))
        << r.out;
    // The library is stopped for good: a later open is refused too.
    EXPECT_TRUE(has_line(r.out, "open 3 -> 0")) << r.out;
    const auto times = lines_starting(r.out, "closetime 0");
    ASSERT_EQ(times.size(), 1u);
    // "closetime 0 " is 12 characters long, so the number of milliseconds starts at index 12.
    EXPECT_LT(std::atol(times[0].substr(12).c_str()), 1500) << times[0];
    // Only the write made before the close left a frame; the three refused ones reached no bus.
    EXPECT_EQ(u1.bus_a.frames_from(u1.node_a), (std::vector<Bytes>{bench::can_frame(1, {1})}));
    EXPECT_TRUE(u1.bus_b.frames_from(u1.node_b).empty());
    EXPECT_TRUE(u2.bus_a.frames_from(u2.node_a).empty());
}

TEST(CAN_EVENT, ADeviceUnpluggedWhileFramesFlowEndsReceptionWithoutACrash) {
    Unit u(1);
    bench::add_echo_node(u.bus_a);
    bench::Process p(driver_spec({"open 0", "quiet", "mark streaming", "stream 0 1500", "sleep 200", "pending 0",
                                  "write 0 0x99 9", "mark alive"}));
    ASSERT_TRUE(p.wait_for_out("mark streaming", 10000)) << p.out() << p.err();
    // The count takes in both writes and echoes, so passing 20 shows traffic in both directions.
    // The stream runs for 1500 ms, which leaves time to unplug in the middle of it.
    ASSERT_TRUE(bench::wait_until([&] { return u.bus_a.count() > 20; }, 5000));
    u.dev->unplug();
    const size_t at_unplug = u.bus_a.count();
    ASSERT_TRUE(p.wait(15000)) << p.out();
    const auto res = p.result();
    // The script has to run to its end and exit with 0, so writes to the missing device must be
    // refused by return value and not bring the process down.
    EXPECT_TRUE(res.exited && res.status == 0) << res.out << res.err;
    EXPECT_TRUE(has_line(res.out, "write 0 -> 0")) << res.out;
    EXPECT_TRUE(has_line(res.out, "mark alive")) << res.out;
    // The margin of two leaves room for a write already under way at the unplug and for its echo.
    EXPECT_LE(u.bus_a.count(), at_unplug + 2);
    expect_no_sanitizer_report(res.err);
}

// A stalled IN endpoint: the receive transfer is submitted again, but no more
// often than every few milliseconds, so the wait costs almost no CPU; the
// other channel is served meanwhile, the library leaves the halt alone, and
// once the program clears the halt the frame waiting on the endpoint arrives.
TEST(CAN_EVENT, AStalledReceiveEndpointIsRetriedWithoutSpinningAndResumesAfterClearHalt) {
    Unit u(1);
    bench::add_echo_node(u.bus_b);
    // Two files keep the test and the driver in step: "stalled" lets the driver use channel 1 only
    // after the endpoint is halted, and "cleared" lets it lift the halt only after the CPU time
    // has been measured.
    bench::Process p(driver_spec({"open 0", "open 1", "mark opened", "waitfile stalled 20000", "write 1 0x31 5",
                                  "waitrx 1 1 5000", "waitfile cleared 30000", "clearhalt 0", "waitrx 0 1 5000"},
                                 60000));
    ASSERT_TRUE(p.wait_for_out("mark opened", 10000)) << p.out() << p.err();
    // A receive transfer must be waiting on the endpoint first, so that the stall hits a live
    // transfer.
    ASSERT_TRUE(bench::wait_until([&] { return u.dev->in_flight(0x87) == 1; }, 5000));
    u.dev->stall(0x87);
    const Bytes waiting = bench::can_frame(0x55, {1, 2});
    // Injected after the stall: before it, the waiting transfer would take the frame at once and
    // nothing would be left to arrive later.
    u.bus_a.inject(waiting);
    std::ofstream(p.scratch_dir() + "/stalled").put('\n');

    // The partner channel goes on while channel 0 is stalled.
    ASSERT_TRUE(p.wait_for_out("rxcount 1 1", 10000)) << p.out() << p.err();
    EXPECT_TRUE(has_line(p.out(), rx_line(1, bench::can_frame(0x31, {6})))) << p.out();

    // The program's process name as the kernel keeps it (15 characters).
    const std::string name = std::string(CAN_DRIVER).substr(0, 15);
    int pid = -1;
    // The condition stores the process id as it tests it, so the loop ends with a usable pid.
    ASSERT_TRUE(bench::wait_until([&] { return (pid = p.host_pid_of(name)) > 0; }, 5000));
    const long before = bench::process_cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long after = bench::process_cpu_ticks(pid);
    // A negative reading is no tick count, and the difference below would mean nothing with one.
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    // A loose bound: a resubmission loop keeps a core busy (hundreds of
    // ticks in 3 s); paced retries cost a few.
    EXPECT_LE(after - before, 45) << "clock ticks of CPU in 3 s of a stalled endpoint";
    EXPECT_TRUE(u.dev->stalled(0x87)) << "the library cleared the halt itself";
    EXPECT_TRUE(lines_starting(p.out(), "rx 0 ").empty()) << p.out();
    // The retries must not use up the waiting frame: it is still queued here and is delivered
    // after the halt is cleared.
    EXPECT_EQ(u.dev->queued(0x87), 1);

    std::ofstream(p.scratch_dir() + "/cleared").put('\n');
    ASSERT_TRUE(p.wait(15000)) << p.out() << p.err();
    const auto r = p.result();
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    // The first 0 is the channel, the second the result of libusb_clear_halt, where 0 means
    // success.
    EXPECT_TRUE(has_line(r.out, "clearhalt 0 0")) << r.out;
    EXPECT_EQ(lines_starting(r.out, "rx 0 "), (std::vector<std::string>{rx_line(0, waiting)})) << r.out;
    EXPECT_FALSE(u.dev->stalled(0x87));
    expect_no_sanitizer_report(r.err);
}

}  // namespace
