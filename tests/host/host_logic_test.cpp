// The host program's pure parts: reading the Golden unit's lines, the run's
// summary and exit status, the JSON record and JUnit report, and the
// requests and answers it exchanges with the relay.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "golden_run.h"
#include "guards.h"
#include "record_rules.h"
#include "records.h"
#include "requests.h"
#include "run_log.h"
#include "xml_check.h"

namespace {

// ---------------------------------------------------------- lines ----

struct line_case {
    // The text without its "$SLV:" tag but with its line end, so the classifier is tested on
    // untrimmed input.
    const char* text;
    // The verdict the line must give; none covers step openers, banners and anything unrecognised.
    verdict word;
    // The step the line belongs to, or an empty string when it names none. It is not always the
    // first word: "Ping file open fail!" counts as Ethernet, "MAC:..." as GetMAC, and "Sending can
    // link test to CANa" as Vorlak, not CANa.
    const char* step;
    // True for lines that begin a step. In this table such a line names a step but carries no
    // verdict.
    bool opens;
};

// Every text a Golden test run sends, and the neighbours it must not be
// confused with.
const line_case kLines[] = {
    {"SuperB test pass.\n", verdict::pass, "SuperB", false},
    {"SuperB test fail.\n", verdict::fail, "SuperB", false},
    {"SuperB open device fail! Please resret Golden unit.\n", verdict::fail, "SuperB", false},
    {"FTDIA test pass.\n", verdict::pass, "FTDIA", false},
    {"FTDIA test fail!!!!!!\n", verdict::fail, "FTDIA", false},
    {"FTDIA open device fail! Please resret Golden unit.\n", verdict::fail, "FTDIA", false},
    {"CANa test pass.\n", verdict::pass, "CANa", false},
    {"CANb test fail!!!!!!\n", verdict::fail, "CANb", false},
    {"CANa Open device fail! Please resret Golden unit.\n", verdict::fail, "CANa", false},
    {"CANb Send data fail! Please resret Golden unit.\n", verdict::fail, "CANb", false},
    {"sVersions daed!\n", verdict::dead, "sVersions", false},
    {"sVersions fail!\n", verdict::fail, "sVersions", false},
    {"USB1 test pass!\n", verdict::pass, "USB1", false},
    {"USB1 test fail!\n", verdict::fail, "USB1", false},
    {"USB1 test fail!!!!!!\n", verdict::fail, "USB1", false},
    {"USB2 test pass!\n", verdict::pass, "USB2", false},
    {"USB2 test fail!!!!!!\n", verdict::fail, "USB2", false},
    {"GetMAC daed!\n", verdict::dead, "GetMAC", false},
    {"GetMAC fail!\n", verdict::fail, "GetMAC", false},
    {"MAC:001a2b3c4d5e\r\n", verdict::pass, "GetMAC", false},
    {"Ethernet test dead!\n", verdict::dead, "Ethernet", false},
    {"Ethernet test fail!\n", verdict::fail, "Ethernet", false},
    {"Ethernet port test pass.\n", verdict::pass, "Ethernet", false},
    {"Ethernet port test fail!!!!!!\n", verdict::fail, "Ethernet", false},
    {"Ping file open fail!\n", verdict::fail, "Ethernet", false},
    {"Vorlak test pass.\n", verdict::pass, "Vorlak", false},
    {"Vorlak test fail.\n", verdict::fail, "Vorlak", false},
    {"Send test data to SuperB\n", verdict::none, "SuperB", true},
    {"Send test data to CANb\n", verdict::none, "CANb", true},
    {"Start reading Solvane versions...\n", verdict::none, "sVersions", true},
    {"Start USB1 port test...\n", verdict::none, "USB1", true},
    {"Start USB2 port test...\n", verdict::none, "USB2", true},
    {"Start reading Solvane board MAC...\n", verdict::none, "GetMAC", true},
    {"Start Ethernet test...\n", verdict::none, "Ethernet", true},
    {"Sending can link test to CANa\n", verdict::none, "Vorlak", true},
    {"Waiting for tested unit ready......", verdict::none, "", false},
    {"======Solvane test start======\n", verdict::none, "", false},
    {"======Solvane test done======\n", verdict::none, "", false},
    {"Solvane self test software V2.01\n", verdict::none, "", false},
    {"Mon Jan  1 10:00:00 UTC 2024\n", verdict::none, "", false},
    {"fail!\n", verdict::none, "", false},              // one word names no step
    {"MAC:001a2b3c4d5\r\n", verdict::none, "", false},  // eleven digits
    {"MAC:001a2b3c4d5g\r\n", verdict::none, "", false},
    {"USB1 test passed\n", verdict::none, "", false},
    {"", verdict::none, "", false},
};

// Checks verdict, step and opening flag separately with non-fatal expectations, so one bad row
// doesn't hide the rows after it; the row's text is printed to identify it.
TEST(ClassifyLine, EveryGoldenRunText) {
    for (const line_case& c : kLines) {
        const line_class got = classify_line(c.text);
        EXPECT_EQ(got.word, c.word) << c.text;
        EXPECT_EQ(got.step, c.step) << c.text;
        EXPECT_EQ(got.opens_step, c.opens) << c.text;
    }
}

// The two banners differ in a single word and must set different flags. The MAC text keeps its
// "MAC:" prefix and the letter case it arrived in, loses its line end, and stays empty for a
// failed GetMAC.
TEST(ClassifyLine, BannersAndMac) {
    EXPECT_TRUE(classify_line("======Solvane test start======\n").start_banner);
    EXPECT_TRUE(classify_line("======Solvane test done======\n").done_banner);
    EXPECT_FALSE(classify_line("======Solvane test done======\n").start_banner);
    EXPECT_EQ(classify_line("MAC:001A2B3C4D5E\r\n").mac, "MAC:001A2B3C4D5E");
    EXPECT_EQ(classify_line("GetMAC fail!\n").mac, "");
}

// A tag is dropped whether it is "$SLV:" or "$RTM:", a missing line end is accepted, and a line
// holding only a tag gives an empty text.
TEST(LineText, DropsTagAndLineEnds) {
    EXPECT_EQ(line_text("$SLV:SuperB test pass.\n"), "SuperB test pass.");
    EXPECT_EQ(line_text("$SLV:MAC:001a2b3c4d5e\r\n"), "MAC:001a2b3c4d5e");
    EXPECT_EQ(line_text("$RTM:ETH open file faill"), "ETH open file faill");
    EXPECT_EQ(line_text("$SLV:"), "");
    // Only trailing CR and LF characters go, however many there are; the newline between a and b
    // stays.
    EXPECT_EQ(trim_line_end("a\nb\r\n\n"), "a\nb");
}

// ------------------------------------------------------------ runs ----

std::vector<std::string> tagged(const std::vector<std::string>& texts) {
    // Puts the status tag in front of each text, because log_line judges "$SLV:" lines and merely
    // keeps those with other tags.
    std::vector<std::string> out;
    for (const std::string& t : texts) out.push_back("$SLV:" + t);
    return out;
}

// A Golden test run with every step passing, as the relay sends it.
const std::vector<std::string> kPassingRun = tagged(golden_run::texts());

run_log play(const std::vector<std::string>& lines, bool complete) {
    run_log log;
    double t = 0;
    for (const std::string& l : lines) log_line(log, l, t += 1.0);
    if (complete) close_run(log, t + 1.0);
    return log;
}

// Flattens the steps into one string such as "SuperB=pass FTDIA=fail ", so a single comparison
// covers names, verdicts, order and count. The trailing blank is part of the expected strings.
std::string steps_text(const run_log& log) {
    std::string out;
    for (const step_result& s : log.steps) out += s.name + "=" + verdict_word(s.word) + " ";
    return out;
}

// Follows one good run from raw lines through the log and the summary to exit status 0. sVersions
// has no pass line of its own, yet must still appear as a passed step in its place.
TEST(RunLog, PassingRunGivesNineSteps) {
    const run_log log = play(kPassingRun, true);
    EXPECT_EQ(steps_text(log),
              "SuperB=pass FTDIA=pass CANa=pass CANb=pass sVersions=pass USB1=pass USB2=pass GetMAC=pass "
              "Ethernet=pass ");
    EXPECT_EQ(log.mac, "MAC:001a2b3c4d5e");
    EXPECT_TRUE(log.start_seen);
    EXPECT_TRUE(log.done_seen);
    // Every received line is kept, including those that open or judge no step.
    EXPECT_EQ(log.lines.size(), kPassingRun.size());
    // The silent pass is recorded with the line that began the step.
    EXPECT_EQ(log.steps[4].line, "$SLV:Start reading Solvane versions...\n");
    // A step with an explicit verdict is recorded with the verdict line, not with the line that
    // opened it.
    EXPECT_EQ(log.steps[0].line, "$SLV:SuperB test pass.\n");
    // A step lasts from its first line to its verdict.
    EXPECT_DOUBLE_EQ(log.steps[0].duration_s, 2.0);
    const run_summary sum = summarize(log, 30.0);
    EXPECT_EQ(sum.steps, 9);
    EXPECT_EQ(sum.passed, 9);
    EXPECT_EQ(run_exit_status(sum, run_end::complete, 0), 0);
}

// The passing run with lines replaced (golden_run::replaced), as the relay sends it.
std::vector<std::string> replaced(const std::vector<std::pair<std::string, std::vector<std::string>>>& changes) {
    // Collects the lines to be replaced that the run doesn't contain. Each is reported as a
    // failure, since otherwise a changed Golden text would leave the run unaltered and the test
    // would be checking the wrong input.
    std::vector<std::string> missing;
    const std::vector<std::string> texts = golden_run::replaced(golden_run::texts(), changes, &missing);
    for (const std::string& m : missing) ADD_FAILURE() << "no line " << m;
    return tagged(texts);
}

// Each variant spoils one step of the passing run and expects the other eight to keep their
// verdicts, so a failure must not spill over into its neighbours.
TEST(RunLog, FailingAndDeadSteps) {
    struct variant {
        // The line of the passing run to replace, matched before the tag is added.
        const char* from;
        // The lines put in its place. Being a list, it can also insert: the sVersions variant
        // repeats the "Start USB1 port test..." line after the dead verdict, so the verdict
        // arrives before the next step opens and replaces the silent pass.
        std::vector<std::string> to;
        const char* steps;
    };
    const variant kVariants[] = {
        {"Ethernet port test pass.\n", {"Ethernet port test fail!!!!!!\n"},
         "SuperB=pass FTDIA=pass CANa=pass CANb=pass sVersions=pass USB1=pass USB2=pass GetMAC=pass Ethernet=fail "},
        {"Ethernet port test pass.\n", {"Ethernet test dead!\n"},
         "SuperB=pass FTDIA=pass CANa=pass CANb=pass sVersions=pass USB1=pass USB2=pass GetMAC=pass Ethernet=dead "},
        {"Start USB1 port test...\n", {"sVersions daed!\n", "Start USB1 port test...\n"},
         "SuperB=pass FTDIA=pass CANa=pass CANb=pass sVersions=dead USB1=pass USB2=pass GetMAC=pass Ethernet=pass "},
        {"MAC:001a2b3c4d5e\r\n", {"GetMAC daed!\n"},
         "SuperB=pass FTDIA=pass CANa=pass CANb=pass sVersions=pass USB1=pass USB2=pass GetMAC=dead Ethernet=pass "},
        {"CANb test pass.\n", {"CANb Send data fail! Please resret Golden unit.\n"},
         "SuperB=pass FTDIA=pass CANa=pass CANb=fail sVersions=pass USB1=pass USB2=pass GetMAC=pass Ethernet=pass "},
    };
    for (const variant& v : kVariants) {
        const run_log log = play(replaced({{v.from, v.to}}), true);
        EXPECT_EQ(steps_text(log), v.steps) << v.from;
        // A single failed or dead step is enough to turn the exit status of a complete run into 1.
        EXPECT_EQ(run_exit_status(summarize(log, 1), run_end::complete, 0), 1) << v.from;
    }
}

// A run that ends after its first four steps. The waiting line, which has no line end, falls
// between the opening of SuperB and its verdict and must not disturb that step.
TEST(RunLog, TestedUnitNotReadySkipsRemoteSteps) {
    const run_log log = play(tagged({"======Solvane test start======\n", "Send test data to SuperB\n",
                                     "Waiting for tested unit ready......", "SuperB test fail.\n",
                                     "Send test data to FTDIA\n", "FTDIA test fail!!!!!!\n", "Send test data to CANa\n",
                                     "CANa test fail!!!!!!\n", "Send test data to CANb\n", "CANb test fail!!!!!!\n",
                                     "======Solvane test done======\n"}),
                             true);
    EXPECT_EQ(steps_text(log), "SuperB=fail FTDIA=fail CANa=fail CANb=fail ");
    const run_summary s = summarize(log, 1);
    // Only steps that appeared in the run are counted. The five that never began are neither
    // failed nor dead, so the totals are 4 and 0.
    EXPECT_EQ(s.failed, 4);
    EXPECT_EQ(s.dead, 0);
}

// Shows how close_run settles a step without a verdict: sVersions becomes a pass, Ethernet becomes
// dead. The difference exists because sVersions reports only its failures.
TEST(RunLog, OpenStepAtTheEnd) {
    // Versions pass silently also when the run ends right after them.
    run_log log = play(tagged({"Start reading Solvane versions...\n"}), true);
    EXPECT_EQ(steps_text(log), "sVersions=pass ");
    // A step that began and never told its verdict is dead when the run ends...
    log = play(tagged({"Start Ethernet test...\n"}), true);
    EXPECT_EQ(steps_text(log), "Ethernet=dead ");
    // ... and left out when the run was cut short.
    log = play(tagged({"SuperB test pass.\n", "Start Ethernet test...\n"}), false);
    EXPECT_EQ(steps_text(log), "SuperB=pass ");
    // The unfinished step isn't lost when the run is cut short; its name remains in open_step,
    // outside the judged steps.
    EXPECT_EQ(log.open_step, "Ethernet");
}

// The same text under "$SLV:" would be a USB1 pass. Under the other two tags log_line returns an
// empty result and adds no step, but the line still enters the log.
TEST(RunLog, LinesOtherThanStatusAreKeptButNotJudged) {
    run_log log;
    EXPECT_TRUE(log_line(log, "$RTM:USB1 test pass.", 1).empty());
    EXPECT_TRUE(log_line(log, "$ASC:USB1 test pass.", 1).empty());
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_TRUE(log.steps.empty());
}

// The way the run ended is decided before the verdicts. An interrupted run gives 128 plus the
// signal number, so 2 gives 130 and 15 gives 143, even with all steps passed. No answer gives 2
// whatever the verdicts. A complete run gives 0 only if it has steps and none failed or died; a
// complete run with no steps gives 1.
TEST(ExitStatus, Table) {
    struct exit_case {
        int steps, passed, failed, dead;
        run_end end;
        int sig;
        int status;
    };
    const exit_case kCases[] = {
        {9, 9, 0, 0, run_end::complete, 0, 0},      {9, 8, 1, 0, run_end::complete, 0, 1},
        {9, 8, 0, 1, run_end::complete, 0, 1},      {0, 0, 0, 0, run_end::complete, 0, 1},
        {9, 9, 0, 0, run_end::interrupted, 2, 130}, {3, 3, 0, 0, run_end::interrupted, 15, 143},
        {3, 3, 0, 0, run_end::no_answer, 0, 2},     {3, 2, 1, 0, run_end::no_answer, 0, 2},
    };
    for (const exit_case& c : kCases) {
        run_summary s;
        s.steps = c.steps, s.passed = c.passed, s.failed = c.failed, s.dead = c.dead;
        EXPECT_EQ(run_exit_status(s, c.end, c.sig), c.status) << c.steps << " " << c.passed << " " << c.sig;
    }
}

// The verdict column keeps its width when there is no verdict, so the texts line up. Colour codes
// surround only the verdict word, and a line without a verdict gets none even with colour on.
TEST(LiveView, LinesAndSummary) {
    EXPECT_EQ(format_run_line(12.34, verdict::pass, "SuperB test pass.", false), "[   12.3 s] PASS  SuperB test pass.");
    EXPECT_EQ(format_run_line(0, verdict::none, "Send test data to SuperB", false),
              "[    0.0 s]       Send test data to SuperB");
    EXPECT_EQ(format_run_line(1, verdict::dead, "GetMAC daed!", true), "[    1.0 s] \033[35mDEAD\033[0m  GetMAC daed!");
    // Offset 12 is the length of "[    1.0 s] ": a bracket, seven characters of time, " s", the
    // closing bracket and a blank. The colour code must start right there.
    EXPECT_EQ(format_run_line(1, verdict::fail, "x", true).find("\033[31mFAIL\033[0m"), 12u);
    EXPECT_EQ(format_run_line(1, verdict::none, "x", true).find('\033'), std::string::npos);
    // Control characters become "?", so a received line can't move the cursor or clear the screen;
    // the tab is kept. The literal is split after \x01 because the following b would otherwise be
    // read as another hex digit.
    EXPECT_EQ(display_text("a\x01" "b\x1b[2Jc\td"), "a?b?[2Jc\td");
    run_summary s;
    s.steps = 9, s.passed = 7, s.failed = 1, s.dead = 1, s.wall_s = 61.25;
    // 61.25 is exactly representable in binary and so a true tie at one decimal; the expected 61.2
    // is the round-half-to-even result.
    EXPECT_EQ(format_summary(s), "Summary: 9 steps, 7 passed, 1 failed, 1 dead; 61.2 s");
}

// --------------------------------------------------------- records ----

constexpr int64_t kStart = 1704164645123;  // 2024-01-02T03:04:05.123Z

// The record's time keeps milliseconds while the file-name form drops them and has no colons or
// dashes. Time 0 checks that the fields are padded with zeros.
TEST(Records, Times) {
    EXPECT_EQ(iso_time_utc(kStart), "2024-01-02T03:04:05.123Z");
    EXPECT_EQ(compact_time_utc(kStart), "20240102T030405Z");
    EXPECT_EQ(iso_time_utc(0), "1970-01-01T00:00:00.000Z");
}

TEST(Records, FileNames) {
    const struct {
        const char* serial;
        const char* name;
    } kCases[] = {
        {"SLV0000000012345", "SLV0000000012345_20240102T030405Z.json"},
        {"", "unknown_20240102T030405Z.json"},
        {"a/b c", "a_b_c_20240102T030405Z.json"},
        {"..", "unknown_20240102T030405Z.json"},
        {"x.y-z_1", "x.y-z_1_20240102T030405Z.json"},
        {"\xc3\xa9", "___20240102T030405Z.json"},
    };
    // Letters, digits, dot, dash and underscore survive in these names, and other bytes become
    // underscores one by one: the two bytes of an accented letter give two, followed by the
    // separator. An empty serial number and ".." both become "unknown", so the name can't point to
    // a parent directory.
    for (const auto& c : kCases) EXPECT_EQ(record_file_name(c.serial, kStart), c.name) << c.serial;
}

// Bytes that are not UTF-8 and NUL become U+FFFD, in the record as in the
// report; the report also replaces what XML cannot hold.
#define FFFD "\xEF\xBF\xBD"
// Invalid UTF-8 is replaced byte by byte: a sequence cut after two bytes gives two replacement
// characters, an encoded surrogate gives three. The escape character and U+FFFE are valid UTF-8
// and stay in the record, but XML 1.0 excludes them, so the report shows "?". CR and LF become
// character references there, because an XML parser would otherwise normalise them.
TEST(Records, Utf8AndXmlText) {
    const struct {
        std::string in, kept, xml;
    } kCases[] = {
        {"plain", "plain", "plain"},
        {"a<b>&\"'", "a<b>&\"'", "a&lt;b&gt;&amp;&quot;&apos;"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad\xff", "bad" FFFD, "bad" FFFD},
        {"cut\xe2\x82", "cut" FFFD FFFD, "cut" FFFD FFFD},
        {"over\xc0\xaf", "over" FFFD FFFD, "over" FFFD FFFD},
        {"surrogate\xed\xa0\x80", "surrogate" FFFD FFFD FFFD, "surrogate" FFFD FFFD FFFD},
        {std::string("nul\0x", 5), "nul" FFFD "x", "nul" FFFD "x"},
        {"line\r\n", "line\r\n", "line&#13;&#10;"},
        {"esc\x1b", "esc\x1b", "esc?"},
        {"nonchar\xef\xbf\xbe", "nonchar\xef\xbf\xbe", "nonchar?"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(record_text(c.in), c.kept) << c.in;
        EXPECT_EQ(xml_escape(c.in), c.xml) << c.in;
    }
}
#undef FFFD

// Builds a record the way a run fills it. The order matters: the log gives the summary, and the
// summary with the kind of end and the signal gives the exit status. Tests that alter the log or
// the end afterwards would have to recompute both.
run_record sample_record(const std::vector<std::string>& lines, run_end end) {
    run_record r;
    r.tool = "bench_check_host";
    r.tool_version = "1.0.0";
    r.port = "/dev/ttyUSB0";
    r.start_ms = kStart;
    // 61 s after the start, which carries into the minutes: 03:04:05.123 becomes 03:05:06.123.
    r.end_ms = kStart + 61000;
    r.serial_number = "SLV-0042";
    r.serial_known = true;
    r.end = end;
    r.signal_number = end == run_end::interrupted ? 2 : 0;
    // Only a complete run is closed, so for the other ends an open step stays out of the steps.
    r.log = play(lines, end == run_end::complete);
    r.summary = summarize(r.log, 61.0);
    r.exit_status = run_exit_status(r.summary, end, r.signal_number);
    return r;
}

TEST(Records, JsonOfAPassingRun) {
    const run_record r = sample_record(kPassingRun, run_end::complete);
    std::string text, error;
    // Stops the test here on failure, since parsing an unusable text would throw and hide the
    // error message.
    ASSERT_TRUE(record_json(r, &text, &error)) << error;
    const nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_EQ(j["tool"], "bench_check_host");
    EXPECT_EQ(j["tool_version"], "1.0.0");
    EXPECT_EQ(j["port"], "/dev/ttyUSB0");
    EXPECT_EQ(j["start"], "2024-01-02T03:04:05.123Z");
    EXPECT_EQ(j["end"], "2024-01-02T03:05:06.123Z");
    EXPECT_EQ(j["serial_number"], "SLV-0042");
    EXPECT_EQ(j["mac"], "MAC:001a2b3c4d5e");
    EXPECT_EQ(j["status"], "complete");
    EXPECT_EQ(j["interrupted"], false);
    EXPECT_EQ(j["exit_status"], 0);
    ASSERT_EQ(j["steps"].size(), 9u);
    EXPECT_EQ(j["steps"][0]["name"], "SuperB");
    EXPECT_EQ(j["steps"][0]["verdict"], "pass");
    EXPECT_EQ(j["steps"][0]["line"], "$SLV:SuperB test pass.\n");
    EXPECT_EQ(j["steps"][8]["name"], "Ethernet");
    EXPECT_EQ(j["summary"]["steps"], 9);
    EXPECT_EQ(j["summary"]["passed"], 9);
    EXPECT_EQ(j["summary"]["failed"], 0);
    EXPECT_EQ(j["summary"]["dead"], 0);
    EXPECT_DOUBLE_EQ(j["summary"]["wall_s"].get<double>(), 61.0);
    EXPECT_EQ(j["lines"].size(), kPassingRun.size());
    // The signal key is left out altogether unless a signal ended the run, so readers must test
    // for its presence.
    EXPECT_FALSE(j.contains("signal"));
}

// Cuts the passing run after eight lines and adds a line with bytes that JSON can't carry as they
// are. Serial number and MAC are both unknown here and must be written as null, not as empty
// strings.
TEST(Records, JsonOfAnInterruptedRunAndOddText) {
    std::vector<std::string> lines(kPassingRun.begin(), kPassingRun.begin() + 8);
    lines.push_back("$SLV:odd \xff\x01 bytes");
    run_record r = sample_record(lines, run_end::interrupted);
    r.serial_known = false;
    r.serial_number.clear();
    std::string text, error;
    ASSERT_TRUE(record_json(r, &text, &error)) << error;
    const nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_EQ(j["status"], "interrupted");
    EXPECT_EQ(j["interrupted"], true);
    EXPECT_EQ(j["signal"], 2);
    EXPECT_EQ(j["exit_status"], 130);
    EXPECT_TRUE(j["serial_number"].is_null());
    EXPECT_TRUE(j["mac"].is_null());
    EXPECT_EQ(j["steps"].size(), 2u);  // SuperB, FTDIA; CANa was still open
    // The invalid byte 0xff comes back as U+FFFD, while 0x01 is legal once escaped in JSON and
    // survives the round trip.
    EXPECT_EQ(j["lines"].back()["raw"].get<std::string>(), "$SLV:odd \xef\xbf\xbd\x01 bytes");
}

// With no lines at all the record must still be written, telling what the host was waiting for
// when it gave up.
TEST(Records, JsonOfASilentGoldenUnit) {
    run_record r = sample_record({}, run_end::no_answer);
    r.awaited = "the next line of the test run or its end (notification 51)";
    std::string text, error;
    ASSERT_TRUE(record_json(r, &text, &error)) << error;
    const nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_EQ(j["status"], "no-answer");
    EXPECT_EQ(j["awaited"], r.awaited);
    EXPECT_EQ(j["exit_status"], 2);
}

TEST(Records, JunitReport) {
    const std::vector<std::string> lines =
        replaced({{"Ethernet port test pass.\n", {"Ethernet port test fail!!!!!!\n"}},
                  {"MAC:001a2b3c4d5e\r\n", {"GetMAC daed!\n"}}});
    run_record r = sample_record(lines, run_end::complete);
    // Markup characters in the serial number show that attribute values are escaped as well as the
    // lines.
    r.serial_number = "<SN&1>";
    const std::string xml = junit_xml(r);
    EXPECT_EQ(xml_problem(xml), "") << xml;
    // A failed step is counted as a JUnit failure and a dead one as a JUnit error, so the two stay
    // distinguishable in the report.
    EXPECT_NE(xml.find("<testsuite name=\"golden_test_run\" tests=\"9\" failures=\"1\" errors=\"1\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("name=\"Ethernet\""), std::string::npos);
    EXPECT_NE(xml.find("<failure type=\"fail\" message=\"Ethernet port test fail!!!!!!\">"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<error type=\"dead\" message=\"GetMAC daed!\">"), std::string::npos) << xml;
    EXPECT_NE(xml.find("classname=\"solvane.&lt;SN&amp;1&gt;\""), std::string::npos) << xml;
    size_t cases = 0;
    // Searching on from p + 1 keeps the loop from finding the same element again. Passed steps
    // need a test case too, hence nine.
    for (size_t p = xml.find("<testcase "); p != std::string::npos; p = xml.find("<testcase ", p + 1)) ++cases;
    EXPECT_EQ(cases, 9u);
}

TEST(Records, JunitReportWithHostileLines) {
    std::vector<std::string> lines = kPassingRun;
    // The inserted line holds "]]>", which would end a CDATA section, a stray tag, an undefined
    // entity, a control character and an invalid UTF-8 byte. The report must remain well-formed
    // with all of them.
    lines.insert(lines.begin() + 5, std::string("$SLV:SuperB]]> <x> &bogus; \x01\xff test fail!!!!!!\n"));
    const run_record r = sample_record(lines, run_end::complete);
    EXPECT_EQ(xml_problem(junit_xml(r)), "");
}

// Tests the checker the report tests rely on, since one that accepted everything would make them
// pass too. The documents have, in turn, crossed tags, a bare ampersand, an unquoted value, a
// repeated attribute, two roots, a control character, an unclosed element and no element.
TEST(XmlCheck, CatchesBrokenDocuments) {
    const char* kBroken[] = {
        "<a><b></a></b>", "<a>x & y</a>", "<a x=1/>", "<a x=\"1\" x=\"2\"/>", "<a/><b/>", "<a>\x01</a>", "<a>", "text",
    };
    for (const char* doc : kBroken) EXPECT_NE(xml_problem(doc), "") << doc;
    EXPECT_EQ(xml_problem("<?xml version=\"1.0\"?>\n<a x='1'><b/>t&amp;&#10;</a>\n"), "");
}

// -------------------------------------------------------- requests ----

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Room for two hex digits, the blank and the terminating NUL.
    char buf[4];
    for (uint8_t b : bytes) {
        snprintf(buf, sizeof buf, "%02x ", b);
        out += buf;
    }
    return out;
}

// A frame is seven bytes plus its data: five before the data and two after. That gives 7 bytes
// without data, 9 for the two-byte argument and 15 for the full eight.
TEST(Requests, Frames) {
    EXPECT_EQ(hex(request_frame(codes::kLinkCheck, nullptr, 0)), "01 02 30 10 23 03 04 ");
    EXPECT_EQ(hex(request_frame(codes::kStartRun, nullptr, 0)), "01 02 60 10 36 03 04 ");
    const uint8_t hbm[] = {'-', 'v'};
    const std::vector<uint8_t> start = request_frame(codes::kHbmStart, hbm, 2);
    EXPECT_EQ(start.size(), 9u);
    // The test-mode request carries guard B, all 8 bytes, with its checksum.
    const std::vector<uint8_t> tm = request_frame(codes::kTestMode, guard_b, 8);
    ASSERT_EQ(tm.size(), 15u);
    EXPECT_EQ(tm[4], 44);
    EXPECT_EQ(std::memcmp(tm.data() + 5, guard_b, 8), 0);
    message_record rec{};
    parse_frame(tm.data(), &rec);
    // Parsing the built frame and verifying it ties the sending side to the receiving side's own
    // check; 0 means the checksum matches.
    EXPECT_EQ(verify_checksum(&rec), 0);
}

// Accepts 1 to 16 printable ASCII characters, blanks included. The first text has exactly 16 and
// the refused one 17. The text with a NUL is built with an explicit length, as it would otherwise
// end at the NUL.
TEST(Requests, SerialNumberText) {
    const struct {
        std::string text;
        bool ok;
    } kCases[] = {
        {"SLV0000000012345", true}, {"A", true},    {"with blank", true}, {"", false},
        {"SLV00000000123456", false}, {"tab\there", false}, {"\xc3\xa9", false}, {std::string("n\0l", 3), false},
    };
    for (const auto& c : kCases) {
        std::string why;
        EXPECT_EQ(check_serial_text(c.text, &why), c.ok) << c.text;
        // A reason is given exactly when the text is refused, so callers may show it without a
        // further check.
        EXPECT_EQ(why.empty(), c.ok) << c.text;
    }
}

// Builds an answer as received. The length n is passed apart from the bytes, so a test can declare
// fewer bytes than it supplies; bytes beyond the eighth are ignored and unfilled ones stay zero.
message_record answer(uint8_t code, const std::string& bytes, int n) {
    message_record r{};
    r.address = LINK_ADDRESS;
    r.code = code;
    r.header = static_cast<uint8_t>(n);
    for (size_t i = 0; i < bytes.size() && i < 8; ++i) r.data[i] = static_cast<uint8_t>(bytes[i]);
    return r;
}

// The texts cover the ways 16 places can be filled: completely, only part of the first half,
// exactly the first half with an empty second, and one character running over into the second.
TEST(Requests, SerialNumberHalvesRoundTrip) {
    const char* kTexts[] = {"SLV0000000012345", "SLV-7", "EXACTLY8", "NINE12345"};
    for (const char* text : kTexts) {
        uint8_t first[8], second[8];
        // Both halves are always used as full 8-byte fields. The strings built from them take the
        // length explicitly, so padding doesn't shorten them.
        serial_halves(text, first, second);
        // What the tested unit keeps: 8 + 8 characters; answers 65 and 69
        // carry them back.
        const message_record load = answer(codes::kSerialLoadAnswer, std::string(reinterpret_cast<char*>(first), 8), 8);
        const message_record get = answer(codes::kSerialGetAnswer, std::string(reinterpret_cast<char*>(second), 8), 8);
        std::string back;
        ASSERT_TRUE(serial_from_answers(load, get, &back));
        EXPECT_EQ(back, text);
    }
}

TEST(Requests, SerialNumberAnswers) {
    std::string text;
    // No serial number file: answer 65 without data.
    EXPECT_FALSE(serial_from_answers(answer(65, "", 0), answer(69, "", 0), &text));
    // A second half left over from before does not extend a short first half.
    ASSERT_TRUE(serial_from_answers(answer(65, std::string("SN1\0\0\0\0\0", 8), 8), answer(69, "OLDTAIL!", 8), &text));
    // The first half has room left after "SN1", so the number ends there and the second answer is
    // disregarded; joining it would give "SN1OLDTAIL!".
    EXPECT_EQ(text, "SN1");
    // Answer 69 without data (not loaded): only the first half.
    ASSERT_TRUE(serial_from_answers(answer(65, "ABCDEFGH", 8), answer(69, "", 0), &text));
    EXPECT_EQ(text, "ABCDEFGH");
}

// An answer counts only with code 61, seven bytes and a seventh byte of 1; the other three cases
// each break one of these conditions. The explicit string length is needed because the address
// begins with a zero byte.
TEST(Requests, MacAnswer) {
    std::string text;
    ASSERT_TRUE(mac_from_answer(answer(61, std::string("\x00\x1a\x2b\x3c\x4d\x5e\x01", 7), 7), &text));
    EXPECT_EQ(text, "MAC:001a2b3c4d5e");
    EXPECT_FALSE(mac_from_answer(answer(61, std::string("\x00\x1a\x2b\x3c\x4d\x5e\x00", 7), 7), &text));
    EXPECT_FALSE(mac_from_answer(answer(60, std::string("\x00\x1a\x2b\x3c\x4d\x5e\x01", 7), 7), &text));
    EXPECT_FALSE(mac_from_answer(answer(61, std::string("\x00\x1a\x2b\x3c\x4d\x5e\x01", 7), 6), &text));
}

// Arguments may be empty; "-v 1234" with 7 characters is accepted and "-v 12345" with 8 is
// refused, as is a line break.
TEST(Requests, HbmArgumentsAndConfirmation) {
    std::string why;
    EXPECT_TRUE(check_hbm_args("", &why));
    EXPECT_TRUE(check_hbm_args("-v 1234", &why));
    EXPECT_FALSE(check_hbm_args("-v 12345", &why));
    EXPECT_FALSE(check_hbm_args("a\nb", &why));
    const struct {
        const char* reply;
        bool yes;
    } kReplies[] = {{"y", true}, {"YES", true}, {" yes \r", true}, {"", false}, {"no", false}, {"yess", false}};
    // Case and surrounding white space, including a CR from the terminal, don't matter, but the
    // whole word must match: "yess" is refused, and so is an empty reply, so pressing Enter alone
    // doesn't confirm.
    for (const auto& r : kReplies) EXPECT_EQ(is_confirmation(r.reply), r.yes) << r.reply;
}

}  // namespace
