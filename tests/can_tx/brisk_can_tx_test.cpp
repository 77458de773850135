// brisk_can_tx against the emulated unit: command lines and their exact
// output, frames on the emulated CAN buses, loop mode and signals.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <ostream>
#include <string>
#include <thread>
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
    const Clock::time_point before = Clock::now();
    bench::RunResult r = bench::run(spec({"-0", "msgs.txt", "-q"}));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.status);
    ASSERT_EQ((std::vector<Bytes>{frame(1, {}), frame(2, {}), frame(3, {})}), sent(0));
    std::vector<Clock::time_point> t = clock.times();
    ASSERT_EQ(3u, t.size());
    // The schedule is absolute: message 2 is due 1.5 s after message 1 was
    // due, which is at the program's start. A late first send (a loaded
    // machine, an emulated processor) shortens the gap between the two.
    EXPECT_GE(t[1] - before, std::chrono::milliseconds(1495));
    EXPECT_LT(t[1] - t[0], std::chrono::milliseconds(3000));
    EXPECT_LT(t[2] - t[1], std::chrono::milliseconds(1000));  // delay 0: at once, not another 1.5 s
}

// Frames arriving on the channel while it sends are taken in by the receive
// thread and do not disturb the sends.
TEST_F(BriskCanTx, FramesArrivingWhileSendingAreTakenIn) {
    add_unit();
    std::string file;
    std::vector<Bytes> expected;
    // 40 messages 75 ms apart: 3 s of sending. An emulated processor under
    // load takes in as few as 30 frames a second here (one read per frame),
    // so the 60 frames below fit in with room to spare.
    for (int i = 0; i < 40; ++i) {
        file += "m e " + std::to_string(0x200 + i) + " 2 " + std::to_string(i) + " 7 75\n";
        expected.push_back(frame(static_cast<uint32_t>(0x200 + i), {static_cast<uint8_t>(i), 7}));
    }
    write_file("msgs.txt", file);
    bench::Process p(spec({"-0", "msgs.txt", "-q"}));
    ASSERT_TRUE(p.wait_for_out(endpoint_line(0), 10000));
    for (int i = 0; i < 60; ++i) {
        bus_[0].inject(bench::can_frame(static_cast<uint32_t>(0x700 + i), {1, 2, 3}, i % 10 == 0 ? 0 : 1));
    }
    // The receive thread takes in every frame while the main thread sends.
    EXPECT_TRUE(bench::wait_until([&] { return dev_->queued(0x87) == 0; }, 15000)) << dev_->queued(0x87);
    ASSERT_TRUE(p.wait(20000));
    bench::RunResult r = p.result();
    expect_clean_end(r, 0);
    EXPECT_EQ(expected, sent(0));
}

// ------------------------------------------ hostile files and surroundings ----

const int kLineTooLong = EMSGSIZE;
const char kLineTooLongText[] = "Message too long";

std::string finished(int status) { return "brisk_can_tx: finished (" + std::to_string(status) + ").\n\n"; }

// A line of 64 KiB or more ends reading as a failed read: nothing is sent,
// not even the valid lines before it. One byte less is an ordinary line.
struct LongLineCase {
    const char* name;
    size_t length;  // bytes of the long line, before its line feed
    bool refused;
};

void PrintTo(const LongLineCase& c, std::ostream* os) { *os << c.name; }

class BriskCanTxLongLine : public BriskCanTx, public testing::WithParamInterface<LongLineCase> {};

TEST_P(BriskCanTxLongLine, LineOf64KiBIsAFailedRead) {
    const LongLineCase& c = GetParam();
    add_unit();
    write_file("msgs.txt", "m e 1 0\n" + std::string(c.length, '7') + "\nm e 2 0\n");
    bench::RunResult r = bench::run(spec({"-0", "msgs.txt", "-q"}));
    ASSERT_TRUE(r.exited) << r.out << r.err;
    if (c.refused) {
        EXPECT_EQ(kLineTooLong, r.status);
        EXPECT_EQ(header(0, "msgs.txt") + finished(kLineTooLong), r.out);
        EXPECT_EQ(std::string("brisk_can_tx: error at file read: ") + kLineTooLongText + "\n", normalised_err(r.err));
        EXPECT_TRUE(sent(0).empty());
    } else {
        expect_clean_end(r, 0);
        EXPECT_EQ((std::vector<Bytes>{frame(1, {}), frame(2, {})}), sent(0));
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, BriskCanTxLongLine,
                         testing::Values(LongLineCase{"digits_65535", 65535, false},
                                         LongLineCase{"digits_65536", 65536, true},
                                         LongLineCase{"digits_1MiB", 1 << 20, true}),
                         [](const testing::TestParamInfo<LongLineCase>& info) { return std::string(info.param.name); });

// The peak resident set size that can_tx_peak_memory reported, in kB; -1 if none.
long reported_peak_kb(const std::string& err) {
    const size_t at = err.rfind("peak RSS ");
    if (at == std::string::npos) return -1;
    return std::atol(err.c_str() + at + 9);
}

std::string without_peak_line(const std::string& err) {
    const size_t at = err.rfind("peak RSS ");
    return at == std::string::npos ? err : err.substr(0, at);
}

// Description file /dev/zero: one endless line. Reading ends by itself at
// the line limit, within a few megabytes: no more than a run of a file
// without messages takes. (The address space is capped so that a reader
// without limit fails instead of eating the machine.)
TEST_F(BriskCanTx, EndlessLineEndsReadingWithBoundedMemory) {
    add_unit();
    write_file("empty.txt", "# nothing to send\n");
    auto measured = [&](const std::string& file) {
        bench::RunSpec s = spec({"-0", "-q", file}, 30000);
        s.argv.insert(s.argv.begin(), {bench::program_path("can_tx_peak_memory"), "1024"});
        return bench::run(s);
    };
    const bench::RunResult baseline = measured("empty.txt");
    ASSERT_TRUE(baseline.exited) << baseline.err;
    ASSERT_EQ(0, baseline.status) << baseline.err;

    const auto start = Clock::now();
    const bench::RunResult r = measured("/dev/zero");
    const auto took = Clock::now() - start;
    ASSERT_TRUE(r.exited) << r.out << r.err;
    EXPECT_EQ(kLineTooLong, r.status);
    EXPECT_EQ(header(0, "/dev/zero") + finished(kLineTooLong), r.out);
    EXPECT_EQ(std::string("brisk_can_tx: error at file read: ") + kLineTooLongText + "\n",
              normalised_err(without_peak_line(r.err)));
    const long peak = reported_peak_kb(r.err);
    const long base = reported_peak_kb(baseline.err);
    ASSERT_GT(peak, 0) << r.err;
    ASSERT_GT(base, 0) << baseline.err;
    EXPECT_LT(peak, base + 4 * 1024) << "peak RSS in kB; without messages: " << base << " kB";
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(sent(0).empty());
}

// A named pipe in the test's hands: a valid line, then bytes without a line
// feed for as long as the reader takes them.
class EndlessPipe {
public:
    explicit EndlessPipe(const std::string& path) : path_(path) {
        EXPECT_EQ(0, mkfifo(path.c_str(), 0644)) << std::strerror(errno);
        writer_ = std::thread([this] { feed(); });
    }
    ~EndlessPipe() {
        stop_ = true;
        writer_.join();
    }
    long long written() const { return written_; }

private:
    void feed() {
        int fd = -1;
        while (!stop_ && fd < 0) {  // no reader yet: ENXIO
            fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd < 0) return;
        fcntl(fd, F_SETFL, 0);  // blocking from here: the reader sets the pace
        const std::string first = "m e 1 0\n";
        if (write(fd, first.data(), first.size()) != static_cast<ssize_t>(first.size())) stop_ = true;
        const std::string chunk(65536, 'x');
        while (!stop_) {
            const ssize_t n = write(fd, chunk.data(), chunk.size());
            if (n <= 0) break;  // the reader has gone (EPIPE)
            written_ += n;
        }
        close(fd);
    }

    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> written_{0};
    std::thread writer_;
};

// A read that fails is no end of the file: the messages read before it are
// not sent and the program does not end with 0. Here the pipe never sends a
// line feed; with the address space capped, a reader that grew its line
// without limit ran out of memory, took that for the end of the file and
// sent the first line.
TEST_F(BriskCanTx, FailedReadOfAPipeIsNoEndOfFile) {
    add_unit();
    EndlessPipe pipe(dir_ + "/pipe");
    bench::RunSpec s = spec({"-0", "-q", "pipe"}, 30000);
    s.argv.insert(s.argv.begin(), {bench::program_path("can_tx_peak_memory"), "256"});
    bench::RunResult r = bench::run(s);
    ASSERT_TRUE(r.exited) << r.out << r.err;
    EXPECT_NE(0, r.status);
    EXPECT_EQ(kLineTooLong, r.status);
    EXPECT_EQ(header(0, "pipe") + finished(r.status), r.out);
    EXPECT_EQ(std::string("brisk_can_tx: error at file read: ") + kLineTooLongText + "\n",
              normalised_err(without_peak_line(r.err)));
    EXPECT_TRUE(sent(0).empty());
    EXPECT_LT(pipe.written(), 8 << 20) << "read far beyond the line limit";
}

// The target of one of a process's descriptors, "" when it is closed.
std::string fd_target(int host_pid, int fd) {
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(host_pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Started with standard input and output closed: they are "/dev/null", the
// wake-up pipe lies elsewhere, and waiting for the stop costs no CPU.
TEST_F(BriskCanTx, ClosedStandardDescriptorsAreNullAndWaitingIsIdle) {
    add_unit();
    write_file("msgs.txt", "# nothing to send\n");
    bench::RunSpec s = spec({"-0", "msgs.txt"}, 30000);
    s.closed_fds = {0, 1};
    bench::Process p(s);
    int pid = -1;
    ASSERT_TRUE(bench::wait_until([&] { return (pid = p.host_pid_of("brisk_can_tx")) > 0; }, 5000));
    // Past the start: the channel is open.
    ASSERT_TRUE(bench::wait_until([&] { return p.err().find("opened") != std::string::npos; }, 10000)) << p.err();
    EXPECT_EQ("/dev/null", fd_target(pid, 0));
    EXPECT_EQ("/dev/null", fd_target(pid, 1));
    const long before = bench::process_cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long after = bench::process_cpu_ticks(pid);
    EXPECT_LE(after - before, 15) << "clock ticks of CPU in 1.5 s of waiting";
    p.signal(SIGINT);
    ASSERT_TRUE(p.wait(3000));
    bench::RunResult r = p.result();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(opened_trace(0) + closed_traces(0), normalised_err(r.err));
}

// With every standard descriptor closed, a single pass still sends its
// messages on time and ends with 0.
TEST_F(BriskCanTx, AllStandardDescriptorsClosedSinglePass) {
    add_unit();
    FrameClock clock(bus_[0], node_[0]);
    write_file("msgs.txt", "m e 1 0\nm e 2 0 700\n");
    bench::RunSpec s = spec({"-0", "msgs.txt", "-q"});
    s.closed_fds = {0, 1, 2};
    const Clock::time_point before = Clock::now();
    bench::RunResult r = bench::run(s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ((std::vector<Bytes>{frame(1, {}), frame(2, {})}), sent(0));
    std::vector<Clock::time_point> t = clock.times();
    ASSERT_EQ(2u, t.size());
    // The schedule is absolute (see DelayComesBeforeItsMessage).
    EXPECT_GE(t[1] - before, std::chrono::milliseconds(695));
}

// Standard output on a named pipe whose reader (this test) reads nothing.
class StuckOutput {
public:
    explicit StuckOutput(const std::string& path) : path_(path) {
        EXPECT_EQ(0, mkfifo(path.c_str(), 0644)) << std::strerror(errno);
        reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader_, 0) << std::strerror(errno);
        fcntl(reader_, F_SETPIPE_SZ, 4096);  // one page: it fills quickly
    }
    ~StuckOutput() {
        if (writer_ >= 0) close(writer_);
        if (reader_ >= 0) close(reader_);
    }
    // Bytes waiting in the pipe.
    int pending() const {
        int n = 0;
        return ioctl(reader_, FIONREAD, &n) == 0 ? n : -1;
    }
    // Takes what is in the pipe now (the pipe is left empty).
    std::string take() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(reader_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // Fills the pipe to the brim from this side.
    void fill() {
        if (writer_ < 0) writer_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const char byte = '.';
        while (write(writer_, &byte, 1) == 1) {
        }
    }

private:
    std::string path_;
    int reader_ = -1;
    int writer_ = -1;
};

// A stop ends the program in its usual time while its standard output takes
// nothing: here the main thread sleeps through a long delay and has its own
// closing line to write when SIGINT comes.
TEST_F(BriskCanTx, StopWhileSleepingWithStandardOutputFull) {
    add_unit();
    write_file("msgs.txt", "m e 1 0 60000\n");
    StuckOutput output(dir_ + "/out");
    bench::RunSpec s = spec({"-0", "msgs.txt"}, 30000);
    s.stdout_file = dir_ + "/out";
    bench::Process p(s);
    std::string seen;
    ASSERT_TRUE(bench::wait_until(
        [&] {
            seen += output.take();
            return seen.find(endpoint_line(0)) != std::string::npos;
        },
        10000))
        << seen << p.err();
    EXPECT_EQ(header(0, "msgs.txt") + endpoint_line(0), seen);
    output.fill();
    const auto start = Clock::now();
    p.signal(SIGINT);
    ASSERT_TRUE(p.wait(5000)) << "the stop waits for the output";
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    bench::RunResult r = p.result();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(opened_trace(0) + closed_traces(0), normalised_err(r.err));
    // The pipe was full: the closing line was left out rather than waited for.
    EXPECT_EQ(std::string::npos, output.take().find("finished"));
}

// The same while the main thread itself is stuck writing: every send fails
// and the library's failure lines fill the pipe.
TEST_F(BriskCanTx, StopWhileStuckInAWriteToStandardOutput) {
    add_unit();
    dev_->set_out_limit(0x07, 8);
    write_file("msgs.txt", "m e 1 1 2\n");
    StuckOutput output(dir_ + "/out");
    bench::RunSpec s = spec({"-0", "msgs.txt"}, 30000);
    s.stdout_file = dir_ + "/out";
    bench::Process p(s);
    // Full, and nothing more goes in: the writer is stuck.
    ASSERT_TRUE(bench::wait_until([&] { return output.pending() >= 4096 - 10; }, 15000)) << output.pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int stuck_at = output.pending();
    const auto start = Clock::now();
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait(5000)) << "the stop waits for the output";
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    bench::RunResult r = p.result();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(stuck_at, output.pending());
}

// A stop still writes the closing line when the output takes it.
TEST_F(BriskCanTx, StopWritesTheClosingLineWhenOutputIsFree) {
    add_unit();
    write_file("msgs.txt", "m e 1 0 60000\n");
    StuckOutput output(dir_ + "/out");
    bench::RunSpec s = spec({"-0", "msgs.txt"}, 30000);
    s.stdout_file = dir_ + "/out";
    bench::Process p(s);
    std::string seen;
    ASSERT_TRUE(bench::wait_until(
        [&] {
            seen += output.take();
            return seen.find(endpoint_line(0)) != std::string::npos;
        },
        10000));
    p.signal(SIGINT);
    ASSERT_TRUE(p.wait(5000));
    seen += output.take();
    EXPECT_EQ(header(0, "msgs.txt") + endpoint_line(0) + kFinished0, seen);
    EXPECT_EQ(0, p.result().status);
}

}  // namespace
