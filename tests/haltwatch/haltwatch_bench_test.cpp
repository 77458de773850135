// The halt daemon against the emulated unit: detaching, power messages,
// the power key on the first keyboard, losing and finding the device.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

const std::string kHaltCall = "/usr/sbin/halt";

int halt_calls(const Process& p) {
    int n = 0;
    for (const std::string& c : p.calls())
        if (c == kHaltCall) ++n;
    return n;
}

// The daemon under the exit reporter, which prints the exit status of the
// starting process and of the detached daemon.
RunSpec daemon_spec(const std::vector<std::string>& args, const std::string& halt_script = "exit 0") {
    RunSpec s;
    s.argv = {HALTWATCH_EXIT_REPORTER, program_path("slv_haltwatch")};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.stand_ins = {{kHaltCall, halt_script}};
    s.deadline_ms = 60000;
    return s;
}

// The record the daemon writes for a key, in this platform's layout.
Bytes key_record(uint16_t code, int32_t value) {
    Bytes b(sizeof(input_event), 0);
    const size_t type_at = offsetof(input_event, type);
    b[type_at] = EV_KEY;
    b[offsetof(input_event, code)] = static_cast<uint8_t>(code & 0xFF);
    b[offsetof(input_event, code) + 1] = static_cast<uint8_t>(code >> 8);
    b[offsetof(input_event, value)] = static_cast<uint8_t>(value);
    return b;
}

Bytes power_key_press_and_release() {
    Bytes b = key_record(KEY_POWER, 1);
    Bytes r = key_record(KEY_POWER, 0);
    b.insert(b.end(), r.begin(), r.end());
    return b;
}

bool queried_keys(const InputNode& node) {
    for (unsigned long r : node.requests())
        if (r == static_cast<unsigned long>(EVIOCGBIT(EV_KEY, 96))) return true;
    return false;
}

bool waiting(const UsbDevice& dev) { return dev.in_flight(kPowerIn) > 0; }

// The daemon's first wait for messages comes after its start and device
// look-up: seconds under an emulated processor on a loaded machine. Every
// test waits for it here, with the one allowance for that start.
constexpr int kStartAllowanceMs = 15000;
bool waits_after_start(const UsbDevice& dev) { return wait_until([&] { return waiting(dev); }, kStartAllowanceMs); }

// Sends a message that must not halt: the daemon takes it and waits again.
void expect_ignored(Process& p, UsbDevice& dev, const Bytes& message) {
    ASSERT_TRUE(waits_after_start(dev));
    dev.queue_in(kPowerIn, message);
    EXPECT_TRUE(wait_until([&] { return dev.queued(kPowerIn) == 0 && waiting(dev); }, 5000))
        << "message " << message.size() << " bytes not taken, or no new wait after it";
    EXPECT_EQ(halt_calls(p), 0);
}

std::string read_text(const std::string& path) { return bench::read_text_file(path); }

std::string comm_of(int pid) { return bench::process_name(pid); }

// Host pid of the process named comm in the program's namespace, or -1.
int find_in_namespace(const Process& p, const std::string& comm) { return p.host_pid_of(comm); }

// ------------------------------------------------------------- tests ----

// The parent exits 0 at once; the daemon lives on alone, detached, after the
// shell that started it has gone.
TEST(HaltDaemon, DetachesFromTheStartingShell) {
    UsbDevice& dev = add_usb_device(processor2_device());
    char marker[] = "/tmp/haltwatch-marker-XXXXXX";
    const int mfd = mkstemp(marker);
    ASSERT_GE(mfd, 0);
    close(mfd);

    RunSpec s;
    s.argv = {"/bin/sh", "-c", "umask 077; exec 9<\"$1\"; \"$0\" 0", program_path("slv_haltwatch"), marker};
    s.deadline_ms = 60000;
    Process p(s);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.wait(5000));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RunResult r = p.result();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(took.count(), 3000);

    int daemon = -1;
    ASSERT_TRUE(wait_until([&] { return (daemon = find_in_namespace(p, "slv_haltwatch")) > 0; }, 3000));
    ASSERT_TRUE(waits_after_start(dev)) << "the daemon does not wait for messages";

    // Alone in the namespace beside its first process: the shell has gone.
    for (int pid : p.host_pids()) {
        const std::string c = comm_of(pid);
        EXPECT_TRUE(c == "slv_haltwatch" || c == "bench_ns_init") << c;
    }
    std::istringstream stat(read_text("/proc/" + std::to_string(daemon) + "/stat"));
    std::string pid_field, comm, state;
    int ppid = 0, pgrp = 0, session = 0;
    stat >> pid_field >> comm >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, daemon) << "not the leader of a session of its own";
    EXPECT_EQ(pgrp, daemon);
    EXPECT_EQ(comm_of(ppid), "bench_ns_init");

    EXPECT_NE(read_text("/proc/" + std::to_string(daemon) + "/status").find("Umask:\t0000\n"), std::string::npos);
    char cwd[256] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(daemon) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
    EXPECT_STREQ(cwd, "/");

    // The descriptor the shell handed down is closed.
    const std::string fd_dir = "/proc/" + std::to_string(daemon) + "/fd";
    DIR* d = opendir(fd_dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        char target[512] = {};
        if (readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0) {
            EXPECT_STRNE(target, marker) << "descriptor " << e->d_name << " is still open";
        }
    }
    closedir(d);
    unlink(marker);

    // And it still does its work.
    dev.queue_in(kPowerIn, power_message(0x01));
    EXPECT_TRUE(p.wait_for_call(kHaltCall, 5000));
    EXPECT_TRUE(wait_until([&] { return find_in_namespace(p, "slv_haltwatch") < 0; }, 5000));
    p.stop();
}

// The target of one of a process's descriptors, "" when it is closed.
std::string fd_target(int host_pid, int fd) {
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(host_pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Started with every standard descriptor closed: the daemon has "/dev/null"
// there (not descriptors of libusb, of the device or of an input node, which
// "halt" would inherit), and it does its work.
TEST(HaltDaemon, ClosedStandardDescriptorsBecomeNull) {
    UsbDevice& dev = add_usb_device(processor2_device());
    auto keyboard = add_input_node(0, true);
    RunSpec s;
    s.argv = {program_path("slv_haltwatch"), "0"};
    s.stand_ins = {{kHaltCall, "exit 0"}};
    s.deadline_ms = 60000;
    s.closed_fds = {0, 1, 2};
    Process p(s);
    ASSERT_TRUE(waits_after_start(dev)) << "the daemon does not wait for messages";
    const int daemon = find_in_namespace(p, "slv_haltwatch");
    ASSERT_GT(daemon, 0);
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ("/dev/null", fd_target(daemon, fd)) << "descriptor " << fd;
    dev.queue_in(kPowerIn, power_message(0x01));
    EXPECT_TRUE(p.wait_for_call(kHaltCall, 5000));
    EXPECT_TRUE(wait_until([&] { return keyboard->written() == power_key_press_and_release(); }, 5000));
    p.stop();
}

struct PowerCase {
    std::string name;
    std::vector<Bytes> ignored;  // sent first; none of them halts
    Bytes halting;
};

void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

class HaltDaemonPower : public testing::TestWithParam<PowerCase> {};

// Messages before the power message are taken and waited past; the power
// message runs halt, and only after halt has returned is the power key
// pressed and released on the keyboard (event1), never on the mouse (event0).
TEST_P(HaltDaemonPower, HaltThenPowerKey) {
    const PowerCase& c = GetParam();
    UsbDevice& dev = add_usb_device(processor2_device());
    auto mouse = add_input_node(0, false);
    auto keyboard = add_input_node(1, true);
    Process p(daemon_spec({"0"}, "sleep 0.5"));
    ASSERT_TRUE(p.wait_for_out("starter exited 0\n", 5000)) << p.out();

    for (const Bytes& m : c.ignored) expect_ignored(p, dev, m);
    ASSERT_TRUE(waits_after_start(dev));
    dev.queue_in(kPowerIn, c.halting);
    ASSERT_TRUE(p.wait_for_call(kHaltCall, 5000));
    EXPECT_TRUE(keyboard->written().empty()) << "key pressed before halt returned";

    ASSERT_TRUE(p.wait_for_out("descendant exited 0\n", 5000)) << p.out();
    EXPECT_EQ(keyboard->written(), power_key_press_and_release());
    EXPECT_TRUE(mouse->written().empty());
    EXPECT_TRUE(queried_keys(*mouse));
    EXPECT_EQ(halt_calls(p), 1);
    EXPECT_EQ(dev.in_flight(kPowerIn), 0);
    p.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HaltDaemonPower,
    testing::Values(PowerCase{"HaltBit", {}, power_message(0x01)},
                    PowerCase{"HaltBitAndOther", {}, power_message(0x03)},
                    // 0x55 0x31 0x01 leaves 0x01 in the third buffer byte, so a
                    // short 0x55 0x30 behind it would look like a power message if
                    // the length were not checked.
                    PowerCase{"OthersFirst",
                              {power_message(0x02), power_message(0x00), Bytes{0x55, 0x31, 0x01}, Bytes{0x55, 0x30}},
                              power_message(0x01)}),
    [](const testing::TestParamInfo<PowerCase>& info) { return info.param.name; });

struct KeyboardCase {
    std::string name;
    std::vector<bool> nodes;  // keyboard or not, event0 upwards
    int pressed_on;           // -1: none
    int exit_status;
};

void PrintTo(const KeyboardCase& c, std::ostream* os) { *os << c.name; }

class HaltDaemonKeyboard : public testing::TestWithParam<KeyboardCase> {};

TEST_P(HaltDaemonKeyboard, FirstKeyboardGetsThePowerKey) {
    const KeyboardCase& c = GetParam();
    UsbDevice& dev = add_usb_device(processor2_device());
    std::vector<std::shared_ptr<InputNode>> nodes;
    for (size_t n = 0; n < c.nodes.size(); ++n) nodes.push_back(add_input_node(static_cast<int>(n), c.nodes[n]));
    Process p(daemon_spec({"0"}));
    ASSERT_TRUE(waits_after_start(dev));
    dev.queue_in(kPowerIn, power_message(0x01));
    const std::string end = "descendant exited " + std::to_string(c.exit_status) + "\n";
    ASSERT_TRUE(p.wait_for_out(end, 8000)) << p.out();
    EXPECT_EQ(halt_calls(p), 1);
    for (size_t n = 0; n < nodes.size(); ++n) {
        if (static_cast<int>(n) == c.pressed_on) {
            EXPECT_EQ(nodes[n]->written(), power_key_press_and_release()) << n;
        } else {
            EXPECT_TRUE(nodes[n]->written().empty()) << n;
        }
        // Nodes past the keyboard are not looked at.
        EXPECT_EQ(queried_keys(*nodes[n]), c.pressed_on < 0 || static_cast<int>(n) <= c.pressed_on) << n;
    }
    p.stop();
}

// The machine has no /dev/input: event2 cannot be opened in the namespace.
INSTANTIATE_TEST_SUITE_P(
    Cases, HaltDaemonKeyboard,
    testing::Values(KeyboardCase{"NoKeyboardNoEvent2", {false, false}, -1, 1},
                    KeyboardCase{"FirstOfTwoKeyboards", {true, true}, 0, 0},
                    KeyboardCase{"KeyboardAfterMice", {false, false, true}, 2, 0}),
    [](const testing::TestParamInfo<KeyboardCase>& info) { return info.param.name; });

// Unplugged while waiting: the daemon keeps looking until the device is back
// and then still halts on the power message.
TEST(HaltDaemon, FindsTheDeviceAgainAfterUnplug) {
    UsbDevice& dev = add_usb_device(processor2_device());
    auto keyboard = add_input_node(0, true);
    Process p(daemon_spec({"0"}));
    ASSERT_TRUE(waits_after_start(dev));
    dev.unplug();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(halt_calls(p), 0);
    dev.plug();
    ASSERT_TRUE(wait_until([&] { return waiting(dev); }, 8000)) << "device not taken up again";
    dev.queue_in(kPowerIn, power_message(0x01));
    ASSERT_TRUE(p.wait_for_out("descendant exited 0\n", 5000)) << p.out();
    EXPECT_EQ(halt_calls(p), 1);
    EXPECT_EQ(keyboard->written(), power_key_press_and_release());
    p.stop();
}

// The longest time left on the daemon's transfer timer over a while of
// sampling; 0 when every wait was without limit.
long longest_time_left(const Process& p, int sample_ms) {
    int daemon = -1;
    wait_until(
        [&] {
            for (int pid : p.host_pids())
                if (comm_of(pid) == "slv_haltwatch" && transfer_time_left_ms(pid) >= 0) daemon = pid;
            return daemon > 0;
        },
        3000);
    return longest_transfer_time_left_ms(daemon, sample_ms);
}

struct TimeLimitCase {
    std::string name;
    std::vector<std::string> args;
    long limit_ms;  // 0: without limit
};

void PrintTo(const TimeLimitCase& c, std::ostream* os) { *os << c.name; }

class HaltDaemonTimeLimit : public testing::TestWithParam<TimeLimitCase> {};

TEST_P(HaltDaemonTimeLimit, EveryWaitHasTheGivenLimit) {
    const TimeLimitCase& c = GetParam();
    UsbDevice& dev = add_usb_device(processor2_device());
    Process p(daemon_spec(c.args));
    ASSERT_TRUE(waits_after_start(dev));
    const long longest = longest_time_left(p, 1200);
    if (c.limit_ms == 0) {
        EXPECT_EQ(longest, 0);
    } else {
        EXPECT_LE(longest, c.limit_ms);
        EXPECT_GT(longest, c.limit_ms / 2);
    }
    // Waits that end by their limit are not errors: still the same wait.
    EXPECT_EQ(halt_calls(p), 0);
    dev.queue_in(kPowerIn, power_message(0x01));
    EXPECT_TRUE(p.wait_for_call(kHaltCall, 5000));
    p.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HaltDaemonTimeLimit,
    testing::Values(TimeLimitCase{"None", {}, 1000}, TimeLimitCase{"MinusOne", {"-1"}, 1000},
                    TimeLimitCase{"Zero", {"0"}, 0}, TimeLimitCase{"Text", {"abc"}, 0},
                    TimeLimitCase{"Given", {"250"}, 250}, TimeLimitCase{"FurtherIgnored", {"250", "9"}, 250}),
    [](const testing::TestParamInfo<TimeLimitCase>& info) { return info.param.name; });

// A stall ends the wait: the daemon gives the device up, finds it again,
// clears the halt of the endpoint and waits again.
TEST(HaltDaemon, ClearsAStallAndWaitsAgain) {
    UsbDevice& dev = add_usb_device(processor2_device());
    Process p(daemon_spec({"0"}));
    ASSERT_TRUE(waits_after_start(dev));
    dev.stall(kPowerIn);
    EXPECT_EQ(dev.in_flight(kPowerIn), 0);
    ASSERT_TRUE(wait_until([&] { return !dev.stalled(kPowerIn) && waiting(dev); }, 8000));
    dev.queue_in(kPowerIn, power_message(0x01));
    EXPECT_TRUE(p.wait_for_out("descendant exited", 5000)) << p.out();
    EXPECT_EQ(halt_calls(p), 1);
    p.stop();
}

// A power endpoint that does not report a maximum packet size of 3: the
// device is given up over and over and never read.
TEST(HaltDaemon, WrongPacketSizeIsNeverRead) {
    UsbDevice& dev = add_usb_device(processor2_device(3, 8));
    Process p(daemon_spec({"0"}));
    dev.queue_in(kPowerIn, power_message(0x01));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(dev.in_flight(kPowerIn), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(dev.queued(kPowerIn), 1);
    EXPECT_EQ(halt_calls(p), 0);
    EXPECT_EQ(p.out().find("descendant"), std::string::npos) << p.out();
    p.stop();
}

}  // namespace
