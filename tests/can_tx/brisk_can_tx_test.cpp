// brisk_can_tx against the emulated unit: command lines and their exact
// output, frames on the emulated CAN buses, loop mode and signals.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench.h"
#include "canbus.h"

namespace {

using bench::Bytes;
using Clock = std::chrono::steady_clock;

const char kFinished0[] = "brisk_can_tx: finished (0).\n\n";

std::string program() { return bench::program_path("brisk_can_tx"); }

// Trace lines carry the library's source line; compare them without it.
std::string normalised_err(const std::string& err) {
    return std::regex_replace(bench::without_libusb_log(err), std::regex("Line: [0-9]+"), "Line: N");
}

std::string trace(const std::string& text) { return "\nFile: can/libcan, Line: N\n\t" + text + "\n"; }

std::string opened_trace(int channel) { return trace("Device " + std::to_string(channel) + " opened.\r\n"); }
std::string closed_traces(int channel) {
    return trace("WAITING for thread " + std::to_string(channel) + " to terminate.") +
           trace("Thread terminated successfully.");
}

std::string header(int channel, const std::string& file) {
    return "brisk_can_tx: device=\"" + std::to_string(channel) + "\"\n" +
           "             Data will be read from \"" + file + "\".\n";
}

std::string endpoint_line(int channel) { return "endpoint " + std::string(channel == 0 ? "7" : "10") + "\r\n"; }

// A run of msgs.txt on the channel that ended normally (or by a signal):
// status 0, the header, the channel's traces and the closing line.
void expect_clean_end(const bench::RunResult& r, int channel) {
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(header(channel, "msgs.txt") + endpoint_line(channel) + kFinished0, r.out);
    EXPECT_EQ(opened_trace(channel) + closed_traces(channel), normalised_err(r.err));
}

// The frame a description line gives (flags 0x80, type 1).
Bytes frame(uint32_t id, const Bytes& data) { return bench::can_frame(id, data); }

// A unit with the application device of processor 1, channel 0 and 1 each on
// a bus of its own, and a scratch directory for description files.
class BriskCanTx : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cantx.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        chmod(dir_.c_str(), 0755);
    }
    void TearDown() override {
        bridge_.reset();
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }

    void add_unit() {
        dev_ = &bench::add_usb_device(bench::application_device(1));
        bridge_ = std::make_unique<bench::CanBridge>(*dev_);
        node_[0] = bridge_->attach(0x07, bus_[0], "channel0");
        node_[1] = bridge_->attach(0x0A, bus_[1], "channel1");
    }

    void write_file(const std::string& name, const std::string& text) {
        std::ofstream out(dir_ + "/" + name, std::ios::binary);
        out << text;
    }

    bench::RunSpec spec(const std::vector<std::string>& args, int deadline_ms = 20000) {
        bench::RunSpec s;
        s.argv.push_back(program());
        for (const auto& a : args) s.argv.push_back(a);
        s.cwd = dir_;
        s.deadline_ms = deadline_ms;
        return s;
    }

    std::vector<Bytes> sent(int channel) { return bus_[channel].frames_from(node_[channel]); }

    std::string dir_;
    bench::UsbDevice* dev_ = nullptr;
    bench::CanBus bus_[2];
    int node_[2] = {-1, -1};
    std::unique_ptr<bench::CanBridge> bridge_;
};

const char kThreeMessages[] =
    "# three messages\n"
    "m e 0x0CEFFF1C 8 0xF0 0x1F 0x7D 0x80 0xFC 0xFF 0xFF 0xFF\n"
    "this line is skipped\n"
    "r s 0x123 1 5\r\n"
    "me0x100 2 0x11 0x22 0";

std::vector<Bytes> three_frames() {
    return {frame(0x0CEFFF1C, {0xF0, 0x1F, 0x7D, 0x80, 0xFC, 0xFF, 0xFF, 0xFF}), frame(0x123, {5}),
            frame(0x100, {0x11, 0x22})};
}

// ------------------------------------------------ command lines, one pass ----

struct LineCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;  // after normalising
    int status;
    int channel_used;  // -1: nothing may go on either bus
};

const std::string kUsage =
    "brisk_can_tx - a small test program which sends CAN messages.\n"
    "usage:   brisk_can_tx filename {-0|-1}} [-?]\n"
    "options: filename - mandatory name of message description file.\n"
    "         -0 - CAN device 0\n"
    "         -1 - CAN device 1\n"
    "         -? or --help - this help\n"
    "\n";

std::vector<LineCase> line_cases() {
    return {
        {"no_channel_reads_nothing", {"msgs.txt"}, kFinished0, "", 0, -1},
        {"no_arguments", {}, kFinished0, "", 0, -1},
        {"help", {"-h"}, kUsage + kFinished0, "", 0, -1},
        {"help_variants", {"--help", "-?", "-H", "-help"}, kUsage + kUsage + kUsage + kUsage + kFinished0, "", 0, -1},
        {"unknown_argument_alone", {"-2"}, "brisk_can_tx: unknown command line argument\nbrisk_can_tx: finished (22).\n\n",
         "", 22, -1},
        {"unknown_then_channel_0_once",
         {"-2", "-0", "msgs.txt", "-q"},
         "brisk_can_tx: unknown command line argument\n" + header(0, "msgs.txt") + endpoint_line(0) + kFinished0,
         opened_trace(0) + closed_traces(0), 0, 0},
        {"channel_1_once", {"msgs.txt", "-1", "-q"}, header(1, "msgs.txt") + endpoint_line(1) + kFinished0,
         opened_trace(1) + closed_traces(1), 0, 1},
        {"option_spellings", {"---q", "-1=x", "msgs.txt"}, header(1, "msgs.txt") + endpoint_line(1) + kFinished0,
         opened_trace(1) + closed_traces(1), 0, 1},
        {"later_file_and_channel_win",
         {"other.txt", "-1", "msgs.txt", "-0", "-quiet"},
         header(0, "msgs.txt") + endpoint_line(0) + kFinished0, opened_trace(0) + closed_traces(0), 0, 0},
        {"channel_without_file", {"-0"}, "brisk_can_tx: finished (22).\n\n",
         "brisk_can_tx: no filename given: Invalid argument\n", 22, -1},
        {"missing_file",
         {"-0", "absent.txt", "-q"},
         header(0, "absent.txt") + "brisk_can_tx: finished (2).\n\n",
         "brisk_can_tx: error at file read: No such file or directory\n", 2, -1},
        {"directory", {"-1", ".", "-q"}, header(1, ".") + "brisk_can_tx: finished (21).\n\n",
         "brisk_can_tx: error at file read: Is a directory\n", 21, -1},
        {"no_valid_line_once", {"-0", "empty.txt", "-q"}, header(0, "empty.txt") + endpoint_line(0) + kFinished0,
         opened_trace(0) + closed_traces(0), 0, -1},
    };
}

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class BriskCanTxCommandLine : public BriskCanTx, public testing::WithParamInterface<LineCase> {};

TEST_P(BriskCanTxCommandLine, OutputStatusAndFrames) {
    const LineCase& c = GetParam();
    add_unit();
    write_file("msgs.txt", kThreeMessages);
    write_file("other.txt", "m e 0x777 0\n");
    write_file("empty.txt", "# nothing to send\n\nM E 1 0\n");
    bench::RunResult r = bench::run(spec(c.args));
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "") << "\n" << r.out;
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, normalised_err(r.err));
    for (int ch = 0; ch < 2; ++ch) {
        if (ch == c.channel_used) {
            EXPECT_EQ(three_frames(), sent(ch)) << "channel " << ch;
        } else {
            EXPECT_TRUE(sent(ch).empty()) << "channel " << ch;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, BriskCanTxCommandLine, testing::ValuesIn(line_cases()),
                         [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------- failures ----

TEST_F(BriskCanTx, UnreadableFile) {
    add_unit();
    write_file("secret.txt", "m e 1 0\n");
    ASSERT_EQ(0, chmod((dir_ + "/secret.txt").c_str(), 0));
    // The bench runs programs as root, who reads any file: run as nobody.
    bench::RunSpec s = spec({"-0", "secret.txt", "-q"});
    s.argv.insert(s.argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    bench::RunResult r = bench::run(s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(13, r.status);
    EXPECT_EQ(header(0, "secret.txt") + "brisk_can_tx: finished (13).\n\n", r.out);
    EXPECT_EQ("brisk_can_tx: error at file read: Permission denied\n", normalised_err(r.err));
}

// A channel whose device is absent is a failure: nothing is sent and the
// program ends with the no-such-device error.
TEST_F(BriskCanTx, AbsentDeviceEndsWithNoSuchDevice) {
    write_file("msgs.txt", kThreeMessages);
    bench::RunResult r = bench::run(spec({"-0", "msgs.txt", "-q"}));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(19, r.status);
    EXPECT_EQ(header(0, "msgs.txt") + "brisk_can_tx: finished (19).\n\n", r.out);
    EXPECT_EQ(opened_trace(0) + "brisk_can_tx: cannot open CAN device: No such device\n", normalised_err(r.err));
}

// A refused send prints the library's line and sending goes on.
TEST_F(BriskCanTx, RefusedSendsDoNotStopTheProgram) {
    add_unit();
    dev_->set_out_limit(0x07, 8);
    write_file("msgs.txt", kThreeMessages);
    bench::RunResult r = bench::run(spec({"-0", "msgs.txt", "-q"}));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(header(0, "msgs.txt") + endpoint_line(0) + "FAILED!!\r\nFAILED!!\r\nFAILED!!\r\n" + kFinished0, r.out);
}

// ------------------------------------------------------ loop and signals ----

TEST_F(BriskCanTx, LoopModeSendsUntilSigint) {
    add_unit();
    write_file("msgs.txt",
               "m e 1 1 0x10 3\n"
               "m e 2 1 0x20 3\n"
               "m e 3 1 0x30 3\n");
    bench::Process p(spec({"-0", "msgs.txt"}));
    ASSERT_TRUE(bus_[0].wait_for_count(20, 10000));
    p.signal(SIGINT);
    ASSERT_TRUE(p.wait(5000));
    bench::RunResult r = p.result();
    expect_clean_end(r, 0);
    std::vector<Bytes> frames = sent(0);
    ASSERT_GE(frames.size(), 20u);
    for (size_t i = 0; i < frames.size(); ++i) {
        uint32_t id = static_cast<uint32_t>(i % 3 + 1);
        EXPECT_EQ(frame(id, {static_cast<uint8_t>(0x10 * id)}), frames[i]) << "frame " << i;
    }
}

struct SignalCase {
    const char* name;
    int sig;
    const char* file;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class BriskCanTxLongDelay : public BriskCanTx, public testing::WithParamInterface<SignalCase> {};

// A signal during a long delay (or while cycling over an empty list) ends the
// program at once, long before the delay would be over.
TEST_P(BriskCanTxLongDelay, SignalEndsTheProgram) {
    const SignalCase& c = GetParam();
    add_unit();
    write_file("msgs.txt", c.file);
    bench::Process p(spec({"-1", "msgs.txt"}, 70000));
    ASSERT_TRUE(p.wait_for_out(endpoint_line(1), 10000)) << p.out() << p.err();
    auto start = Clock::now();
    p.signal(c.sig);
    ASSERT_TRUE(p.wait(3000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    bench::RunResult r = p.result();
    expect_clean_end(r, 1);
    EXPECT_TRUE(sent(1).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, BriskCanTxLongDelay,
                         testing::Values(SignalCase{"sigint_60s_delay", SIGINT, "m e 1 0 60000\n"},
                                         SignalCase{"sigterm_60s_delay", SIGTERM, "m e 1 0 60000\n"},
                                         SignalCase{"sigint_empty_list", SIGINT, "# nothing\n"}),
                         [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// A send that the device never takes does not keep a stop request waiting.
TEST_F(BriskCanTx, SignalEndsTheProgramDuringAHeldSend) {
    add_unit();
    dev_->hold(0x07, true);
    write_file("msgs.txt", "m e 1 1 2\n");
    bench::Process p(spec({"-0", "msgs.txt"}, 30000));
    ASSERT_TRUE(bench::wait_until([&] { return dev_->in_flight(0x07) > 0; }, 10000)) << p.out() << p.err();
    p.signal(SIGINT);
    ASSERT_TRUE(p.wait(5000));
    bench::RunResult r = p.result();
    expect_clean_end(r, 0);
}

// ------------------------------------------------------------ schedule ----

// Arrival times of the frames of one node on a bus.
class FrameClock {
public:
    FrameClock(bench::CanBus& bus, int from) {
        bus.add_node("clock", [this, from](const Bytes&, int node) {
            if (node != from) return;
            std::lock_guard<std::mutex> lock(mu_);
            times_.push_back(Clock::now());
        });
    }
    std::vector<Clock::time_point> times() {
        std::lock_guard<std::mutex> lock(mu_);
        return times_;
    }

private:
    std::mutex mu_;
    std::vector<Clock::time_point> times_;
};

TEST_F(BriskCanTx, DelayComesBeforeItsMessage) {
    add_unit();
    FrameClock clock(bus_[0], node_[0]);
    write_file("msgs.txt", "m e 1 0\nm e 2 0 1500\nm e 3 0 0\n");
    bench::RunResult r = bench::run(spec({"-0", "msgs.txt", "-q"}));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.status);
    ASSERT_EQ((std::vector<Bytes>{frame(1, {}), frame(2, {}), frame(3, {})}), sent(0));
    std::vector<Clock::time_point> t = clock.times();
    ASSERT_EQ(3u, t.size());
    EXPECT_GE(t[1] - t[0], std::chrono::milliseconds(1495));
    EXPECT_LT(t[1] - t[0], std::chrono::milliseconds(3000));
    EXPECT_LT(t[2] - t[1], std::chrono::milliseconds(1000));  // delay 0: at once, not another 1.5 s
}

// Frames arriving on the channel while it sends are taken in by the receive
// thread and do not disturb the sends.
TEST_F(BriskCanTx, FramesArrivingWhileSendingAreTakenIn) {
    add_unit();
    std::string file;
    std::vector<Bytes> expected;
    for (int i = 0; i < 40; ++i) {  // 40 messages 50 ms apart: 2 s of sending
        file += "m e " + std::to_string(0x200 + i) + " 2 " + std::to_string(i) + " 7 50\n";
        expected.push_back(frame(static_cast<uint32_t>(0x200 + i), {static_cast<uint8_t>(i), 7}));
    }
    write_file("msgs.txt", file);
    bench::Process p(spec({"-0", "msgs.txt", "-q"}));
    ASSERT_TRUE(p.wait_for_out(endpoint_line(0), 10000));
    for (int i = 0; i < 300; ++i) {
        bus_[0].inject(bench::can_frame(static_cast<uint32_t>(0x700 + i), {1, 2, 3}, i % 10 == 0 ? 0 : 1));
    }
    // The receive thread takes in every frame while the main thread sends.
    EXPECT_TRUE(bench::wait_until([&] { return dev_->queued(0x87) == 0; }, 15000)) << dev_->queued(0x87);
    ASSERT_TRUE(p.wait(20000));
    bench::RunResult r = p.result();
    expect_clean_end(r, 0);
    EXPECT_EQ(expected, sent(0));
}

}  // namespace
