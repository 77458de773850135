// The host program end to end against a stand-in relay on a pseudo-terminal
// pair: the serial layer, the relay session, the commands, the records, the
// exit statuses, Ctrl-C and the time limit of a Golden unit that does not
// answer. The program runs through the bench runner.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench.h"
#include "fake_relay.h"
#include "host_support.h"
#include "xml_check.h"

using namespace bench;

namespace {

using host_support::lines;
using host_support::read_file;
using host_support::temp_dir;

RunSpec host(const std::vector<std::string>& args, const std::string& stdin_data = "") {
    return host_support::host_spec(args, stdin_data);
}

// A whole run as the relay sends it, with one step's verdict chosen.
std::vector<fake_line> golden_run(const std::string& ethernet_verdict = "Ethernet port test pass.\n") {
    return lines({"======Solvane test start======\n", "Solvane self test software V2.01\n",
                  "Mon Jan  1 10:00:00 UTC 2024\n", "Send test data to SuperB\n", "Waiting for tested unit ready......",
                  "SuperB test pass.\n", "Send test data to FTDIA\n", "FTDIA test pass.\n", "Send test data to CANa\n",
                  "CANa test pass.\n", "Send test data to CANb\n", "CANb test pass.\n",
                  "Start reading Solvane versions...\n", "Start USB1 port test...\n", "USB1 test pass!\n",
                  "Start USB2 port test...\n", "USB2 test pass!\n", "Start reading Solvane board MAC...\n",
                  "MAC:001a2b3c4d5e\r\n", "Start Ethernet test...\n", ethernet_verdict,
                  "Mon Jan  1 10:01:00 UTC 2024\n", "======Solvane test done======\n"});
}

nlohmann::json only_record(const temp_dir& dir) {
    const std::vector<std::string> files = dir.files();
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return nlohmann::json();
    return nlohmann::json::parse(read_file(dir.path + "/" + files[0]), nullptr, false);
}

// ----------------------------------------------------------------- run ----

TEST(HostRun, PassingRunRecordAndJunit) {
    fake_options o;
    o.run = golden_run();
    FakeRelay relay(o);
    ASSERT_TRUE(relay.ok());
    temp_dir dir;
    const std::string junit = dir.path + "/reports/run.xml";
    const RunResult r =
        run(host({"--port", relay.path(), "run", "--record-dir", dir.path + "/records", "--junit", junit}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The link check found the relay in service: no test-mode request.
    EXPECT_EQ(relay.codes(), (std::vector<int>{35, 64, 68, 54}));
    EXPECT_NE(r.out.find("Serial number: SLV-TEST-0000042"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] PASS  SuperB test pass."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] PASS  sVersions (no failure reported)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("]       Send test data to CANa"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << "colour on a pipe";
    EXPECT_NE(r.out.find("Summary: 9 steps, 9 passed, 0 failed, 0 dead;"), std::string::npos) << r.out;

    const std::vector<std::string> records = dir.files("/records");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("SLV-TEST-0000042_", 0), 0u) << records[0];
    EXPECT_NE(r.out.find("Record: " + dir.path + "/records/" + records[0]), std::string::npos) << r.out;
    const nlohmann::json j = nlohmann::json::parse(read_file(dir.path + "/records/" + records[0]), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["status"], "complete");
    EXPECT_EQ(j["port"], relay.path());
    EXPECT_EQ(j["serial_number"], "SLV-TEST-0000042");
    EXPECT_EQ(j["mac"], "MAC:001a2b3c4d5e");
    EXPECT_EQ(j["tool_version"], "1.0.0");
    ASSERT_EQ(j["steps"].size(), 9u);
    for (const auto& s : j["steps"]) EXPECT_EQ(s["verdict"], "pass") << s;
    EXPECT_EQ(j["steps"][8]["line"], "$SLV:Ethernet port test pass.\n");
    EXPECT_EQ(j["summary"]["passed"], 9);
    EXPECT_EQ(j["exit_status"], 0);
    EXPECT_LE(j["start"].get<std::string>(), j["end"].get<std::string>());

    const std::string xml = read_file(junit);
    EXPECT_EQ(xml_problem(xml), "") << xml;
    EXPECT_NE(xml.find("tests=\"9\" failures=\"0\" errors=\"0\""), std::string::npos) << xml;
    EXPECT_TRUE(dir.files("/reports") == std::vector<std::string>{"run.xml"}) << "temporary file left behind";
}

TEST(HostRun, FailingStepGivesExitOneAndTheRecordSaysWhich) {
    fake_options o;
    o.run = golden_run("Ethernet port test fail!!!!!!\n");
    FakeRelay relay(o);
    temp_dir dir;
    const RunResult r = run(host({"--port", relay.path(), "run", "--record-dir", dir.path}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("] FAIL  Ethernet port test fail!!!!!!"), std::string::npos) << r.out;
    const nlohmann::json j = only_record(dir);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["steps"][8]["name"], "Ethernet");
    EXPECT_EQ(j["steps"][8]["verdict"], "fail");
    EXPECT_EQ(j["summary"]["failed"], 1);
    EXPECT_EQ(j["exit_status"], 1);
}

TEST(HostRun, ListeningRelayIsBroughtIntoServiceWithGuardB) {
    fake_options o;
    o.listening = true;
    o.run = golden_run();
    FakeRelay relay(o);
    temp_dir dir;
    const RunResult r = run(host({"--port", relay.path(), "run", "--record-dir", dir.path}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<int> codes = relay.codes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], 35);  // unanswered while listening
    EXPECT_EQ(codes[1], 44);
    EXPECT_EQ(std::vector<int>(codes.end() - 3, codes.end()), (std::vector<int>{64, 68, 54}));
    EXPECT_NE(r.out.find("is listening: asking for test mode"), std::string::npos) << r.out;
    EXPECT_EQ(only_record(dir)["summary"]["passed"], 9);
}

TEST(HostRun, WaitsForTheEndOfARunInProgress) {
    fake_options o;
    // An earlier run still sends lines past the link check's 2 s.
    o.earlier_run = lines({"Send test data to CANa\n", "CANa test pass.\n", "Start reading Solvane versions...\n",
                           "Start USB1 port test...\n", "USB1 test pass!\n", "Start USB2 port test...\n",
                           "USB2 test pass!\n", "======Solvane test done======\n"},
                          500);
    o.run = golden_run();
    FakeRelay relay(o);
    temp_dir dir;
    const RunResult r = run(host({"--port", relay.path(), "run", "--record-dir", dir.path}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("busy with a test run; waiting for its end"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("relay: USB2 test pass!"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("is listening"), std::string::npos) << r.out;
    // Only the host's own run is recorded.
    const nlohmann::json j = only_record(dir);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["steps"].size(), 9u);
    EXPECT_EQ(j["lines"].size(), golden_run().size());
}

TEST(HostRun, SilentGoldenUnitEndsWithinItsTimeLimit) {
    fake_options o;
    o.answers = false;
    FakeRelay relay(o);
    temp_dir dir;
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run(host({"--port", relay.path(), "run", "--record-dir", dir.path}));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    // One clear line: the port and what was awaited. The stated limit is the
    // link check (2 s) plus the test-mode wait (15 s).
    EXPECT_EQ(r.err, "bench_check_host: no answer from the Golden unit on " + relay.path() +
                         " within 15 s (awaited: answer 45 to test-mode request 44)\n");
    EXPECT_LT(took, 17.0 + 5.0);
    EXPECT_GE(took, 17.0 - 0.5);
    // Test-mode requests were repeated while waiting.
    int test_mode = 0;
    for (int c : relay.codes()) test_mode += c == 44;
    EXPECT_GE(test_mode, 3);
    EXPECT_TRUE(dir.files().empty()) << "no run, no record";
}

TEST(HostRun, CtrlCKeepsTheRecordSoFarMarkedInterrupted) {
    fake_options o;
    o.run = golden_run();
    FakeRelay relay(o);
    relay.hold_after(8);  // after "CANa test pass." comes nothing
    temp_dir dir;
    Process p(host({"--port", relay.path(), "run", "--record-dir", dir.path}));
    ASSERT_TRUE(p.wait_for_out("PASS  FTDIA test pass.", 20000)) << p.out() << p.err();
    p.signal(SIGINT);
    ASSERT_TRUE(p.wait(10000));
    const RunResult r = p.result();
    relay.release();
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.out.find("Interrupted."), std::string::npos) << r.out;
    const nlohmann::json j = only_record(dir);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["status"], "interrupted");
    EXPECT_EQ(j["interrupted"], true);
    EXPECT_EQ(j["exit_status"], 130);
    ASSERT_EQ(j["steps"].size(), 2u);
    EXPECT_EQ(j["steps"][1]["name"], "FTDIA");
}

TEST(HostRun, EndsOnSigtermWhileItsOutputIsBlocked) {
    fake_options o;
    o.run = lines(std::vector<std::string>(2500, "Waiting for tested unit ready......"), 0);
    o.end_run = false;
    o.split_lines = false;
    FakeRelay relay(o);
    temp_dir dir;
    // Standard output into a pipe that nobody reads.
    const std::string fifo = dir.path + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int holder = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    RunSpec s = host({});
    s.argv = {"/bin/sh", "-c",
              "exec " + program_path("bench_check_host") + " --port " + relay.path() + " run --record-dir " + dir.path +
                  "/records > " + fifo};
    Process p(s);
    const auto queued = [&] {
        int n = 0;
        return ioctl(holder, FIONREAD, &n) == 0 ? n : 0;
    };
    ASSERT_TRUE(wait_until([&] { return queued() >= 60000; }, 30000)) << queued() << p.err();
    p.signal(SIGTERM);
    EXPECT_TRUE(p.wait(5000)) << "still running with its output blocked";
    const RunResult r = p.result();
    close(holder);
    EXPECT_EQ(r.status, 143) << r.err;
    const std::vector<std::string> records = dir.files("/records");
    ASSERT_EQ(records.size(), 1u);
    const nlohmann::json j = nlohmann::json::parse(read_file(dir.path + "/records/" + records[0]), nullptr, false);
    EXPECT_EQ(j["status"], "interrupted");
    EXPECT_EQ(j["signal"], SIGTERM);
}

TEST(HostRun, StartedWithoutStandardDescriptors) {
    // Closed standard descriptors are taken by /dev/null, so the port never
    // becomes standard output or input.
    const std::vector<std::vector<int>> kClosed = {{1}, {0, 1, 2}, {0, 2}};
    for (const std::vector<int>& closed : kClosed) {
        fake_options o;
        o.run = golden_run();
        FakeRelay relay(o);
        temp_dir dir;
        RunSpec s = host({"--port", relay.path(), "run", "--record-dir", dir.path});
        s.closed_fds = closed;
        const RunResult r = run(s);
        EXPECT_EQ(r.status, 0) << closed.size();
        EXPECT_EQ(relay.raw_received().find("Serial number"), std::string::npos) << closed.size();
        EXPECT_EQ(relay.codes(), (std::vector<int>{35, 64, 68, 54})) << closed.size();
        EXPECT_EQ(only_record(dir)["summary"]["passed"], 9) << closed.size();
    }
}

TEST(HostRun, RunWithoutSerialNumberFile) {
    fake_options o;
    o.serial_file = false;
    o.run = golden_run();
    FakeRelay relay(o);
    temp_dir dir;
    const RunResult r = run(host({"--port", relay.path(), "run", "--record-dir", dir.path}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("no serial number file"), std::string::npos) << r.out;
    const std::vector<std::string> files = dir.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("unknown_", 0), 0u) << files[0];
    EXPECT_TRUE(only_record(dir)["serial_number"].is_null());
}

// ------------------------------------------------------- one-shot ----

struct command_case {
    std::string name;
    std::vector<std::string> args;
    fake_options relay;
    int status;
    std::vector<int> codes;  // requests the relay received, in order
    std::string out;         // expected in standard output
};

void PrintTo(const command_case& c, std::ostream* os) { *os << c.name; }

fake_options relay_with(bool link_mark_pass = true, bool tested = true) {
    fake_options o;
    o.link_mark_pass = link_mark_pass;
    o.tested_unit_answers = tested;
    return o;
}

class HostCommand : public testing::TestWithParam<command_case> {};

TEST_P(HostCommand, RequestsAndAnswers) {
    const command_case& c = GetParam();
    FakeRelay relay(c.relay);
    std::vector<std::string> args = {"--port", relay.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run(host(args));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(relay.codes(), c.codes) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostCommand,
    testing::Values(
        command_case{"serial_read", {"serial-number"}, relay_with(), 0, {35, 64, 68}, "Serial number: SLV-TEST-0000042\n"},
        command_case{"mac", {"mac"}, relay_with(), 0, {35, 60}, "MAC:001a2b3c4d5e\n"},
        command_case{"versions", {"versions"}, relay_with(), 0, {35, 62}, "Software versions: complete"},
        command_case{"hbm_start", {"hbm", "start", "-v", "2"}, relay_with(), 0, {35, 56}, "hbm_test started"},
        command_case{"hbm_stop", {"hbm", "stop"}, relay_with(), 0, {35, 58}, "hbm_test stopped"},
        command_case{"gpo", {"gpo"}, relay_with(), 0, {35, 72}, "outputs toggled"},
        command_case{"link_mark_pass", {"link-mark"}, relay_with(true), 0, {35, 74}, "CAN link-mark test pass\n"},
        command_case{"link_mark_fail", {"link-mark"}, relay_with(false), 1, {35, 74}, "relay: Vorlak test fail."},
        command_case{"power_off", {"power-off", "--yes"}, relay_with(), 0, {35, 39}, "The Golden unit powers off."}),
    [](const testing::TestParamInfo<command_case>& i) { return i.param.name; });

TEST(HostCommands, SerialNumberSetThenRead) {
    FakeRelay relay(relay_with());
    const RunResult set = run(host({"--port", relay.path(), "serial-number", "set", "NEW-SERIAL-12345"}));
    EXPECT_EQ(set.status, 0) << set.out << set.err;
    EXPECT_EQ(relay.codes(), (std::vector<int>{35, 66, 70}));
    const std::vector<message_record> req = relay.requests();
    ASSERT_EQ(req.size(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(req[1].data), 8), "NEW-SERI");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(req[2].data), 8), "AL-12345");
    EXPECT_EQ(req[1].header & 0x0f, 8);
    EXPECT_EQ(relay.stored_serial(), "NEW-SERIAL-12345");
    const RunResult read = run(host({"--port", relay.path(), "serial-number"}));
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("Serial number: NEW-SERIAL-12345\n"), std::string::npos) << read.out;

    // A short one clears the second half.
    EXPECT_EQ(run(host({"--port", relay.path(), "serial-number", "set", "SHORT"})).status, 0);
    EXPECT_EQ(relay.stored_serial(), "SHORT");
}

TEST(HostCommands, TestedUnitThatDoesNotAnswer) {
    FakeRelay relay(relay_with(true, false));
    const RunResult r = run(host({"--port", relay.path(), "mac"}));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("within 10 s (awaited: answer 61 to MAC address request 60; the relay answers only when "
                         "the tested unit answers it)"),
              std::string::npos)
        << r.err;
}

TEST(HostCommands, PowerOffAsksFirst) {
    FakeRelay relay(relay_with());
    const RunResult no = run(host({"--port", relay.path(), "power-off"}, "no\n"));
    EXPECT_EQ(no.status, 1) << no.out << no.err;
    EXPECT_NE(no.out.find("Power off the Golden unit on " + relay.path() + "?"), std::string::npos) << no.out;
    EXPECT_NE(no.out.find("not confirmed; nothing sent"), std::string::npos) << no.out;
    const RunResult eof = run(host({"--port", relay.path(), "power-off"}));
    EXPECT_EQ(eof.status, 1) << eof.out << eof.err;
    EXPECT_TRUE(relay.codes().empty());
    const RunResult yes = run(host({"--port", relay.path(), "power-off"}, "yes\n"));
    EXPECT_EQ(yes.status, 0) << yes.out << yes.err;
    EXPECT_EQ(relay.codes(), (std::vector<int>{35, 39}));
}

// ---------------------------------------------------------- usage ----

struct usage_case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string text;  // in standard output or standard error
};

void PrintTo(const usage_case& c, std::ostream* os) { *os << c.name; }

class HostUsage : public testing::TestWithParam<usage_case> {};

TEST_P(HostUsage, StatusAndText) {
    const usage_case& c = GetParam();
    FakeRelay relay(relay_with());
    std::vector<std::string> args = {"--port", relay.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run(host(args));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(relay.codes().empty()) << "nothing may be sent";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostUsage,
    testing::Values(usage_case{"no_command", {}, 64, "a command is required: run,"},
                    usage_case{"unknown_command", {"bogus"}, 64, "bogus"},
                    usage_case{"unknown_option", {"run", "--fast"}, 64, "--fast"},
                    usage_case{"serial_too_long", {"serial-number", "set", "12345678901234567"}, 64,
                               "at most 16 fit; refused"},
                    usage_case{"serial_missing", {"serial-number", "set"}, 64, "SERIAL is required"},
                    usage_case{"hbm_args_too_long", {"hbm", "start", "-v", "123456"}, 64, "at most 7 characters"},
                    usage_case{"hbm_without_action", {"hbm"}, 64, "hbm start|stop"},
                    usage_case{"help", {"--help"}, 0, "serial-number"},
                    usage_case{"run_help", {"run", "--help"}, 0, "--record-dir"},
                    usage_case{"version", {"--version"}, 0, "bench_check_host 1.0.0"}),
    [](const testing::TestParamInfo<usage_case>& i) { return i.param.name; });

// ------------------------------------------------------- messages ----

// Each message is one line on standard error, starting with the program's
// name. "@/" in an argument or the line stands for a folder of the case's own
// (its working folder, holding notes.db, not a database, and bad.json, not
// JSON). A line ending in "\n" is the whole of standard error; otherwise
// standard error starts with it.
struct message_case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

void PrintTo(const message_case& c, std::ostream* os) { *os << c.name; }

class HostMessage : public testing::TestWithParam<message_case> {};

std::string with_dir(std::string text, const std::string& dir) {
    for (size_t at = text.find("@/"); at != std::string::npos; at = text.find("@/", at + dir.size()))
        text.replace(at, 1, dir);
    return text;
}

TEST_P(HostMessage, StatusAndOneLine) {
    const message_case& c = GetParam();
#ifndef HOST_HAS_DATABASE
    // A build without the database (the i386 one) says only that.
    if (c.name == "import_not_json" || c.name == "history_names_the_database" || c.name == "serve_names_the_database")
        GTEST_SKIP() << "this build has no database";
#endif
    temp_dir dir;
    {
        std::ofstream(dir.path + "/notes.db") << std::string(8192, 'x');
        std::ofstream(dir.path + "/bad.json") << "{\"run_id\": x}";
    }
    // A query reads a database that is there (and makes none).
    if (c.name == "history_names_the_database") {
        mkdir((dir.path + "/none").c_str(), 0755);
        ASSERT_EQ(run(host({"--db", dir.path + "/line.db", "import", dir.path + "/none"})).status, 0);
    }
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(with_dir(a, dir.path));
    RunSpec s = host(args);
    s.cwd = dir.path;
    const RunResult r = run(s);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string want = with_dir(c.err, dir.path);
    if (!want.empty() && want.back() == '\n') EXPECT_EQ(r.err, want) << r.out;
    else EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (c.status == 64) {
        // A usage error makes nothing: no database, no folder.
        std::vector<std::string> files = dir.files();
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"bad.json", "notes.db"}));
    }
}

const std::string kCommandList =
    "run, import, history, yield, spool, serve, serial-number, mac, versions, hbm, gpo, link-mark, power-off, "
    "tested-test-mode or config";
const std::string kNotOpened =
    " is not a database this program opens (postgresql://, postgres://, key=value ... or an SQLite file's path); "
    "nothing was opened\n";

INSTANTIATE_TEST_SUITE_P(
    Table, HostMessage,
    testing::Values(
        message_case{"mistyped_scheme",
                     {"--db", "postgresq://line@dbhost/line", "history", "X"},
                     64,
                     "bench_check_host: --db postgresq://line@dbhost/line: postgresq://" + kNotOpened},
        message_case{"other_scheme_password_masked",
                     {"--db", "mysql://line:secret@dbhost/line?password=again", "yield"},
                     64,
                     "bench_check_host: --db mysql://line:***@dbhost/line?password=***: mysql://" + kNotOpened},
        message_case{"scheme_refused_for_import", {"--db", "sqlite:///x.db", "import", "@/bad.json"}, 64,
                     "bench_check_host: --db sqlite:///x.db: sqlite://" + kNotOpened},
        message_case{"scheme_refused_for_run", {"--db", "file://line.db", "--port", "/dev/null", "run"}, 64,
                     "bench_check_host: --db file://line.db: file://" + kNotOpened},
        message_case{"unknown_command", {"histroy", "X"}, 64,
                     "bench_check_host: unknown command 'histroy'; the commands are " + kCommandList +
                         " (see bench_check_host --help)\n"},
        message_case{"unknown_command_after_options", {"--db", "@/line.db", "histroy"}, 64,
                     "bench_check_host: unknown command 'histroy'"},
        message_case{"hbm_alone", {"hbm"}, 64,
                     "bench_check_host: hbm needs an action: hbm start|stop (see bench_check_host hbm --help)\n"},
        message_case{"hbm_other", {"hbm", "go"}, 64,
                     "bench_check_host: hbm needs an action: hbm start|stop ('go' is neither) (see bench_check_host "
                     "hbm --help)\n"},
        message_case{"history_empty_serial", {"history", ""}, 64,
                     "bench_check_host: history needs a serial number (SERIAL is empty) (see bench_check_host "
                     "history --help)\n"},
        message_case{"unknown_option", {"run", "--fast"}, 64,
                     "bench_check_host: The following argument was not expected: --fast (see bench_check_host run "
                     "--help)\n"},
        message_case{"serial_missing", {"serial-number", "set"}, 64,
                     "bench_check_host: SERIAL is required (see bench_check_host serial-number set --help)\n"},
        message_case{"import_not_json", {"--db", "@/line.db", "import", "@/bad.json"}, 1,
                     "bench_check_host: refused: @/bad.json: not JSON at byte 12\n"},
        message_case{"history_names_the_database", {"--db", "@/line.db", "history", "U1"}, 1,
                     "bench_check_host: no run of serial number U1 is stored in @/line.db\n"},
        message_case{"serve_names_the_database", {"--db", "@/notes.db", "serve", "--listen", "127.0.0.1:0"}, 2,
                     "bench_check_host: cannot use the database @/notes.db: file is not a database\n"},
        message_case{"server_password_masked",
                     {"--db", "postgresql://line:secret@127.0.0.1:1/line", "history", "U1"},
                     2,
                     "bench_check_host: cannot use the database postgresql://line:***@127.0.0.1:1/line: "}),
    [](const testing::TestParamInfo<message_case>& i) { return i.param.name; });

// Each command's --help: its own values, limits and statuses, and the page.
TEST(HostUsage, EachCommandsHelpIsItsOwn) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> has, lacks;
    } cases[] = {
        {{"serial-number", "set", "--help"}, {"SERIAL REQUIRED", "Exit status: 0"}, {"TEXT", "stored in the database"}},
        {{"import", "--help"}, {"PATH ... REQUIRED", "64 MiB", "3 a record could not be stored"}, {"link check", "TEXT"}},
        {{"history", "--help"}, {"SERIAL REQUIRED", "2 the database cannot be used"}, {"link check", "TEXT"}},
        {{"yield", "--help"}, {"--since DATE", "--station NAME", "every stored run"}, {"link check", "TEXT"}},
        {{"serve", "--help"}, {"--listen ADDR:PORT", "no default here", "Exit status: 0 ended by SIGINT"},
         {"link check"}},
        {{"run", "--help"}, {"--record-dir DIR", "--junit FILE", "60 s", "3 the run was not stored"}, {"TEXT"}},
        {{"hbm", "--help"}, {"start", "within 10 s"}, {"database"}},
        {{"tested-test-mode", "--help"}, {"within 40 s", "Exit status: 0"}, {"TEXT"}},
        {{"config", "--help"}, {"64 an unknown key"}, {"TEXT"}},
        {{"--help"}, {"--port DEVICE", "--db URL", "--station NAME", "129", "143"}, {"TEXT"}},
    };
    for (const auto& c : cases) {
        const RunResult r = run(host(c.args));
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string& w : c.has) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
        for (const std::string& w : c.lacks) EXPECT_EQ(r.out.find(w), std::string::npos) << w << "\n" << r.out;
        const std::string end = "See bench_check_host(1).\n";
        EXPECT_TRUE(r.out.size() >= end.size() && r.out.compare(r.out.size() - end.size(), end.size(), end) == 0)
            << r.out;
    }
}

TEST(HostUsage, PortWithoutPermissionNamesItsGroup) {
    // A port this user may not open: a pseudo-terminal of root's, opened as
    // nobody.
    FakeRelay relay(relay_with());
    struct stat st {};
    ASSERT_EQ(stat(relay.path().c_str(), &st), 0);
    ASSERT_EQ(chmod(relay.path().c_str(), 0660), 0);
    RunSpec s = host({});
    s.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program_path("bench_check_host"),
              "--port", relay.path(), "mac"};
    const RunResult r = run(s);
    chmod(relay.path().c_str(), st.st_mode & 07777);
    EXPECT_EQ(r.status, 2) << r.err;
    const group* g = getgrgid(st.st_gid);
    const std::string name = g != nullptr && st.st_gid != 0 ? g->gr_name : "dialout";
    EXPECT_EQ(r.err, "bench_check_host: cannot open " + relay.path() + ": Permission denied (only members of the group " +
                         name + " may open it: sudo usermod -aG " + name +
                         " $USER, then log in again) (the Golden unit cannot be reached)\n");
}

TEST(HostUsage, PortThatCannotBeOpened) {
    const RunResult r = run(host({"--port", "/dev/no-such-port", "mac"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "bench_check_host: cannot open /dev/no-such-port: No such file or directory (the Golden unit "
                     "cannot be reached)\n");
}

}  // namespace
