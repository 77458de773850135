// A station as the program sees it: its configuration file (faults named by
// file and line, a password that others can read refused, the command line
// winning), and the fixture's step that brings the tested unit into test
// mode through its console, against a stand-in tested unit on a
// pseudo-terminal and on the emulated line with the real daemons.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "emulated_line.h"
#include "frame.h"
#include "guards.h"
#include "host_support.h"
#include "line_reader.h"
#include "port_bridge.h"

using namespace bench;
using host_support::read_file;

namespace {

struct temp_dir : host_support::temp_dir {
    temp_dir() : host_support::temp_dir("hoststation") {}
};

RunSpec host(const std::vector<std::string>& args, int deadline_ms = 60000) {
    return host_support::host_spec(args, "", deadline_ms);
}

std::string write_conf(const std::string& dir, const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
}

// A tested unit's console at the far end of a pseudo-terminal: its listener
// answers request 41 with the expected guard by 42 and, a moment later,
// announces its service with 43; in service it answers the link check.
class FakeTested {
public:
    FakeTested(const uint8_t guard[8], bool in_service) : in_service_(in_service) {
        std::memcpy(guard_, guard, 8);
        termios raw{};
        cfmakeraw(&raw);
        char name[128] = {};
        if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) return;
        path_ = name;
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeTested() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    const std::string& path() const { return path_; }
    int test_mode_requests() const { return requests41_; }

private:
    void send(uint8_t code) {
        const Bytes f = host_line::frame_bytes(code, nullptr, 0);
        if (write(master_, f.data(), f.size()) != static_cast<ssize_t>(f.size())) {
        }
    }
    void loop() {
        line_reader reader;
        uint8_t buf[256];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) continue;
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            std::vector<read_message> got;
            reader_feed(reader, buf, static_cast<size_t>(n), &got);
            for (const read_message& m : got) {
                if (m.kind != KIND_FRAME) continue;
                if (m.rec.code == 35 && in_service_) send(36);
                if (m.rec.code == 41) {
                    ++requests41_;
                    if (!in_service_ && std::memcmp(m.rec.data, guard_, 8) == 0) {
                        send(42);
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        send(43);
                        in_service_ = true;
                    }
                }
            }
        }
    }
    uint8_t guard_[8] = {};
    bool in_service_;
    int master_ = -1, slave_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<int> requests41_{0};
    std::atomic<bool> stop_{false};
};

struct fault_case {
    const char* text;
    mode_t mode;
    int status;
    const char* says;  // after "bench_check_host: FILE"
};

TEST(StationConfigFile, FaultsAreNamedByFileAndLine) {
    temp_dir dir;
    const fault_case cases[] = {
        {"station = a\nstaton = b\n", 0644, 64, ":2: unknown key \"staton\""},
        {"allow_start = perhaps\n", 0644, 64, ":1: allow_start is yes or no"},
        {"database = postgresql://line:secret@db/line\n", 0644, 2, " holds a database password"},
        {"database = host=db password=secret\n", 0604, 2,
         " holds a database password and others can read it; make it readable by "
         "its owner alone (chmod 600 "},
        {"database = host=db password=secret\n", 0600, 0, ""},
        {"database = postgresql://line@db/line\n", 0644, 0, ""},
    };
    int i = 0;
    for (const fault_case& c : cases) {
        const std::string path = write_conf(dir.path, "s" + std::to_string(i++) + ".conf", c.text, c.mode);
        const RunResult r = run(host({"--config", path, "config"}));
        EXPECT_EQ(r.status, c.status) << c.text << r.out << r.err;
        if (c.status == 0) continue;
        const std::string want = "bench_check_host: " + path + c.says;
        EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
    const RunResult missing = run(host({"--config", dir.path + "/none.conf", "config"}));
    EXPECT_EQ(missing.status, 64) << missing.err;
    // The password is never shown.
    const RunResult shown = run(host({"--config", dir.path + "/s4.conf", "config"}));
    EXPECT_EQ(shown.out.find("secret"), std::string::npos) << shown.out;
}

TEST(StationConfigFile, CommandLineWinsOverTheFile) {
    temp_dir dir;
    const std::string conf = write_conf(dir.path, "station.conf",
                                        "# a station\ndatabase = " + dir.path +
                                            "/line.db\nstation = st-file\n"
                                            "port = /dev/ttyUSB7\nlisten = 127.0.0.1:9000\nallow_start = yes\n",
                                        0644);
    const RunResult from_file = run(host({"--config", conf, "config"}));
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    for (const char* line : {"station = st-file", "port = /dev/ttyUSB7", "listen = 127.0.0.1:9000", "allow_start = yes",
                             "guard_a = built in"})
        EXPECT_NE(from_file.out.find(line), std::string::npos) << line << "\n" << from_file.out;
    EXPECT_NE(from_file.out.find("database = " + dir.path + "/line.db"), std::string::npos) << from_file.out;

    RunSpec spec = host({"--config", conf, "--station", "st-cli", "--port", "/dev/ttyS3", "config"});
    spec.env["BENCH_CHECK_DB"] = dir.path + "/env.db";
    const RunResult cli = run(spec);
    ASSERT_EQ(cli.status, 0) << cli.err;
    for (const std::string& line :
         std::vector<std::string>{"station = st-cli", "port = /dev/ttyS3", "database = " + dir.path + "/env.db"})
        EXPECT_NE(cli.out.find(line), std::string::npos) << line << "\n" << cli.out;

    // $BENCH_CHECK_CONFIG names the file when --config does not.
    RunSpec by_env = host({"config"});
    by_env.env["BENCH_CHECK_CONFIG"] = conf;
    const RunResult env = run(by_env);
    EXPECT_NE(env.out.find("station = st-file"), std::string::npos) << env.out << env.err;
    // Set and empty (as for every test): none, whatever /etc holds.
    const RunResult none = run(host({"config"}));
    EXPECT_EQ(none.out.rfind("Configuration: none\n", 0), 0u) << none.out << none.err;
}

TEST(StationTestedStep, GuardFromTheConfigurationBringsTheUnitIntoService) {
    temp_dir dir;
    const uint8_t guard[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    FakeTested unit(guard, false);
    const std::string conf =
        write_conf(dir.path, "station.conf", "tested_port = " + unit.path() + "\nguard_a = 0123456789abcdef\n", 0644);
    const RunResult r = run(host({"--config", conf, "tested-test-mode"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("is listening: asking for test mode"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The tested unit's service is ready."), std::string::npos) << r.out;
    EXPECT_EQ(unit.test_mode_requests(), 1);

    // Once in service, the link check answers and no request 41 is sent.
    const RunResult again = run(host({"--config", conf, "tested-test-mode"}));
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("in test mode already"), std::string::npos) << again.out;
    EXPECT_EQ(unit.test_mode_requests(), 1);

    const RunResult no_port = run(host({"--config", "", "tested-test-mode"}));
    EXPECT_EQ(no_port.status, 64) << no_port.err;
}

// A tested unit that refuses the guard (another build's): the run gives up
// after the step's time limit, says what it awaited, and never starts the
// Golden unit's run (its port is not even opened).
TEST(StationTestedStep, AWrongGuardEndsTheRunBeforeItStarts) {
    temp_dir dir;
    const uint8_t guard[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    FakeTested unit(guard, false);
    const std::string conf = write_conf(dir.path, "station.conf",
                                        "tested_port = " + unit.path() + "\nguard_a = 0123456789abcdee\n" +
                                            "port = /dev/no-golden-unit\nrecord_dir = " + dir.path + "/records\n",
                                        0644);
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = run(host({"--config", conf, "run"}, 90000));
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("no answer from the tested unit on " + unit.path() +
                         " within 40 s (awaited: answer 42 to test-mode request 41 (is guard_a right?))"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("no-golden-unit"), std::string::npos) << r.err;
    EXPECT_GE(s, 40);
    EXPECT_LE(s, 60);
    // Sent again every 4 s.
    EXPECT_GE(unit.test_mode_requests(), 9);
    EXPECT_LE(unit.test_mode_requests(), 11);
    EXPECT_TRUE(dir.files("/records").empty());
}

// The demonstration's production test, with the tested unit brought into
// test mode by the program (run --tested-port) through its console, which
// the test itself never touches: the console is the station's second
// serial port.
TEST(StationOnBench, RunBringsTheTestedUnitIntoTestModeFirst) {
    host_line::Line line;
    ASSERT_TRUE(line.eth.ok());
    line.tested_proc = line.tested.start({"bench_check_tested"});
    ASSERT_TRUE(line.tested_proc->started()) << "no namespace for the tested unit";
    PortBridge console(line.fixture);
    ASSERT_TRUE(console.ok());
    std::string why;
    ASSERT_TRUE(line.start_relay(&why)) << why;
    temp_dir dir;
    const std::string conf = write_conf(dir.path, "station.conf",
                                        "station = st-bench\nport = " + line.pc.path() + "\nrecord_dir = " + dir.path +
                                            "/records\ndatabase = " + dir.path + "/line.db\n",
                                        0640);
    const RunResult r = run(host({"--config", conf, "--tested-port", console.path(), "run"}, 200000));
    ASSERT_EQ(r.status, 0) << r.out << r.err << line.tested_proc->err();
    EXPECT_NE(r.out.find("The tested unit on " + console.path() + " is listening: asking for test mode."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("The tested unit's service is ready."), std::string::npos) << r.out;
    EXPECT_LT(r.out.find("The tested unit's service is ready."), r.out.find("Serial number: ")) << r.out;
    EXPECT_NE(r.out.find("Summary: 9 steps, 9 passed, 0 failed, 0 dead;"), std::string::npos) << r.out;
    const std::vector<std::string> records = dir.paths("/records");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(read_file(records[0]).find("\"station\": \"st-bench\""), std::string::npos) << read_file(records[0]);
#ifdef HOST_HAS_DATABASE
    struct stat st {};
    EXPECT_EQ(stat((dir.path + "/line.db").c_str(), &st), 0) << "the file's database was not used";
#endif
}

}  // namespace
