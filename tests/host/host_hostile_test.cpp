// The host program used carelessly or with hostile surroundings: signals at
// each stage of a run, report and port paths that name no plain file, an
// endless or missing answer to the power-off question, and too few
// descriptors. The program runs through the bench runner against the
// stand-in relay.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench.h"
#include "fake_relay.h"
#include "host_support.h"

using namespace bench;

namespace {

using host_support::lines;
using host_support::read_file;

RunSpec host(const std::vector<std::string>& args) { return host_support::host_spec(args); }

struct temp_dir : host_support::temp_dir {
    temp_dir() : host_support::temp_dir("hosthostile") {}
};

// The program started by a shell that puts the given redirections in place.
RunSpec host_through_shell(const std::vector<std::string>& args, const std::string& redirections) {
    std::string line = "exec " + program_path("bench_check_host");
    for (const std::string& a : args) line += " '" + a + "'";
    RunSpec s = host({});
    s.argv = {"/bin/sh", "-c", line + " " + redirections};
    return s;
}

std::vector<fake_line> golden_run() {
    return lines({"======Solvane test start======\n", "Send test data to SuperB\n", "SuperB test pass.\n",
                  "Send test data to FTDIA\n", "FTDIA test pass.\n", "Start Ethernet test...\n",
                  "Ethernet port test pass.\n", "======Solvane test done======\n"});
}

nlohmann::json record_in(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    std::vector<std::string> names;
    if (d != nullptr) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(names.size(), 1u) << dir;
    if (names.size() != 1) return nlohmann::json();
    return nlohmann::json::parse(read_file(dir + "/" + names[0]), nullptr, false);
}

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// ------------------------------------------------------------ signals ----

enum class stage {
    mid_run,         // verdict lines have arrived, the relay holds the rest
    output_blocked,  // standard output is a pipe that nobody reads
    silent_golden,   // the link check waits for an answer that never comes
};

struct signal_case {
    const char* name;
    int sig;
    stage when;
    int status;
    bool record;  // a record of the run so far is written
};

void PrintTo(const signal_case& c, std::ostream* os) { *os << c.name; }

class HostSignal : public testing::TestWithParam<signal_case> {};

// Every signal that ends a run ends it promptly at each stage, with
// 128 + signal, and keeps the record of what had arrived.
TEST_P(HostSignal, EndsPromptlyAndKeepsTheRecord) {
    const signal_case& c = GetParam();
    fake_options o;
    o.run = golden_run();
    if (c.when == stage::output_blocked) {
        o.run = lines(std::vector<std::string>(2500, "Waiting for tested unit ready......"), 0);
        o.end_run = false;
        o.split_lines = false;
    }
    if (c.when == stage::silent_golden) o.answers = false;
    FakeRelay relay(o);
    if (c.when == stage::mid_run) relay.hold_after(3);
    temp_dir dir;
    const std::string records = dir.path + "/records";
    const std::vector<std::string> args = {"--port", relay.path(), "run", "--record-dir", records};
    int holder = -1;
    RunSpec s = host(args);
    if (c.when == stage::output_blocked) {
        const std::string fifo = dir.path + "/out";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        holder = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(holder, 0);
        s = host_through_shell(args, "> " + fifo);
    }
    Process p(s);
    ASSERT_TRUE(p.started());
    switch (c.when) {
    case stage::mid_run:
        ASSERT_TRUE(p.wait_for_out("PASS  SuperB test pass.", 20000)) << p.out() << p.err();
        break;
    case stage::output_blocked: {
        const auto queued = [&] {
            int n = 0;
            return ioctl(holder, FIONREAD, &n) == 0 ? n : 0;
        };
        ASSERT_TRUE(wait_until([&] { return queued() >= 60000; }, 30000)) << queued() << p.err();
        break;
    }
    case stage::silent_golden:
        ASSERT_TRUE(wait_until([&] { return !relay.codes().empty(); }, 10000));
        break;
    }
    const auto sent = std::chrono::steady_clock::now();
    p.signal(c.sig);
    EXPECT_TRUE(p.wait(5000)) << "still running after the signal";
    EXPECT_LT(elapsed_ms(sent), 5000);
    const RunResult r = p.result();
    relay.release();
    if (holder >= 0) close(holder);
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.record) {
        const nlohmann::json j = record_in(records);
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j["status"], "interrupted");
        EXPECT_EQ(j["signal"], c.sig);
        EXPECT_EQ(j["exit_status"], c.status);
    } else {
        EXPECT_TRUE(dir.files("/records").empty()) << "no run, no record";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, HostSignal,
    testing::Values(signal_case{"hangup_mid_run", SIGHUP, stage::mid_run, 129, true},
                    signal_case{"hangup_output_blocked", SIGHUP, stage::output_blocked, 129, true},
                    signal_case{"interrupt_silent_golden", SIGINT, stage::silent_golden, 130, false},
                    signal_case{"terminate_silent_golden", SIGTERM, stage::silent_golden, 143, false},
                    signal_case{"hangup_silent_golden", SIGHUP, stage::silent_golden, 129, false}),
    [](const testing::TestParamInfo<signal_case>& i) { return std::string(i.param.name); });

// ------------------------------------------------------ report paths ----

struct report_case {
    const char* name;
    const char* kind;  // what is put at the report's path: "fifo", "link_to_fifo", "folder"
};

void PrintTo(const report_case& c, std::ostream* os) { *os << c.name; }

class HostReportPath : public testing::TestWithParam<report_case> {};

// A report path that names a pipe, a device or a folder (through a link as
// well) is left as it is: the rename of the report would put a plain file
// in its place. The run's record is still written and the run fails.
TEST_P(HostReportPath, ThatIsNoPlainFileIsLeftAlone) {
    const report_case& c = GetParam();
    fake_options o;
    o.run = golden_run();
    FakeRelay relay(o);
    temp_dir dir;
    const std::string target = dir.path + "/report.xml";
    const std::string kind = c.kind;
    std::string checked = target;
    if (kind == "fifo") {
        ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
    } else if (kind == "link_to_fifo") {
        checked = dir.path + "/pipe";
        ASSERT_EQ(mkfifo(checked.c_str(), 0600), 0);
        ASSERT_EQ(symlink(checked.c_str(), target.c_str()), 0);
    } else {
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    }
    struct stat before {};
    ASSERT_EQ(lstat(target.c_str(), &before), 0);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run(host({"--port", relay.path(), "run", "--record-dir", dir.path + "/records", "--junit",
                                  target}));
    EXPECT_LT(elapsed_ms(start), 30000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("bench_check_host: cannot store " + target + ": not a regular file"), std::string::npos)
        << r.err;
    struct stat after {};
    ASSERT_EQ(lstat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_EQ(after.st_ino, before.st_ino);
    struct stat end {};
    ASSERT_EQ(stat(checked.c_str(), &end), 0);
    EXPECT_FALSE(S_ISREG(end.st_mode));
    EXPECT_EQ(record_in(dir.path + "/records")["status"], "complete");
    // No temporary file is left behind.
    for (const std::string& f : dir.files()) EXPECT_EQ(f.find(".tmp-"), std::string::npos) << f;
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostReportPath,
                         testing::Values(report_case{"named_pipe", "fifo"},
                                         report_case{"link_to_named_pipe", "link_to_fifo"},
                                         report_case{"folder", "folder"}),
                         [](const testing::TestParamInfo<report_case>& i) { return std::string(i.param.name); });

// --------------------------------------------------------- port paths ----

struct port_case {
    const char* name;
    const char* path;  // "%d" stands for the test's scratch folder
    const char* error;
};

void PrintTo(const port_case& c, std::ostream* os) { *os << c.name; }

class HostPortPath : public testing::TestWithParam<port_case> {};

// A port path that names no serial port is refused at once with status 2:
// nothing is read from it or written to it.
TEST_P(HostPortPath, ThatIsNoSerialPortIsRefusedAtOnce) {
    const port_case& c = GetParam();
    temp_dir dir;
    ASSERT_EQ(mkfifo((dir.path + "/pipe").c_str(), 0600), 0);
    std::string path = c.path;
    if (path.rfind("%d", 0) == 0) path = dir.path + path.substr(2);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run(host({"--port", path, "mac"}));
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "bench_check_host: " + path + c.error + " (the Golden unit cannot be reached)\n");
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HostPortPath,
    testing::Values(port_case{"endless_device", "/dev/zero", " is not a serial port: Inappropriate ioctl for device"},
                    port_case{"random_device", "/dev/urandom", " is not a serial port: Invalid argument"},
                    port_case{"named_pipe", "%d/pipe", " is not a serial port: Inappropriate ioctl for device"}),
    [](const testing::TestParamInfo<port_case>& i) { return std::string(i.param.name); });

// ----------------------------------------------- power-off question ----

struct answer_case {
    const char* name;
    const char* redirection;  // of standard input
};

void PrintTo(const answer_case& c, std::ostream* os) { *os << c.name; }

class HostPowerOffAnswer : public testing::TestWithParam<answer_case> {};

// An answer that cannot be "yes" ends the question at once: nothing is sent.
TEST_P(HostPowerOffAnswer, ThatCannotBeYesSendsNothing) {
    const answer_case& c = GetParam();
    FakeRelay relay(fake_options{});
    temp_dir dir;
    const std::string long_line = dir.path + "/long";
    std::ofstream(long_line) << std::string(4096, 'y') << "\nyes\n";
    std::string redirection = c.redirection;
    const size_t at = redirection.find("%d");
    if (at != std::string::npos) redirection.replace(at, 2, dir.path);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run(host_through_shell({"--port", relay.path(), "power-off"}, redirection));
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Power-off not confirmed; nothing sent."), std::string::npos) << r.out;
    EXPECT_TRUE(relay.codes().empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostPowerOffAnswer,
                         testing::Values(answer_case{"endless_zeros", "< /dev/zero"},
                                         answer_case{"closed", "<&-"},
                                         answer_case{"overlong_line", "< %d/long"}),
                         [](const testing::TestParamInfo<answer_case>& i) { return std::string(i.param.name); });

// ---------------------------------------------------- few descriptors ----

// With no descriptor left for the record and the report, the run says so
// and fails: its results were not written.
TEST(HostFewDescriptors, RunWhoseRecordCannotBeWrittenFails) {
    fake_options o;
    o.run = golden_run();
    FakeRelay relay(o);
    temp_dir dir;
    RunSpec s = host({"--port", relay.path(), "run", "--record-dir", dir.path + "/r", "--junit", dir.path + "/j.xml"});
    s.open_files_limit = 4;  // the standard descriptors and the port
    const RunResult r = run(s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Summary: 3 steps, 3 passed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Record:"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("/r/.SLV-TEST-0000042_"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/.j.xml.tmp-"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Too many open files"), std::string::npos) << r.err;
    EXPECT_TRUE(dir.files("/r").empty());
    EXPECT_EQ(relay.codes(), (std::vector<int>{35, 64, 68, 54}));
}

// -------------------------------------------------- standard output ----

struct output_case {
    const char* name;
    std::vector<std::string> command;
    const char* redirections;
    int status;
    const char* err;  // in standard error ("" for nothing)
};

void PrintTo(const output_case& c, std::ostream* os) { *os << c.name; }

class HostOutput : public testing::TestWithParam<output_case> {};

// A read whose answer cannot be printed fails and says why; a run's result
// is its record, which is written all the same.
TEST_P(HostOutput, LostAnswerIsNoSuccess) {
    const output_case& c = GetParam();
    fake_options o;
    o.run = golden_run();
    FakeRelay relay(o);
    temp_dir dir;
    std::vector<std::string> args = {"--port", relay.path()};
    args.insert(args.end(), c.command.begin(), c.command.end());
    if (c.command[0] == "run") {
        args.push_back("--record-dir");
        args.push_back(dir.path);
    }
    const RunResult r = run(host_through_shell(args, c.redirections));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.command[0] == "run") {
        EXPECT_EQ(record_in(dir.path)["status"], "complete");
    }
}

const char kLost[] = "bench_check_host: the answer could not be written to standard output (";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostOutput,
    testing::Values(
        output_case{"mac_full", {"mac"}, "> /dev/full", 1, "(No space left on device)"},
        output_case{"mac_closed", {"mac"}, ">&-", 1, "(closed at the start)"},
        output_case{"serial_full", {"serial-number"}, "> /dev/full", 1, kLost},
        output_case{"serial_closed", {"serial-number"}, ">&-", 1, kLost},
        output_case{"serial_set_closed", {"serial-number", "set", "SLV-1"}, ">&-", 0, ""},
        output_case{"run_full", {"run"}, "> /dev/full", 0, ""},
        output_case{"run_closed", {"run"}, ">&-", 0, ""}),
    [](const testing::TestParamInfo<output_case>& i) { return std::string(i.param.name); });

// ------------------------------------------------------- noisy line ----

// A line that never stops sending bytes which make no message (a device at
// another speed, a wrong cable): the program's time limits still hold.
TEST(HostNoisyLine, EndlessNoiseEndsWithNoAnswer) {
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread noise([&] {
        const std::string junk(512, '\x55');
        char scrap[512];
        while (!stop) {
            while (read(master, scrap, sizeof scrap) > 0) {
            }
            const ssize_t n = write(master, junk.data(), junk.size());
            if (n > 0) sent += n;
            else usleep(1000);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run(host({"--port", name, "mac"}));
    const long took = elapsed_ms(start);
    stop = true;
    noise.join();
    close(slave);
    close(master);
    ASSERT_TRUE(r.exited) << (r.timed_out ? "still waiting at its deadline" : "ended by a signal");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_LT(took, 40000);
    EXPECT_GT(sent.load(), 100000) << "the line was not noisy";
}

}  // namespace
