// The self-test tool's identity, USB, serial link and Ethernet reads on
// emulated units: the tested unit answering a Golden side over SuperB, the
// Golden unit's verdict lines, and the standalone verdicts.
//
// The tool's code runs in reads_driver (the tested unit's service loop, a
// Golden unit's steps, or standalone steps) and, for the end-to-end checks,
// in the tested-unit daemon itself. Where only one side matters, the test
// plays the other side on a port of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guards.h"
#include "reads_support.h"

namespace {

using namespace reads_test;
using bench::Bytes;

constexpr const char* kDriver = "reads_driver";

// More than the 100 bytes that a version read needs to count as output.
const std::string kVersions =
    "get_sw_versions 1.2\nkernel: 4.19.0-slv\nrootfs: 2024.11\nventora: 2.3.1\nhbm: 1.7\nfw: 1.04\n"
    "bootloader: 2013.07\n";
const std::string kVersionsWithoutHbm =
    "get_sw_versions 1.2\nkernel: 4.19.0-slv\nrootfs: 2024.11\nventora: 2.3.1\nfw: 1.04\n"
    "bootloader: 2013.07\nbuild: 2025-03-04T10:21:07\n";

bench::UnitOptions options_in(const std::string& netns = "") {
    bench::UnitOptions o;
    o.sw_versions = kVersions;
    o.netns = netns;
    return o;
}

// ------------------------------------------------------- tested unit ----

// Options in the given network namespace, or in bare's when none is given:
// the unit's programs never see the machine's own network.
bench::UnitOptions in_netns(bench::UnitOptions o, const BareNetns* bare) {
    if (o.netns.empty() && bare != nullptr) o.netns = bare->name();
    return o;
}

// A tested unit in service (reads_driver tested), with the test's ends on
// SuperB (the Golden side) and FTDIB (its console).
struct TestedUnit {
    std::unique_ptr<BareNetns> bare;
    bench::SolvaneUnit unit;
    PortReader superb;
    PortReader ftdib;
    std::unique_ptr<bench::Process> proc;

    explicit TestedUnit(const bench::UnitOptions& o)
        : bare(o.netns.empty() ? std::make_unique<BareNetns>() : nullptr),
          unit(in_netns(o, bare.get())),
          superb(bench::host_end(unit.superb())),
          ftdib(bench::host_end(unit.ftdib())) {}
    ~TestedUnit() {
        if (proc) proc->stop();
    }
};

// Starts the service and waits for its ready announcement 43 on FTDIB.
void start_service(TestedUnit& t) {
    ASSERT_TRUE(!t.bare || t.bare->ok()) << "no network namespace";
    t.proc = t.unit.start({kDriver, "tested"});
    ASSERT_TRUE(t.proc->started()) << "no namespace for the tested unit";
    message_record rec;
    ASSERT_TRUE(t.ftdib.frame(43, &rec, 20000)) << t.proc->out() << t.proc->err();
}

// Asks and expects a reply with this code and these data bytes.
void expect_reply(TestedUnit& t, uint8_t code, const std::vector<uint8_t>& data, uint8_t reply_code,
                  const std::vector<uint8_t>& reply_data) {
    message_record rec;
    ASSERT_TRUE(t.superb.ask(code, data, reply_code, &rec)) << "no reply " << int(reply_code) << " to " << int(code)
                                                            << "\n" << t.proc->out() << t.proc->err();
    EXPECT_EQ(data_of(rec), reply_data) << "reply to " << int(code);
}

// Asks and expects no reply at all within the wait.
void expect_no_reply(TestedUnit& t, uint8_t code, const std::vector<uint8_t>& data, int wait_ms) {
    t.superb.send(frame_of(code, data));
    uint8_t kind = 0;
    message_record rec;
    std::string line;
    bool got = t.superb.next(&kind, &rec, &line, wait_ms);
    EXPECT_FALSE(got) << "request " << int(code) << " answered with " << int(kind) << " code " << int(rec.code);
}

std::vector<uint8_t> text8(const char* s) { return std::vector<uint8_t>(s, s + 8); }

TEST(TestedUnit, SerialNumberIsWrittenInTwoHalvesAndReadBack) {
    bench::UnitOptions o = options_in();
    o.serial_number_file = "OLDFIRSTOLDSECND";
    TestedUnit t(o);
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    struct Step {
        uint8_t code;
        std::vector<uint8_t> data;
        uint8_t reply;
        std::vector<uint8_t> reply_data;
    };
    const std::vector<Step> steps = {
        {64, {}, 65, text8("OLDFIRST")},
        {68, {}, 69, text8("OLDSECND")},
        {66, text8("SLV-2025"), 67, {1}},
        {70, text8("-0000042"), 71, {1}},
        // A second 70 writes the file again with the new second half.
        {70, text8("-0000043"), 71, {1}},
        {64, {}, 65, text8("SLV-2025")},
        {68, {}, 69, text8("-0000043")},
        // Reading left the set state: a further 70 writes nothing.
        {70, text8("-0000044"), 71, {0}},
    };
    for (const auto& s : steps) ASSERT_NO_FATAL_FAILURE(expect_reply(t, s.code, s.data, s.reply, s.reply_data));
    std::string content;
    int mode = 0;
    ASSERT_TRUE(t.unit.serial_file(&content, &mode));
    EXPECT_EQ(content, "SLV-2025-0000043");
    // The service runs with a file-creation mask of 0, as the daemon does.
    EXPECT_EQ(mode & 07777, 0644);
}

// The unit's serial number folder as the running service sees it.
std::string serial_folder(const TestedUnit& t) {
    return "/proc/" + std::to_string(t.proc->init_pid()) + "/root/etc/qmt-ventora/";
}

std::string file_text(const std::string& path) { return bench::read_text_file(path); }

bool put_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// A file shorter than 16 bytes after a longer number: the halves hold the
// new number and zeros, never bytes of the older one.
TEST(TestedUnit, ShortSerialNumberFileLeavesNoOlderBytes) {
    bench::UnitOptions o = options_in();
    o.serial_number_file = "OLDFIRSTOLDSECND";
    TestedUnit t(o);
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 64, {}, 65, text8("OLDFIRST")));
    ASSERT_TRUE(put_file(serial_folder(t) + "hw_serial_no.txt", "XY"));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 64, {}, 65, {'X', 'Y', 0, 0, 0, 0, 0, 0}));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 68, {}, 69, std::vector<uint8_t>(8, 0)));
}

// A number with characters behind a zero byte would be stored cut short:
// it is refused and the file stays. A number shorter than 16 characters
// (zeros at its end only) is stored.
TEST(TestedUnit, SerialNumberWithAZeroInsideIsRefused) {
    bench::UnitOptions o = options_in();
    o.serial_number_file = "OLDFIRSTOLDSECND";
    TestedUnit t(o);
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    struct Case {
        std::vector<uint8_t> first, second;
        uint8_t stored;
        std::string file;
    };
    const std::vector<Case> cases = {
        {{'A', 'B', 0, 'C', 'D', 'E', 'F', 'G'}, text8("12345678"), 0, "OLDFIRSTOLDSECND"},
        {text8("ABCDEFGH"), {'1', 0, '3', '4', '5', '6', '7', '8'}, 0, "OLDFIRSTOLDSECND"},
        {{'A', 'B', 'C', 0, 0, 0, 0, 0}, {'1', '2', 0, 0, 0, 0, 0, 0}, 0, "OLDFIRSTOLDSECND"},
        {text8("SLV-2025"), {'-', '4', '2', 0, 0, 0, 0, 0}, 1, "SLV-2025-42"},
        {{'S', 'H', 'O', 'R', 'T', 0, 0, 0}, std::vector<uint8_t>(8, 0), 1, "SHORT"},
    };
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(expect_reply(t, 66, c.first, 67, {1}));
        ASSERT_NO_FATAL_FAILURE(expect_reply(t, 70, c.second, 71, {c.stored}));
        std::string content;
        ASSERT_TRUE(t.unit.serial_file(&content));
        EXPECT_EQ(content, c.file);
    }
}

// Whatever holds the temporary file's name is removed first: a named pipe
// there neither stops the service nor receives the number, and a hard link
// there does not carry the number into another file.
TEST(TestedUnit, SerialNumberTemporaryFileIsMadeNew) {
    bench::UnitOptions o = options_in();
    o.serial_number_file = "OLDFIRSTOLDSECND";
    TestedUnit t(o);
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    const std::string folder = serial_folder(t);
    const std::string temp = folder + "hw_serial_no.txt.new";

    ASSERT_EQ(mkfifo(temp.c_str(), 0644), 0) << temp;
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 66, text8("SLV-2025"), 67, {1}));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 70, text8("-0000042"), 71, {1}));
    EXPECT_EQ(file_text(folder + "hw_serial_no.txt"), "SLV-2025-0000042");

    ASSERT_TRUE(put_file(folder + "other.txt", "KEEP"));
    ASSERT_EQ(link((folder + "other.txt").c_str(), temp.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 66, text8("SLV-2026"), 67, {1}));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 70, text8("-0000043"), 71, {1}));
    EXPECT_EQ(file_text(folder + "other.txt"), "KEEP");
    EXPECT_EQ(file_text(folder + "hw_serial_no.txt"), "SLV-2026-0000043");
}

// Outside commands that never end are killed at their time limit: request
// 62 is answered as failed, and the service goes on.
TEST(TestedUnit, VersionsThatNeverEndAreAnsweredAsFailed) {
    bench::UnitOptions o = options_in();
    o.stand_ins.push_back({"/usr/local/bin/get_sw_versions", "sleep 1000", "get_sw_versions"});
    TestedUnit t(o);
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    message_record rec;
    ASSERT_TRUE(t.superb.ask(62, {}, 63, &rec, 10000 + 8000)) << "no answer within the 10 s limit";
    EXPECT_EQ(data_of(rec), std::vector<uint8_t>{0});
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 35, {}, 36, {}));
}

// A RAM disk that could not be formatted, or not mounted: nothing is
// unmounted from /mnt, no command writes there, and the reads answer as
// failed instead of reading what the bare /mnt holds.
TEST(TestedUnit, RamDiskThatFailsGivesFailureAnswers) {
    for (const char* failing : {"mke2fs", "mount"}) {
        SCOPED_TRACE(failing);
        bench::UnitOptions o = options_in();
        o.stand_ins.push_back({std::string("/usr/local/sbin/") + failing, "exit 1", failing});
        o.stand_ins.push_back({"/usr/local/sbin/umount", "exit 0", "umount"});
        TestedUnit t(o);
        ASSERT_NO_FATAL_FAILURE(start_service(t));
        ASSERT_NO_FATAL_FAILURE(expect_reply(t, 62, {}, 63, {0}));
        ASSERT_NO_FATAL_FAILURE(expect_reply(t, 60, {}, 61, std::vector<uint8_t>(7, 0)));
        EXPECT_TRUE(calls_of(t.proc->calls(), "umount").empty());
        EXPECT_TRUE(calls_of(t.proc->calls(), "get_sw_versions").empty());
    }
}

class SerialNumberOutOfOrder : public testing::TestWithParam<bool> {};

TEST_P(SerialNumberOutOfOrder, AnswersWithoutDataAndWritesNothing) {
    const bool has_file = GetParam();
    bench::UnitOptions o = options_in();
    o.has_serial_file = has_file;
    o.serial_number_file = "OLDFIRSTOLDSECND";
    TestedUnit t(o);
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    // 68 before any 64: no data; 70 without 66: nothing written.
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 68, {}, 69, {}));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 70, text8("NEWSECND"), 71, {0}));
    // 64 answers without data when there is no file; the store keeps its text.
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 64, {}, 65, has_file ? text8("OLDFIRST") : std::vector<uint8_t>{}));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 68, {}, 69, has_file ? text8("OLDSECND") : std::vector<uint8_t>(8, 0)));
    std::string content;
    EXPECT_EQ(t.unit.serial_file(&content), has_file);
    if (has_file) {
        EXPECT_EQ(content, "OLDFIRSTOLDSECND");
    }
}

INSTANTIATE_TEST_SUITE_P(File, SerialNumberOutOfOrder, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Present" : "Absent");
                         });

TEST(TestedUnit, UsbSticksOnBothPorts) {
    TestedUnit t(options_in());
    t.unit.set_stick(1, true, true);
    t.unit.set_stick(2, true, false);
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 1, {1}, 2, {1}));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 1, {2}, 2, {0}));  // no marker file
    // A port that does not exist is not answered.
    ASSERT_NO_FATAL_FAILURE(expect_no_reply(t, 1, {3}, 2500));
    // Sticks change while the unit runs.
    t.unit.set_stick(1, false);
    t.unit.set_stick(2, true, true);
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 1, {1}, 2, {0}));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 1, {2}, 2, {1}));
}

TEST(TestedUnit, VersionsAreShownOnTheConsole) {
    TestedUnit t(options_in());
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 62, {}, 63, {1}));
    std::vector<std::string> lines;
    uint8_t kind = 0;
    message_record rec;
    std::string line;
    while (lines.size() < 3 && t.ftdib.next(&kind, &rec, &line, 5000)) {
        if (kind == KIND_SLV) lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"$SLV:ventora: 2.3.1\n", "$SLV:hbm: 1.7\n", "$SLV:fw: 1.04\n"}));
}

TEST(TestedUnit, VersionsWithoutHbmLineGetNoAnswer) {
    bench::UnitOptions o = options_in();
    o.sw_versions = kVersionsWithoutHbm;
    TestedUnit t(o);
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    ASSERT_NO_FATAL_FAILURE(expect_no_reply(t, 62, {}, 3000));
    std::vector<std::string> lines;
    uint8_t kind = 0;
    message_record rec;
    std::string line;
    while (t.ftdib.next(&kind, &rec, &line, 500)) {
        if (kind == KIND_SLV) lines.push_back(line);
    }
    EXPECT_EQ(lines, std::vector<std::string>{"$SLV:ventora: 2.3.1\n"});
}

TEST(TestedUnit, DspVersion) {
    TestedUnit t(options_in());
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 9, {0}, 10, {1}));
    EXPECT_TRUE(t.proc->wait_for_out("hbm_test Version 3.2\n", 2000)) << t.proc->out();
    // Every hbm_test was ended.
    EXPECT_EQ(t.proc->host_pid_of("hbm_test"), -1);
}

TEST(TestedUnit, MacAndAddressOfItsEthernet) {
    bench::Ethernet eth;
    ASSERT_TRUE(eth.ok()) << "no network namespaces";
    TestedUnit t(options_in(eth.tested_netns()));
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 60, {}, 61, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 1}));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 11, {}, 12, {10, 213, 7, 20, 1}));
}

// A listing as "ip add" prints it, with the MAC address in uppercase digits.
TEST(TestedUnit, MacWithUppercaseDigits) {
    const std::string listing =
        "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
        "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
        "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc pfifo_fast state UP qlen 1000\n"
        "    link/ether A0:B1:C2:D3:E4:F5 brd FF:FF:FF:FF:FF:FF\n";
    bench::UnitOptions o = options_in();
    bench::StandIn ip;
    ip.path = "/usr/local/bin/ip";
    ip.script = "printf '%s' '" + listing + "'";
    ip.record_as = "ip";
    o.stand_ins.push_back(ip);
    TestedUnit t(o);
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 60, {}, 61, {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 1}));
    EXPECT_EQ(calls_of(t.proc->calls(), "ip"), std::vector<std::string>{"add"});
}

TEST(TestedUnit, NoEthernetNoAnswers) {
    BareNetns netns;
    ASSERT_TRUE(netns.ok()) << "no network namespace";
    TestedUnit t(options_in(netns.name()));
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    ASSERT_NO_FATAL_FAILURE(expect_no_reply(t, 60, {}, 2500));  // no ": eth" in the listing
    ASSERT_NO_FATAL_FAILURE(expect_no_reply(t, 11, {}, 2500));  // no global address
}

TEST(TestedUnit, HbmTestStartsOnceAndStops) {
    TestedUnit t(options_in());
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    // A stop with nothing running only answers.
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 58, {}, 59, {}));

    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 56, {'-', 'v'}, 57, {'-', 'v'}));
    // Its output goes to the console port.
    EXPECT_TRUE(t.ftdib.wait_raw("hbm_test Version 3.2\n", 5000));
    ASSERT_TRUE(bench::wait_until([&] { return t.proc->host_pid_of("hbm_test") != -1; }, 5000));
    // A second start while it runs starts nothing.
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 56, {'-', 'x'}, 57, {'-', 'x'}));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 58, {}, 59, {}));
    EXPECT_TRUE(bench::wait_until([&] { return t.proc->host_pid_of("hbm_test") == -1; }, 5000));
    EXPECT_EQ(t.unit.hbm_test_calls(), std::vector<std::vector<std::string>>{{"-v"}});
    // The service goes on answering.
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 35, {}, 36, {}));
}

struct ArgumentCase {
    std::string data;               // request data (at most 7 characters are used)
    std::vector<std::string> argv;  // the arguments hbm_test receives
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << '"' << c.data << '"'; }

class HbmTestArguments : public testing::TestWithParam<ArgumentCase> {};

// Shell characters in the request are plain argument text: they start no
// other program, redirect nothing and expand to nothing.
TEST_P(HbmTestArguments, AreHandedOverLiterally) {
    const ArgumentCase& c = GetParam();
    TestedUnit t(options_in());
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    std::vector<uint8_t> data(c.data.begin(), c.data.end());
    message_record rec;
    ASSERT_TRUE(t.superb.ask(56, data, 57, &rec));
    std::vector<uint8_t> taken = data;  // the reply carries the text as it was taken
    if (taken.size() == 8) taken[7] = 0;
    EXPECT_EQ(data_of(rec), taken);
    ASSERT_TRUE(bench::wait_until([&] { return !t.unit.hbm_test_calls().empty(); }, 5000));
    EXPECT_EQ(t.unit.hbm_test_calls(), std::vector<std::vector<std::string>>{c.argv});
    // Nothing else of the unit ran.
    ASSERT_TRUE(bench::wait_until([&] { return !t.unit.calls().empty(); }, 5000));
    EXPECT_EQ(calls_of(t.unit.calls(), "hbm_test").size(), t.unit.calls().size())
        << testing::PrintToString(t.unit.calls());
}

INSTANTIATE_TEST_SUITE_P(Cases, HbmTestArguments,
                         testing::Values(ArgumentCase{";$`>|&*", {";$`>|&*"}},
                                         ArgumentCase{"a;id b", {"a;id", "b"}},
                                         ArgumentCase{"$(id)", {"$(id)"}},
                                         ArgumentCase{"`id`>x", {"`id`>x"}},
                                         ArgumentCase{"*", {"*"}},
                                         ArgumentCase{" x|sh& ", {"x|sh&"}},
                                         // Only seven characters travel as text.
                                         ArgumentCase{"12345678", {"1234567"}}));

TEST(TestedUnit, OutputsToggleInTheirOrder) {
    TestedUnit t(options_in());
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    ASSERT_NO_FATAL_FAILURE(expect_reply(t, 72, {}, 73, {}));
    const std::vector<std::string> round = {"1 ON", "2 OFF", "2 ON", "1 OFF"};
    std::vector<std::string> expected = round;
    expected.insert(expected.end(), round.begin(), round.end());
    EXPECT_EQ(calls_of(t.unit.calls(), "SetGPO"), expected);
}

// An "ip" that never ends is killed at its time limit: the listener's
// address announcement fails, and the listener still takes its test-mode
// request.
TEST(TestedDaemon, EntersTestModeWhileIpNeverEnds) {
    BareNetns netns;
    ASSERT_TRUE(netns.ok()) << "no network namespace";
    bench::UnitOptions o = options_in(netns.name());
    o.stand_ins.push_back({"/usr/local/bin/ip", "sleep 1000", "ip"});
    bench::SolvaneUnit unit(o);
    PortReader ftdib(bench::host_end(unit.ftdib()));
    auto proc = unit.start({"bench_check_tested"});
    ASSERT_TRUE(proc->started());
    message_record rec;
    const std::vector<uint8_t> guard(guard_a, guard_a + GUARD_SIZE);
    // The first read follows the 5 s after opening and one announcement
    // killed after 10 s.
    bool entered = false;
    for (int i = 0; i < 10 && !entered; ++i) entered = ftdib.ask(41, guard, 42, &rec, 3000);
    ASSERT_TRUE(entered) << proc->out() << proc->err();
    EXPECT_TRUE(ftdib.frame(43, &rec, 15000));
}

// The daemon itself, brought into test mode on its console port.
TEST(TestedDaemon, MakesTheSerialNumberFileWithMode0644) {
    BareNetns netns;  // its address announcements find no address there
    ASSERT_TRUE(netns.ok()) << "no network namespace";
    bench::UnitOptions o = options_in(netns.name());
    o.has_serial_file = false;  // the file is made new, under the daemon's mask of 0
    bench::SolvaneUnit unit(o);
    PortReader ftdib(bench::host_end(unit.ftdib()));
    PortReader superb(bench::host_end(unit.superb()));
    auto proc = unit.start({"bench_check_tested"});
    ASSERT_TRUE(proc->started());
    message_record rec;
    std::vector<uint8_t> guard(guard_a, guard_a + GUARD_SIZE);
    // The listener takes its port over (dropping what waited there) and reads
    // it every few seconds: the request is repeated until it is answered.
    bool entered = false;
    for (int i = 0; i < 8 && !entered; ++i) entered = ftdib.ask(41, guard, 42, &rec, 4000);
    ASSERT_TRUE(entered) << proc->out() << proc->err();
    ASSERT_TRUE(ftdib.frame(43, &rec, 15000));
    ASSERT_TRUE(superb.ask(66, text8("SLV-2025"), 67, &rec));
    ASSERT_TRUE(superb.ask(70, text8("-0000042"), 71, &rec));
    EXPECT_EQ(data_of(rec), std::vector<uint8_t>{1});
    ASSERT_TRUE(superb.ask(64, {}, 65, &rec));
    EXPECT_EQ(data_of(rec), text8("SLV-2025"));
    proc->stop();
    std::string content;
    int mode = 0;
    ASSERT_TRUE(unit.serial_file(&content, &mode));
    EXPECT_EQ(content, "SLV-2025-0000042");
    EXPECT_EQ(mode & 07777, 0644);
}

// ------------------------------------------------------- Golden unit ----

// A Golden unit running reads_driver golden STEPS, with a scripted tested
// unit on its SuperB and FTDIA; answers what its console port received.
struct GoldenRun {
    std::string console;  // everything sent on FTDIB
    std::string out;      // standard output
    std::vector<uint8_t> superb_requests;
};

GoldenRun run_golden(const std::vector<std::string>& steps, std::map<uint8_t, std::optional<Bytes>> superb_script,
                     std::map<uint8_t, std::optional<Bytes>> ftdia_script = {}) {
    BareNetns bare;
    EXPECT_TRUE(bare.ok()) << "no network namespace";
    if (!bare.ok()) return GoldenRun{};
    bench::SolvaneUnit unit(options_in(bare.name()));
    bench::HostEnd console = bench::host_end(unit.ftdib());
    ScriptedPeer superb(bench::host_end(unit.superb()), std::move(superb_script));
    ScriptedPeer ftdia(bench::host_end(unit.ftdia()), std::move(ftdia_script));
    std::vector<std::string> argv = {kDriver, "golden"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    bench::RunResult r = unit.run(argv, 120000);
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    EXPECT_NE(r.out.find("done\n"), std::string::npos) << r.out << r.err;
    return GoldenRun{as_text(console.received()), r.out, superb.requests()};
}

const std::vector<std::string> kSuperbLines = {"Send test data to SuperB\n", "Waiting for tested unit ready......"};

struct WaitCase {
    const char* name;
    bool superb_answers;
    bool ftdia_answers;
    std::vector<std::string> lines;
    const char* ready;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitForTestedUnit : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitForTestedUnit, ChecksSuperbThenFtdia) {
    const WaitCase& c = GetParam();
    auto answer = [](bool on) { return on ? std::optional<Bytes>(frame_of(36)) : std::nullopt; };
    GoldenRun g = run_golden({"wait"}, {{35, answer(c.superb_answers)}}, {{35, answer(c.ftdia_answers)}});
    std::vector<std::string> lines = kSuperbLines;
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(g.console, slv(lines));
    EXPECT_NE(g.out.find(c.ready), std::string::npos) << g.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForTestedUnit,
    testing::Values(
        WaitCase{"BothAnswer", true, true, {"SuperB test pass.\n", "Send test data to FTDIA\n", "FTDIA test pass.\n"},
                 "ready 1"},
        WaitCase{"OnlySuperb", true, false,
                 {"SuperB test pass.\n", "Send test data to FTDIA\n", "FTDIA test fail!!!!!!\n"}, "ready 1"},
        WaitCase{"OnlyFtdia", false, true, {"SuperB test fail.\n", "Send test data to FTDIA\n", "FTDIA test pass.\n"},
                 "ready 0"},
        WaitCase{"NeitherAnswers", false, false,
                 {"SuperB test fail.\n", "Send test data to FTDIA\n", "FTDIA test fail!!!!!!\n"}, "ready 0"}),
    [](const testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// The tested unit's answers as a script; unset entries are answered well.
struct RemoteCase {
    const char* name;
    std::map<uint8_t, std::optional<Bytes>> changes;
    std::vector<std::string> lines;  // between the start lines the run prints
};

void PrintTo(const RemoteCase& c, std::ostream* os) { *os << c.name; }

class RemoteChecks : public testing::TestWithParam<RemoteCase> {};

TEST_P(RemoteChecks, Verdicts) {
    const RemoteCase& c = GetParam();
    // Every USB request gets the same answer: the test plays one tested unit.
    std::map<uint8_t, std::optional<Bytes>> script = {
        {62, frame_of(63, {1})},
        {1, frame_of(2, {1})},
        {60, frame_of(61, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 1})},
        // An address reply without an address: no ping.
        {11, frame_of(12, {0, 0, 0, 0, 0})},
    };
    for (const auto& ch : c.changes) script[ch.first] = ch.second;
    GoldenRun g = run_golden({"ready", "remote"}, script);
    EXPECT_EQ(g.console, slv(c.lines));
    EXPECT_EQ(g.superb_requests, (std::vector<uint8_t>{62, 1, 1, 60, 11}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteChecks,
    testing::Values(
        RemoteCase{"AllAnswered",
                   {},
                   {"Start reading Solvane versions...\n", "Start USB1 port test...\n", "USB1 test pass!\n",
                    "Start USB2 port test...\n", "USB2 test pass!\n", "Start reading Solvane board MAC...\n",
                    "MAC:001a2b3c4d5e\r\n", "Start Ethernet test...\n", "Ethernet test fail!\n"}},
        RemoteCase{"VersionsDead",
                   {{62, std::nullopt}},
                   {"Start reading Solvane versions...\n", "sVersions daed!\n", "Start USB1 port test...\n",
                    "USB1 test pass!\n", "Start USB2 port test...\n", "USB2 test pass!\n",
                    "Start reading Solvane board MAC...\n", "MAC:001a2b3c4d5e\r\n", "Start Ethernet test...\n",
                    "Ethernet test fail!\n"}},
        RemoteCase{"VersionsFailAndUsbFail",
                   {{62, frame_of(63, {0})}, {1, frame_of(2, {0})}},
                   {"Start reading Solvane versions...\n", "sVersions fail!\n", "Start USB1 port test...\n",
                    "USB1 test fail!!!!!!\n", "Start USB2 port test...\n", "USB2 test fail!!!!!!\n",
                    "Start reading Solvane board MAC...\n", "MAC:001a2b3c4d5e\r\n", "Start Ethernet test...\n",
                    "Ethernet test fail!\n"}},
        RemoteCase{"UsbUnanswered",
                   {{1, std::nullopt}},
                   {"Start reading Solvane versions...\n", "Start USB1 port test...\n", "USB1 test fail!\n",
                    "Start USB2 port test...\n", "USB2 test fail!!!!!!\n", "Start reading Solvane board MAC...\n",
                    "MAC:001a2b3c4d5e\r\n", "Start Ethernet test...\n", "Ethernet test fail!\n"}},
        RemoteCase{"MacDead",
                   {{60, std::nullopt}},
                   {"Start reading Solvane versions...\n", "Start USB1 port test...\n", "USB1 test pass!\n",
                    "Start USB2 port test...\n", "USB2 test pass!\n", "Start reading Solvane board MAC...\n",
                    "GetMAC daed!\n", "Start Ethernet test...\n", "Ethernet test fail!\n"}},
        RemoteCase{"MacFail",
                   {{60, frame_of(61, {1, 2, 3, 4, 5, 6, 0})}},
                   {"Start reading Solvane versions...\n", "Start USB1 port test...\n", "USB1 test pass!\n",
                    "Start USB2 port test...\n", "USB2 test pass!\n", "Start reading Solvane board MAC...\n",
                    "GetMAC fail!\n", "Start Ethernet test...\n", "Ethernet test fail!\n"}}),
    [](const testing::TestParamInfo<RemoteCase>& info) { return std::string(info.param.name); });

TEST(GoldenUnit, RemoteChecksDoNothingBeforeTheTestedUnitIsReady) {
    GoldenRun g = run_golden({"remote"}, {{62, frame_of(63, {1})}});
    EXPECT_EQ(g.console, "");
    EXPECT_TRUE(g.superb_requests.empty());
}

// ------------------------------------------------ Golden and tested unit ----

// Both units over SuperB and FTDIA, each in its network namespace: the
// Golden unit checks the link, then runs the remote checks, ping included.
struct PairCase {
    const char* name;
    bool cable_cut;
    bool tested_has_ethernet;
    std::vector<std::string> tail;  // the lines from the MAC step on
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class GoldenAndTested : public testing::TestWithParam<PairCase> {};

TEST_P(GoldenAndTested, RemoteChecksEndToEnd) {
    const PairCase& c = GetParam();
    bench::Ethernet eth;
    ASSERT_TRUE(eth.ok()) << "no network namespaces";
    BareNetns bare;
    ASSERT_TRUE(bare.ok()) << "no network namespace";

    bench::SolvaneUnit golden(options_in(eth.golden_netns()));
    TestedUnit t(options_in(c.tested_has_ethernet ? eth.tested_netns() : bare.name()));
    t.unit.set_stick(1, true, true);
    t.unit.set_stick(2, false);
    bench::Cable superb = bench::connect(golden.superb(), t.unit.superb());
    bench::Cable ftdia = bench::connect(golden.ftdia(), t.unit.ftdia());
    bench::HostEnd console = bench::host_end(golden.ftdib());
    ASSERT_NO_FATAL_FAILURE(start_service(t));
    if (c.cable_cut) eth.cut(true);

    bench::RunResult r = golden.run({kDriver, "golden", "wait", "remote"}, 110000);
    ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    std::vector<std::string> lines = kSuperbLines;
    const std::vector<std::string> head = {"SuperB test pass.\n",
                                           "Send test data to FTDIA\n",
                                           "FTDIA test pass.\n",
                                           "Start reading Solvane versions...\n",
                                           "Start USB1 port test...\n",
                                           "USB1 test pass!\n",
                                           "Start USB2 port test...\n",
                                           "USB2 test fail!!!!!!\n",
                                           "Start reading Solvane board MAC...\n"};
    lines.insert(lines.end(), head.begin(), head.end());
    lines.insert(lines.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(as_text(console.received()), slv(lines));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GoldenAndTested,
    testing::Values(PairCase{"CableIn", false, true,
                             {"MAC:001a2b3c4d5e\r\n", "Start Ethernet test...\n", "Ethernet port test pass.\n"}},
                    PairCase{"CableCut", true, true,
                             {"MAC:001a2b3c4d5e\r\n", "Start Ethernet test...\n", "Ethernet port test fail!!!!!!\n"}},
                    // The tested unit has no Ethernet: it answers neither 60 nor 11.
                    PairCase{"NoEthernet", false, false,
                             {"GetMAC daed!\n", "Start Ethernet test...\n", "Ethernet test dead!\n"}}),
    [](const testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

// -------------------------------------------------------- standalone ----

struct StandaloneCase {
    const char* name;
    std::vector<std::string> steps;
    std::string out;  // standard output before "done"
    std::string sw_versions = kVersions;
    std::string hbm_output = "hbm_test Version 3.2\n";
    int stick1 = 2;  // 0 absent, 1 without marker, 2 with marker
    int stick2 = 0;
    bool ethernet = false;
    bool plugs = false;
};

void PrintTo(const StandaloneCase& c, std::ostream* os) { *os << c.name; }

class Standalone : public testing::TestWithParam<StandaloneCase> {};

TEST_P(Standalone, Verdicts) {
    const StandaloneCase& c = GetParam();
    // The unit's programs never see the machine's own network.
    std::unique_ptr<bench::Ethernet> eth;
    std::unique_ptr<BareNetns> bare;
    if (c.ethernet) {
        eth = std::make_unique<bench::Ethernet>();
        ASSERT_TRUE(eth->ok()) << "no network namespaces";
    } else {
        bare = std::make_unique<BareNetns>();
        ASSERT_TRUE(bare->ok()) << "no network namespace";
    }
    bench::UnitOptions o = options_in(c.ethernet ? eth->tested_netns() : bare->name());
    o.sw_versions = c.sw_versions;
    o.hbm_output = c.hbm_output;
    bench::SolvaneUnit unit(o);
    unit.set_stick(1, c.stick1 > 0, c.stick1 > 1);
    unit.set_stick(2, c.stick2 > 0, c.stick2 > 1);
    if (c.plugs) {
        for (const char* path : {"/dev/ttyS1", "/dev/ttyUSB0", "/dev/ttyUSB1"}) bench::plug_loopback(unit.port(path));
    }
    std::vector<std::string> argv = {kDriver, "standalone"};
    argv.insert(argv.end(), c.steps.begin(), c.steps.end());
    auto p = unit.start(argv, 60000);
    ASSERT_TRUE(p->started());
    ASSERT_TRUE(p->wait(60000)) << p->out();
    EXPECT_EQ(p->out(), c.out + "done\n") << p->err();
    // No hbm_test is left running.
    EXPECT_EQ(p->host_pid_of("hbm_test"), -1);
}

StandaloneCase with(StandaloneCase c, void (*change)(StandaloneCase&)) {
    change(c);
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Standalone,
    testing::Values(
        with({"MacPass", {"mac"}, "MAC:001a2b3c4d5e\r\nMAC read pass.\n"}, [](StandaloneCase& c) { c.ethernet = true; }),
        StandaloneCase{"MacDead", {"mac"}, "MAC read dead!\n"},
        StandaloneCase{"VersionsPass", {"versions"}, "ventora: 2.3.1\nhbm: 1.7\nfw: 1.04\nread Solvane version pass.\n"},
        with({"VersionsWithoutHbm", {"versions"}, "ventora: 2.3.1\nread Solvane version dead!\n"},
             [](StandaloneCase& c) { c.sw_versions = kVersionsWithoutHbm; }),
        // 100 bytes or less of output count as none.
        with({"VersionsTooShort", {"versions"}, "read Solvane version dead!\n"},
             [](StandaloneCase& c) { c.sw_versions = "ventora: 2.3.1\nhbm: 1.7\nfw: 1.04\n"; }),
        StandaloneCase{"DspPass", {"dsp"}, "hbm_test Version 3.2\nDSP test pass.\n"},
        with({"DspShortOutput", {"dsp"}, "DSP test fail!!!!!!\n"}, [](StandaloneCase& c) { c.hbm_output = "V\n"; }),
        with({"DspWithoutNewline", {"dsp"}, "file format wrong.\nDSP test fail!!!!!!\n"},
             [](StandaloneCase& c) { c.hbm_output = "hbm_test Version 3.2"; }),
        StandaloneCase{"UsbMarkerAndAbsent", {"usb1", "usb2"}, "USB1 test pass.\nUSB2 test fail!!!!!!\n"},
        with({"UsbWithoutMarker", {"usb1", "usb2"}, "USB1 test fail!!!!!!\nUSB2 test pass.\n"},
             [](StandaloneCase& c) {
                 c.stick1 = 1;
                 c.stick2 = 2;
             }),
        with({"LoopbackPlugs", {"loopback0", "loopback1"},
              "\nSuperB test pass.\nFTDIA test pass.\nFTDIB test pass.\n"
              "\nSuperB test fail!!!!!!\nFTDIA test fail!!!!!!\nFTDIB test fail!!!!!!\n"},
             [](StandaloneCase& c) { c.plugs = true; }),
        StandaloneCase{"LoopbackNothingPlugged", {"loopback0", "loopback1"},
                       "\nSuperB test fail!!!!!!\nFTDIA test fail!!!!!!\nFTDIB test fail!!!!!!\n"
                       "\nSuperB test pass.\nFTDIA test pass.\nFTDIB test pass.\n"}),
    [](const testing::TestParamInfo<StandaloneCase>& info) { return std::string(info.param.name); });

}  // namespace
