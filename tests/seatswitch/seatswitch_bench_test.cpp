// The seat-switch monitor against the emulated unit: its command line, the
// notification script per message, the state display, losing the device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "unit_inputs.h"

using namespace bench;
using namespace bench::unit_inputs;

namespace {

const std::string kScript = "/usr/bin/seat_switch_notification.sh";
const std::string kNotFound = "STATE: STATE_DEVICE_NOT_FOUND\n";
const std::string kFound = "STATE: STATE_DEVICE_FOUND\n";
const std::string kWaiting = "STATE: STATE_WAIT_FOR_MESSAGE\n";
const std::string kFailure = "STATE: STATE_OPERATIONAL_FAILURE\n";

RunSpec monitor(const std::vector<std::string>& args) {
    RunSpec s;
    s.argv = {program_path("slv_seatswitch")};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.stand_ins = {{kScript, "exit 0"}};
    s.deadline_ms = 60000;
    return s;
}

std::string script_call(int argument) { return kScript + " " + std::to_string(argument); }

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

bool waiting(const UsbDevice& dev) { return dev.in_flight(kSeatSwitchIn) > 0; }

// The message was taken and handled (the script, when run, has returned):
// the monitor waits again.
bool handled(const UsbDevice& dev) { return dev.queued(kSeatSwitchIn) == 0 && waiting(dev); }

// ----------------------------------------------------------- arguments ----

// The longest time left on the monitor's transfer timer over a while of
// sampling; 0 when every wait was without limit.
long longest_time_left(const Process& p, int sample_ms) {
    return longest_transfer_time_left_ms(p.host_pid_of("slv_seatswitch"), sample_ms);
}

struct ArgCase {
    std::string name;
    std::vector<std::string> args;
    bool display;
    long limit_ms;  // 0: waits without limit
};

void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class SeatSwitchCommandLine : public testing::TestWithParam<ArgCase> {};

// With the display on, every pass of the state machine shows its state: a
// wait that ends by its time limit shows the waiting state again.
TEST_P(SeatSwitchCommandLine, TimeLimitAndDisplay) {
    const ArgCase& c = GetParam();
    UsbDevice& dev = add_usb_device(processor2_device());
    Process p(monitor(c.args));
    const auto start = std::chrono::steady_clock::now();
    if (!c.display) {
        // No display: no 1-second pauses on the way to the first wait.
        ASSERT_TRUE(wait_until([&] { return waiting(dev); }, 5000));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 2500);
        const long longest = longest_time_left(p, 1200);
        EXPECT_LE(longest, c.limit_ms);
        EXPECT_GT(longest, c.limit_ms / 2);
        dev.queue_in(kSeatSwitchIn, Bytes{0x55, 0x30, 0x01});
        dev.queue_in(kSeatSwitchIn, seat_switch_message(0x00));
        EXPECT_TRUE(p.wait_for_call(script_call(1), 5000));
        p.stop();
        EXPECT_EQ(p.out(), "") << "the display is off";
        return;
    }
    ASSERT_TRUE(p.wait_for_out(kWaiting, 8000)) << p.out();
    EXPECT_EQ(p.out(), kNotFound + kFound + kWaiting);
    if (c.limit_ms > 0) {
        // 1 s of waiting, then the state again.
        EXPECT_TRUE(wait_until([&] { return count(p.out(), kWaiting) >= 2; }, 3500)) << p.out();
        const long longest = longest_time_left(p, 2200);
        EXPECT_LE(longest, c.limit_ms);
        EXPECT_GT(longest, c.limit_ms / 2);
    } else {
        EXPECT_EQ(longest_time_left(p, 3000), 0);
        EXPECT_EQ(count(p.out(), kWaiting), 1) << p.out();
    }
    dev.queue_in(kSeatSwitchIn, seat_switch_message(0x01));
    EXPECT_TRUE(p.wait_for_call(script_call(0), 5000));
    p.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, SeatSwitchCommandLine,
                         testing::Values(ArgCase{"None", {}, true, 1000},
                                         ArgCase{"Negative", {"-5"}, true, 1000},
                                         ArgCase{"Zero", {"0"}, true, 0},
                                         ArgCase{"Text", {"abc"}, true, 0},
                                         ArgCase{"DisplayOff", {"-5", "0"}, false, 1000},
                                         ArgCase{"DisplayOnGivenLimit", {"300", "7"}, true, 300}),
                         [](const testing::TestParamInfo<ArgCase>& info) { return info.param.name; });

// ------------------------------------------------------------ messages ----

// One monitor, display off, waits without limit; the messages are taken one
// transfer each, in order. The script runs once per seat-switch message,
// also when the state repeats; nothing else runs it.
TEST(SeatSwitchMonitor, RunsTheScriptPerMessage) {
    struct Step {
        Bytes message;
        int script_argument;  // -1: no run
    };
    const std::vector<Step> steps = {
        {seat_switch_message(0x00), 1},
        {seat_switch_message(0x01), 0},
        {seat_switch_message(0x02), 0},
        {seat_switch_message(0xFF), 0},
        {seat_switch_message(0x00), 1},
        {seat_switch_message(0x00), 1},
        // Short transfers: the buffer still holds 0x55 0x31 0x00 from before.
        {Bytes{0x55, 0x31}, -1},
        {Bytes{0x55}, -1},
        {Bytes{0x55, 0x30, 0x01}, -1},
        {Bytes{0x31, 0x55, 0x00}, -1},
        {seat_switch_message(0x80), 0},
    };
    UsbDevice& dev = add_usb_device(processor2_device());
    Process p(monitor({"0", "0"}));
    ASSERT_TRUE(wait_until([&] { return waiting(dev); }, 5000));
    std::vector<std::string> expected;
    for (const Step& s : steps) {
        dev.queue_in(kSeatSwitchIn, s.message);
        if (s.script_argument >= 0) expected.push_back(script_call(s.script_argument));
    }
    ASSERT_TRUE(wait_until([&] { return handled(dev); }, 10000));
    EXPECT_EQ(p.calls(), expected);
    p.stop();
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(without_libusb_log(p.err()), "");
}

// Display on: whole messages are shown, short ones are not, and every pass
// shows the waiting state again.
TEST(SeatSwitchMonitor, ShowsStatesAndMessages) {
    UsbDevice& dev = add_usb_device(processor2_device());
    Process p(monitor({"0"}));
    ASSERT_TRUE(p.wait_for_out(kWaiting, 8000)) << p.out();
    ASSERT_TRUE(wait_until([&] { return waiting(dev); }, 3000));
    dev.queue_in(kSeatSwitchIn, Bytes{0x55, 0x30, 0x01});
    dev.queue_in(kSeatSwitchIn, Bytes{0x55, 0x31});
    dev.queue_in(kSeatSwitchIn, seat_switch_message(0x00));
    ASSERT_TRUE(p.wait_for_call(script_call(1), 8000));
    ASSERT_TRUE(wait_until([&] { return count(p.out(), kWaiting) == 4; }, 3000)) << p.out();
    EXPECT_EQ(p.out(), kNotFound + kFound + kWaiting + "MESSAGE: 0x55 0x30 0x01\n" + kWaiting + kWaiting +
                           "MESSAGE: 0x55 0x31 0x00\n" + kWaiting);
    EXPECT_EQ(p.calls(), std::vector<std::string>{script_call(1)});
    p.stop();
}

// The target of one of a process's descriptors, "" when it is closed.
std::string fd_target(int host_pid, int fd) {
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(host_pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Started with every standard descriptor closed: they are "/dev/null" (not
// descriptors of libusb or of the device), and the monitor does its work.
TEST(SeatSwitchMonitor, ClosedStandardDescriptorsBecomeNull) {
    UsbDevice& dev = add_usb_device(processor2_device());
    RunSpec s = monitor({"0"});  // display on: the state lines go to "/dev/null"
    s.closed_fds = {0, 1, 2};
    Process p(s);
    ASSERT_TRUE(wait_until([&] { return waiting(dev); }, 8000));
    const int pid = p.host_pid_of("slv_seatswitch");
    ASSERT_GT(pid, 0);
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ("/dev/null", fd_target(pid, fd)) << "descriptor " << fd;
    dev.queue_in(kSeatSwitchIn, seat_switch_message(0x00));
    EXPECT_TRUE(p.wait_for_call(script_call(1), 8000));
    p.stop();
}

// ------------------------------------------------------------- device ----

// Unplugged while waiting: the failure state, then the search every 2
// seconds (plus 1 s of display), then found and waiting again.
TEST(SeatSwitchMonitor, UnplugAndReturn) {
    UsbDevice& dev = add_usb_device(processor2_device());
    Process p(monitor({"0"}));
    ASSERT_TRUE(p.wait_for_out(kWaiting, 8000)) << p.out();
    ASSERT_TRUE(wait_until([&] { return waiting(dev); }, 3000));
    const size_t before = p.out().size();
    dev.unplug();

    // Times at which the second and third search are shown.
    std::vector<std::chrono::steady_clock::time_point> searches;
    ASSERT_TRUE(wait_until(
        [&] {
            const int n = count(p.out().substr(before), kNotFound);
            if (n > static_cast<int>(searches.size())) searches.push_back(std::chrono::steady_clock::now());
            return n >= 2;
        },
        12000))
        << p.out();
    dev.plug();
    ASSERT_TRUE(wait_until([&] { return waiting(dev); }, 12000)) << p.out();
    ASSERT_TRUE(wait_until([&] { return count(p.out().substr(before), kWaiting) == 1; }, 3000)) << p.out();

    const std::string after = p.out().substr(before);
    const int searched = count(after, kNotFound);
    std::string expected = kFailure;
    for (int i = 0; i < searched; ++i) expected += kNotFound;
    expected += kFound + kWaiting;
    EXPECT_EQ(after, expected);
    ASSERT_EQ(searches.size(), 2u);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(searches[1] - searches[0]).count();
    EXPECT_GE(gap, 2700);
    EXPECT_LE(gap, 4500);

    EXPECT_TRUE(p.calls().empty());
    dev.queue_in(kSeatSwitchIn, seat_switch_message(0x02));
    EXPECT_TRUE(p.wait_for_call(script_call(0), 5000));
    p.stop();
}

// A stalled endpoint: the device is given up, found again and the stall
// cleared before the next wait.
TEST(SeatSwitchMonitor, StallIsClearedAfterLookingAgain) {
    UsbDevice& dev = add_usb_device(processor2_device());
    Process p(monitor({"0"}));
    ASSERT_TRUE(p.wait_for_out(kWaiting, 8000)) << p.out();
    ASSERT_TRUE(wait_until([&] { return waiting(dev); }, 3000));
    const size_t before = p.out().size();
    dev.stall(kSeatSwitchIn);
    const std::string expected = kFailure + kNotFound + kFound + kWaiting;
    ASSERT_TRUE(wait_until([&] { return p.out().size() >= before + expected.size(); }, 10000)) << p.out();
    EXPECT_EQ(p.out().substr(before), expected);
    EXPECT_FALSE(dev.stalled(kSeatSwitchIn));
    ASSERT_TRUE(wait_until([&] { return waiting(dev); }, 3000));
    dev.queue_in(kSeatSwitchIn, seat_switch_message(0x00));
    EXPECT_TRUE(p.wait_for_call(script_call(1), 5000));
    p.stop();
}

// An endpoint that does not report a maximum packet size of 3: the device
// is given up and looked for again, over and over, and never read.
TEST(SeatSwitchMonitor, WrongPacketSizeIsGivenUp) {
    UsbDevice& dev = add_usb_device(processor2_device(8, 3));
    Process p(monitor({"0"}));
    dev.queue_in(kSeatSwitchIn, seat_switch_message(0x00));
    ASSERT_TRUE(wait_until([&] { return count(p.out(), kFailure) >= 2; }, 12000)) << p.out();
    const std::string cycles = kNotFound + kFailure + kNotFound + kFailure;
    EXPECT_EQ(p.out().substr(0, cycles.size()), cycles);
    EXPECT_EQ(p.out().find(kFound), std::string::npos);
    EXPECT_EQ(dev.queued(kSeatSwitchIn), 1);
    EXPECT_TRUE(p.calls().empty());
    p.stop();
}

// A kernel driver on interface 1 is not detached: the claim fails and the
// device counts as not found.
TEST(SeatSwitchMonitor, BoundInterfaceIsNotTaken) {
    UsbDevice& dev = add_usb_device(processor2_device());
    dev.set_kernel_driver(1, "usbhid");
    Process p(monitor({"0"}));
    ASSERT_TRUE(wait_until([&] { return count(p.out(), kNotFound) >= 2; }, 8000)) << p.out();
    EXPECT_EQ(p.out(), kNotFound + kNotFound);
    EXPECT_EQ(bench::without_libusb_log(p.err()), "");
    p.stop();
}

}  // namespace
