// The host program reading a run as a real line delivers it: split into
// 62-byte pieces (a USB serial adapter), pieces of random sizes and single
// bytes; lines without their line end, noise and NUL bytes before tags, cut
// lines, a port that hangs up, a relay that floods the port, an output
// nobody reads, and planted temporary names. The program runs through the
// bench runner against the stand-in relay.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench.h"
#include "fake_relay.h"
#include "golden_run.h"
#include "host_support.h"

using namespace bench;

namespace {

using host_support::read_file;
using host_support::temp_dir;

RunSpec host(const std::vector<std::string>& args) { return host_support::host_spec(args); }

std::string tagged(const std::string& text) { return "$SLV:" + text + "\r\n"; }

// A run whose USB1 step fails and whose MAC step began and told nothing
// before the next step began. unterminated: the USB1 verdict has no line
// end; noisy: NUL bytes and noise before every third tag. In 62-byte
// pieces, a piece ends inside the tag of the USB1 verdict.
std::string run_bytes(bool unterminated, bool noisy) {
    // Without the dates; a note with a C1 control and a byte that is not
    // UTF-8; USB1 fails; the MAC step tells nothing.
    const std::vector<std::string> texts = golden_run::replaced(
        golden_run::texts(), {{"Solvane self test software V2.01\n",
                               {"Solvane self test software V2.01 (build 20240101)\xc2\x9b" "31m\xff\n"}},
                              {"Mon Jan  1 10:00:00 UTC 2024\n", {}},
                              {"USB1 test pass!\n", {"USB1 test fail!"}},
                              {"MAC:001a2b3c4d5e\r\n", {}},
                              {"Mon Jan  1 10:01:00 UTC 2024\n", {}}});
    std::string bytes;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (noisy && i % 3 == 0) bytes += std::string("\0\0\xff~ \r\n\0", 8);
        bytes += texts[i] == "USB1 test fail!" && unterminated ? "$SLV:" + texts[i] : tagged(texts[i]);
    }
    return bytes;
}

const char kSteps[] = "SuperB=pass FTDIA=pass CANa=pass CANb=pass sVersions=pass USB1=fail USB2=pass GetMAC=dead "
                      "Ethernet=pass ";

std::string steps_of(const nlohmann::json& j) {
    std::string out;
    for (const auto& s : j["steps"]) out += s["name"].get<std::string>() + "=" + s["verdict"].get<std::string>() + " ";
    return out;
}

nlohmann::json only_record(const temp_dir& dir) {
    const std::vector<std::string> files = dir.files();
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return nlohmann::json::object();
    return nlohmann::json::parse(read_file(dir.path + "/" + files[0]), nullptr, false);
}

std::vector<size_t> random_pieces() {
    std::mt19937 gen(23);
    std::uniform_int_distribution<size_t> size(1, 97);
    std::vector<size_t> out;
    for (int i = 0; i < 200; ++i) out.push_back(size(gen));
    return out;
}

// ------------------------------------------------------------ pieces ----

struct stream_case {
    const char* name;
    bool unterminated;
    bool noisy;
    std::vector<size_t> pieces;
};

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

class HostStream : public testing::TestWithParam<stream_case> {};

// However the run is split, every line and every verdict is found: the
// failed step fails the run, the step that told nothing is dead.
TEST_P(HostStream, EveryVerdictIsFoundWhateverTheSplit) {
    const stream_case& c = GetParam();
    fake_options o;
    o.run_bytes = run_bytes(c.unterminated, c.noisy);
    o.piece_sizes = c.pieces;
    FakeRelay relay(o);
    ASSERT_TRUE(relay.ok());
    temp_dir dir;
    const RunResult r = run(host({"--port", relay.path(), "run", "--record-dir", dir.path}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const nlohmann::json j = only_record(dir);
    EXPECT_EQ(steps_of(j), kSteps) << r.out;
    EXPECT_EQ(j["lines"].size(), 20u) << r.out;
    EXPECT_EQ(j["status"], "complete");
    EXPECT_NE(r.out.find("] FAIL  USB1 test fail!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] DEAD  GetMAC"), std::string::npos) << r.out;
    // C1 controls and bytes that are not UTF-8 do not reach the terminal.
    EXPECT_NE(r.out.find("software V2.01 (build 20240101)?31m?"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(r.out.find('\xff'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Splits, HostStream,
    testing::Values(stream_case{"whole", false, false, {}}, stream_case{"pieces_of_62", false, false, {62}},
                    stream_case{"random_pieces", false, false, random_pieces()},
                    stream_case{"byte_by_byte", false, false, {1}},
                    stream_case{"unterminated_whole", true, false, {}},
                    stream_case{"unterminated_pieces_of_62", true, false, {62}},
                    stream_case{"unterminated_byte_by_byte", true, false, {1}},
                    stream_case{"noisy_whole", false, true, {}}, stream_case{"noisy_pieces_of_62", false, true, {62}},
                    stream_case{"noisy_random_pieces", true, true, random_pieces()}),
    [](const testing::TestParamInfo<stream_case>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------- long lines ----

// A line keeps its whole text up to 4 KiB; a longer one is cut there and
// marked, and its step never passes.
TEST(HostLongLine, KeptWholeOrMarkedCut) {
    const std::string usb2 = "USB2 test " + std::string(300, '.') + " fail!";
    const std::string detail = "USB1 port " + std::string(5000, 'x');
    fake_options o;
    o.run_bytes = tagged("Start USB1 port test...\n") + tagged(detail) + tagged("USB1 test pass!\n") +
                  tagged("Start USB2 port test...\n") + tagged(usb2) + tagged("Start Ethernet test...\n") +
                  tagged("Ethernet port test pass.\n");
    o.piece_sizes = {62};
    FakeRelay relay(o);
    temp_dir dir;
    const RunResult r = run(host({"--port", relay.path(), "run", "--record-dir", dir.path}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const nlohmann::json j = only_record(dir);
    EXPECT_EQ(steps_of(j), "USB1=dead USB2=fail Ethernet=pass ");
    EXPECT_EQ(j["steps"][0]["truncated"], true);
    EXPECT_EQ(j["steps"][1]["line"], "$SLV:" + usb2);
    ASSERT_EQ(j["lines"].size(), 7u);
    EXPECT_EQ(j["lines"][1]["raw"], ("$SLV:" + detail).substr(0, 4096));
    EXPECT_EQ(j["lines"][1]["truncated"], true);
    EXPECT_FALSE(j["lines"][2].contains("truncated"));
    EXPECT_EQ(j["truncated"], true);
    EXPECT_NE(r.out.find("[cut at 4096 bytes]"), std::string::npos) << r.out;
}

// ------------------------------------------------------------ hang-up ----

struct hang_up_case {
    const char* name;
    std::vector<std::string> command;
    int request;  // the relay hangs up when it comes (-1: at the end of the run's bytes)
};

void PrintTo(const hang_up_case& c, std::ostream* os) { *os << c.name; }

class HostHangUp : public testing::TestWithParam<hang_up_case> {};

// A port that hangs up ends the command at once with status 2 and one line
// naming the port; a run's record is kept, marked, with every line that
// came, the last unfinished one too.
TEST_P(HostHangUp, EndsAtOnceWithStatusTwo) {
    const hang_up_case& c = GetParam();
    fake_options o;
    o.run_bytes = tagged("Send test data to SuperB\n") + tagged("SuperB test pass.\n") + "$SLV:USB1 test fail!";
    o.hang_up_at_end = c.request < 0;
    o.hang_up_on_request = c.request;
    FakeRelay relay(o);
    temp_dir dir;
    std::vector<std::string> args = {"--port", relay.path()};
    args.insert(args.end(), c.command.begin(), c.command.end());
    if (c.command[0] == "run") args.insert(args.end(), {"--record-dir", dir.path});
    RunSpec spec = host(args);
    spec.deadline_ms = 30000;
    const RunResult r = run(spec);
    ASSERT_TRUE(r.exited) << "still running at its deadline";
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "bench_check_host: the serial port " + relay.path() +
                         " hung up (its other end is gone: adapter unplugged or cable cut); the Golden unit cannot "
                         "be reached\n");
    if (c.command[0] != "run") return;
    const nlohmann::json j = only_record(dir);
    EXPECT_EQ(j["status"], "hung-up");
    EXPECT_EQ(j["hung_up"], true);
    EXPECT_EQ(j["exit_status"], 2);
    EXPECT_EQ(steps_of(j), "SuperB=pass USB1=fail ");
}

INSTANTIATE_TEST_SUITE_P(Commands, HostHangUp,
                         testing::Values(hang_up_case{"run", {"run"}, -1}, hang_up_case{"mac", {"mac"}, 60},
                                         hang_up_case{"serial_number", {"serial-number"}, 64},
                                         hang_up_case{"serial_number_set", {"serial-number", "set", "SLV-1"}, 66},
                                         hang_up_case{"link_check", {"versions"}, 35}),
                         [](const testing::TestParamInfo<hang_up_case>& i) { return std::string(i.param.name); });

// -------------------------------------------------------------- flood ----

struct flood_case {
    const char* name;
    const char* line;
    int count;
    size_t lines_kept;
};

void PrintTo(const flood_case& c, std::ostream* os) { *os << c.name; }

class HostFlood : public testing::TestWithParam<flood_case> {};

// A run with more lines or steps than a run holds stops there, says so,
// and ends with status 2, its record marked as flooded.
TEST_P(HostFlood, StopsAtTheLimit) {
    const flood_case& c = GetParam();
    fake_options o;
    for (int i = 0; i < c.count; ++i) o.run_bytes += tagged(c.line);
    FakeRelay relay(o);
    temp_dir dir;
    const RunResult r = run(host({"--port", relay.path(), "run", "--record-dir", dir.path}));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("flooded the port: more than 2000 lines or 200 steps"), std::string::npos) << r.err;
    const nlohmann::json j = only_record(dir);
    EXPECT_EQ(j["status"], "flooded");
    EXPECT_EQ(j["flooded"], true);
    EXPECT_EQ(j["exit_status"], 2);
    EXPECT_EQ(j["lines"].size(), c.lines_kept);
}

INSTANTIATE_TEST_SUITE_P(Limits, HostFlood,
                         testing::Values(flood_case{"lines", "Waiting for tested unit ready......", 2500, 2000},
                                         flood_case{"steps", "USB1 test pass!\n", 300, 199}),
                         [](const testing::TestParamInfo<flood_case>& i) { return std::string(i.param.name); });

// ---------------------------------------------------- blocked output ----

// An output that nobody reads does not hold the run up: the run is read to
// its end, the terminal copy drops lines and says how many.
TEST(HostBlockedOutput, DoesNotStopThePortFromBeingRead) {
    temp_dir dir;
    const std::string fifo = dir.path + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int holder = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // open, never read
    ASSERT_GE(holder, 0);
    fake_options o;
    for (int i = 0; i < 1500; ++i) o.run_bytes += tagged("Waiting for tested unit ready......");
    o.run_bytes += tagged("Send test data to SuperB\n") + tagged("SuperB test pass.\n");
    FakeRelay relay(o);
    RunSpec spec = host({"--port", relay.path(), "run", "--record-dir", dir.path + "/records"});
    spec.stdout_file = fifo;
    spec.deadline_ms = 25000;  // a stdout write that blocks the run waits 30 s
    const RunResult r = run(spec);
    close(holder);
    ASSERT_TRUE(r.exited) << "still running at its deadline";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" lines of output were not shown (standard output blocked for 5 s)"), std::string::npos)
        << r.err;
    const std::vector<std::string> records = dir.files("/records");
    ASSERT_EQ(records.size(), 1u);
    const nlohmann::json j = nlohmann::json::parse(read_file(dir.path + "/records/" + records[0]), nullptr, false);
    EXPECT_EQ(j["lines"].size(), 1502u);
    EXPECT_EQ(steps_of(j), "SuperB=pass ");
}

// ------------------------------------------------------ temporary files ----

// A report's temporary file is a fresh name: planted links at the names
// it could have are never followed, and a long report name still fits.
TEST(HostTemporaryFile, PlantedLinksAreNotFollowedAndLongNamesFit) {
    fake_options o;
    o.run_bytes = tagged("Send test data to SuperB\n") + tagged("SuperB test pass.\n");
    FakeRelay relay(o);
    temp_dir dir;
    const std::string victim = dir.path + "/victim";
    {
        std::ofstream(victim) << "keep me\n";
    }
    ASSERT_EQ(mkdir((dir.path + "/reports").c_str(), 0700), 0);
    for (int pid = 1; pid <= 3000; ++pid)
        ASSERT_EQ(symlink(victim.c_str(), (dir.path + "/reports/.j.xml.tmp-" + std::to_string(pid)).c_str()), 0);
    const std::string long_name = std::string(250, 'r') + ".xml";
    for (const std::string& name : {std::string("j.xml"), long_name}) {
        const RunResult r = run(host({"--port", relay.path(), "run", "--record-dir", dir.path + "/records",
                                      "--junit", dir.path + "/reports/" + name}));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        struct stat st {};
        ASSERT_EQ(lstat((dir.path + "/reports/" + name).c_str(), &st), 0) << name.size();
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(read_file(dir.path + "/reports/" + name).find("<testsuites"), std::string::npos);
    }
    EXPECT_EQ(read_file(victim), "keep me\n");
    EXPECT_EQ(dir.files("/reports").size(), 2u);  // hidden names are not listed: no temporary file left
}

}  // namespace
