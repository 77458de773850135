// The line PC's host program against the real Golden relay daemon and
// tested-unit daemon on two emulated units, wired as on the line: SuperB to
// SuperB, FTDIA to FTDIA, both CAN buses, Ethernet between their network
// namespaces, USB sticks in the tested unit; the PC's serial port on the
// Golden unit's FTDIB. The tested unit is brought into test mode through its
// own console port, as the line's fixture does.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulated_line.h"
#include "host_support.h"
#include "xml_check.h"

using namespace bench;
using host_line::Line;
using host_line::kSerial;

namespace {

::testing::AssertionResult started(Line& line, bool relay = true) {
    std::string why;
    if (!line.start_tested(&why)) return ::testing::AssertionFailure() << why;
    if (relay && !line.start_relay(&why)) return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess();
}

using host_support::read_file;

struct temp_dir : host_support::temp_dir {
    temp_dir() : host_support::temp_dir("hostbench") {}
};

RunSpec host(const std::vector<std::string>& args) { return host_support::host_spec(args, "", 150000); }

nlohmann::json record_at(const std::string& path) {
    return nlohmann::json::parse(read_file(path), nullptr, false);
}

const std::vector<std::string> kSteps = {"SuperB", "FTDIA", "CANa", "CANb", "sVersions",
                                         "USB1", "USB2", "GetMAC", "Ethernet"};

void expect_steps(const nlohmann::json& j, const std::string& failing) {
    ASSERT_TRUE(j.is_object());
    ASSERT_EQ(j["steps"].size(), kSteps.size()) << j.dump(2);
    for (size_t i = 0; i < kSteps.size(); ++i) {
        EXPECT_EQ(j["steps"][i]["name"], kSteps[i]);
        EXPECT_EQ(j["steps"][i]["verdict"], kSteps[i] == failing ? "fail" : "pass") << j["steps"][i];
        EXPECT_EQ(j["steps"][i]["line"].get<std::string>().rfind("$SLV:", 0), 0u);
    }
}

TEST(HostOnBench, TwoPassingRunsOnOneRelay) {
    Line line;
    ASSERT_TRUE(line.eth.ok());
    ASSERT_TRUE(started(line));
    temp_dir dir;
    const std::string junit = dir.path + "/junit/run.xml";
    const RunResult first =
        run(host({"--port", line.pc.path(), "run", "--record-dir", dir.path + "/records", "--junit", junit}));
    ASSERT_EQ(first.status, 0) << first.out << first.err << line.relay_proc->err();
    EXPECT_NE(first.out.find("is listening: asking for test mode"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Serial number: " + std::string(kSerial)), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Summary: 9 steps, 9 passed, 0 failed, 0 dead;"), std::string::npos) << first.out;

    std::vector<std::string> files = dir.paths("/records");
    ASSERT_EQ(files.size(), 1u);
    const nlohmann::json j = record_at(files[0]);
    ASSERT_FALSE(j.is_discarded()) << read_file(files[0]);
    EXPECT_EQ(j["status"], "complete");
    EXPECT_EQ(j["serial_number"], kSerial);
    EXPECT_EQ(j["mac"], "MAC:001a2b3c4d5e");
    EXPECT_EQ(j["port"], line.pc.path());
    expect_steps(j, "");
    EXPECT_EQ(j["summary"]["steps"], 9);
    EXPECT_EQ(j["summary"]["passed"], 9);
    EXPECT_EQ(j["exit_status"], 0);
    EXPECT_GT(j["summary"]["wall_s"].get<double>(), 0.0);
    const std::string xml = read_file(junit);
    EXPECT_EQ(xml_problem(xml), "") << xml;
    EXPECT_NE(xml.find("tests=\"9\" failures=\"0\" errors=\"0\""), std::string::npos) << xml;

    // The relay stays in service: the second run goes straight to work.
    const RunResult second = run(host({"--port", line.pc.path(), "run", "--record-dir", dir.path + "/records"}));
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(second.out.find("is listening"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("Summary: 9 steps, 9 passed"), std::string::npos) << second.out;
    files = dir.paths("/records");
    EXPECT_EQ(files.size(), 2u);
}

TEST(HostOnBench, CutEthernetCableFailsThatStep) {
    Line line;
    ASSERT_TRUE(line.eth.ok());
    line.eth.cut(true);
    ASSERT_TRUE(started(line));
    temp_dir dir;
    const RunResult r = run(host({"--port", line.pc.path(), "run", "--record-dir", dir.path}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("] FAIL  Ethernet port test fail!!!!!!"), std::string::npos) << r.out;
    const std::vector<std::string> files = dir.paths();
    ASSERT_EQ(files.size(), 1u);
    const nlohmann::json j = record_at(files[0]);
    expect_steps(j, "Ethernet");
    EXPECT_EQ(j["summary"]["failed"], 1);
    EXPECT_EQ(j["exit_status"], 1);
}

TEST(HostOnBench, GoldenUnitThatNeverAnswers) {
    Line line;  // no relay running on the Golden unit
    temp_dir dir;
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run(host({"--port", line.pc.path(), "run", "--record-dir", dir.path}));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "bench_check_host: no answer from the Golden unit on " + line.pc.path() +
                         " within 15 s (awaited: answer 45 to test-mode request 44)\n");
    EXPECT_LT(took, 17.0 + 5.0);  // link check 2 s + test-mode wait 15 s
    EXPECT_TRUE(dir.paths().empty());
}

TEST(HostOnBench, SerialNumberSetThenReadThroughTheRelay) {
    Line line;
    ASSERT_TRUE(started(line));
    const RunResult set = run(host({"--port", line.pc.path(), "serial-number", "set", "SLV-NEW-77"}));
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    std::string content;
    ASSERT_TRUE(line.tested.serial_file(&content));
    EXPECT_EQ(content, "SLV-NEW-77");
    const RunResult read = run(host({"--port", line.pc.path(), "serial-number"}));
    EXPECT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_NE(read.out.find("Serial number: SLV-NEW-77\n"), std::string::npos) << read.out;
}

TEST(HostOnBench, CtrlCInTheMiddleOfARun) {
    Line line;
    ASSERT_TRUE(line.eth.ok());
    ASSERT_TRUE(started(line));
    temp_dir dir;
    Process p(host({"--port", line.pc.path(), "run", "--record-dir", dir.path}));
    ASSERT_TRUE(p.wait_for_out("PASS  SuperB test pass.", 60000)) << p.out() << p.err();
    p.signal(SIGINT);
    ASSERT_TRUE(p.wait(10000)) << p.out();
    const RunResult r = p.result();
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    const std::vector<std::string> files = dir.paths();
    ASSERT_EQ(files.size(), 1u);
    const nlohmann::json j = record_at(files[0]);
    EXPECT_EQ(j["status"], "interrupted");
    EXPECT_EQ(j["interrupted"], true);
    EXPECT_EQ(j["exit_status"], 130);
    ASSERT_GE(j["steps"].size(), 1u);
    EXPECT_LT(j["steps"].size(), kSteps.size());
    EXPECT_EQ(j["steps"][0]["name"], "SuperB");
}

}  // namespace
