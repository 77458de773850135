// The station view's pure part: a run's state, its live steps against the
// record run makes of the same lines, the events' framing, and the small
// text rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "golden_run.h"
#include "line_records.h"
#include "record_rules.h"
#include "records.h"
#include "web_logic.h"

using namespace web;
using namespace std::string_literals;

namespace {

// A fixed "now" in epoch milliseconds. The run_state cases give their start times as distances
// back from it, so their results do not depend on the real clock.
const int64_t kNow = 1800000000000;

stored_run running_run(int64_t start_ms, std::vector<double> line_times) {
    stored_run r;
    r.run_id = "r";
    r.start_ms = start_ms;
    for (double t : line_times) r.lines.push_back({t, "$SLV:x", false});
    return r;
}

TEST(WebRunState, EndedRunsByVerdictRunningOnesByTheirLastLine) {
    // Each ended run is a copy of the one before with one thing changed. The hour-old start with
    // no lines would be ABANDONED if the run were still going, so expecting PASS shows that ended
    // is looked at before the silence. The closed run keeps passed = false and still reads
    // ABANDONED, so its status goes before the verdict.
    stored_run passed = running_run(kNow - 3600000, {});
    passed.ended = true;
    passed.passed = true;
    stored_run failed = passed;
    failed.passed = false;
    stored_run closed = failed;
    closed.status = "abandoned";  // closed because its program was gone
    // Silence is counted from the last line, or from the start when there is none, and exactly
    // 60000 ms is still RUNNING. With a start 600 s ago, a last line at 539 s leaves 61 s of
    // silence, which is past the limit; the earlier line at 10 s has no say.
    const struct {
        const char* what;
        stored_run run;
        const char* state;
    } cases[] = {
        {"ended, passed, an hour ago", passed, "PASS"},
        {"ended, failed", failed, "FAIL"},
        {"closed as abandoned", closed, "ABANDONED"},
        {"started now, no line yet", running_run(kNow, {}), "RUNNING"},
        {"no line for exactly 60 s", running_run(kNow - 60000, {}), "RUNNING"},
        {"no line for 60.001 s", running_run(kNow - 60001, {}), "ABANDONED"},
        {"old start, a line 10 s ago", running_run(kNow - 600000, {10, 590}), "RUNNING"},
        {"old start, last line 61 s ago", running_run(kNow - 600000, {10, 539}), "ABANDONED"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_state(c.run, kNow), c.state) << c.what;
}

// Puts the link's tag before each text and spaces the lines one second apart, the first at 1.0.
// None is marked as cut.
std::vector<stored_line> tagged(const std::vector<std::string>& texts) {
    std::vector<stored_line> out;
    double t = 0;
    for (const std::string& s : texts) out.push_back({t += 1.0, "$SLV:" + s, false});
    return out;
}

// Five of the Golden run's steps, as the link gives them (no line ends);
// Ethernet fails.
const std::vector<std::string> kRun = golden_run::replaced(
    golden_run::without_line_ends(golden_run::texts_of({"SuperB", "FTDIA", "sVersions", "USB1", "Ethernet"})),
    {{"Ethernet port test pass.", {"Ethernet port test fail."}}});

// Flattens steps to "name=STATE " in their order, so one string comparison checks names, states,
// order and count. Each step leaves a trailing space, which the expected strings carry too; no
// steps give "".
std::string steps_text(const std::vector<step_result>& steps) {
    std::string out;
    for (const step_result& s : steps) out += s.name + "=" + state_word(s.word) + " ";
    return out;
}

// The page's steps while the run goes, for a few prefixes of the lines,
// against the steps written out by hand (closed steps, then the open one).
TEST(WebLiveSteps, EveryPrefixOfTheLinesGivesTheRecordsStepsSoFar) {
    // The prefixes below are cut from this one list, so a prefix length must not be above the
    // number of lines in kRun.
    const std::vector<stored_line> lines = tagged(kRun);
    // The second line opens SuperB and the third closes it, so SuperB is the open step at 2 and a
    // closed one at 3. At 7 sVersions is closed while USB1 is open. The eleventh line neither
    // opens nor closes a step, so 10 and 11 expect the same.
    const struct {
        size_t lines;
        const char* steps;
        const char* open;
    } prefixes[] = {
        {0, "", ""},
        {1, "", ""},
        {2, "", "SuperB"},
        {3, "SuperB=PASS ", ""},
        {5, "SuperB=PASS FTDIA=PASS ", ""},
        {7, "SuperB=PASS FTDIA=PASS sVersions=PASS ", "USB1"},
        {8, "SuperB=PASS FTDIA=PASS sVersions=PASS USB1=PASS ", ""},
        {10, "SuperB=PASS FTDIA=PASS sVersions=PASS USB1=PASS Ethernet=FAIL ", ""},
        {11, "SuperB=PASS FTDIA=PASS sVersions=PASS USB1=PASS Ethernet=FAIL ", ""},
    };
    for (const auto& p : prefixes) {
        // Each prefix is read from its first line again, so no open step is carried from one case
        // to the next.
        const live_steps live = steps_of_lines(std::vector<stored_line>(lines.begin(), lines.begin() + p.lines));
        EXPECT_EQ(steps_text(live.steps), p.steps) << p.lines;
        EXPECT_EQ(live.open_step, p.open) << p.lines;
    }
}

// What the page shows of a run while it streams (its lines as run stores
// them, read into steps) is what it shows of the same run once its rows
// are final (its record), also for bytes that are not UTF-8, NUL, and names
// past the limit or cut with the line.
TEST(WebLiveText, TheStreamedTextIsTheStoredText) {
    // Past the name limit by 50 bytes, so the live reading and the record must both shorten it,
    // and to the same text.
    const std::string long_name(kNameBytesMax + 50, 'n');
    // Two spellings here matter. "\xff" "B" is split because a hex escape takes in every hex digit
    // that follows, B included. The s suffix on the text with \0 makes a string of the literal's
    // full length; as a plain C string it would end at the NUL.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, bool>> lines;  // raw, truncated
    } kCases[] = {
        {"bad bytes in a verdict's line",
         {{"$SLV:Send test data to SuperB", false}, {"$SLV:SuperB test fail. \xff\xfe\xc0\xaf", false}}},
        {"bad bytes in a step's name",
         {{"$SLV:Send test data to Super\xff" "B\xe2\x82", false}, {"$SLV:Start USB1 port test...", false}}},
        {"NUL and a cut sequence in lines outside steps",
         {{"$SLV:Solvane \0 V2.01 \xed\xa0\x80"s, false}, {"note \xf4\x90\x80\x80 ", false},
          {"$SLV:USB1 test pass!", false}}},
        {"a name past the limit", {{"$SLV:Send test data to " + long_name, false}, {"$SLV:USB2 test pass!", false}}},
        {"a cut line outside steps, bad bytes where its name is cut",
         {{"$SLV:" + std::string(61, 'w') + "\xff\xff\xff tail", true}, {"$SLV:USB2 test pass!", false}}},
    };
    for (const auto& c : kCases) {
        run_record rec;
        rec.run_id = "00000000-0000-4000-8000-000000000001";
        rec.station = "A";
        double t = 0;
        // log_line keeps the line in rec.log and works out the steps as it goes, with times 1, 2
        // and so on. The open step lives in the log, so the lines must go in by order.
        for (const auto& l : c.lines) log_line(rec.log, l.first, t += 1, l.second);
        // While it streams: the lines as run stores them, one by one.
        stored_run live = stored_from_record(rec, false);
        // The live run is filled from the log's entries, not from the raw input, and before
        // close_run ends the step that is still open.
        for (const line_entry& l : rec.log.lines) live.lines.push_back(stored_line_of(l));
        // Its final rows: the record of the run closed.
        close_run(rec.log, t + 1);
        apply_record_rules(rec);
        const stored_run final_rows = stored_from_record(rec);
        // The two state words differ and are not compared; only lines and steps are. Parsing is a
        // check too, since the JSON parser throws on bytes that are not UTF-8.
        const nlohmann::json a = nlohmann::json::parse(run_detail_json(live, "RUNNING"));
        const nlohmann::json b = nlohmann::json::parse(run_detail_json(final_rows, "FAIL"));
        // This stops the test on unequal counts, because the next loop uses one index for both
        // arrays.
        ASSERT_EQ(a["lines"].size(), b["lines"].size()) << c.what;
        for (size_t i = 0; i < a["lines"].size(); ++i) EXPECT_EQ(a["lines"][i]["raw"], b["lines"][i]["raw"]) << c.what;
        // The live steps are the record's first steps; its running step is the next one.
        ASSERT_LE(a["steps"].size(), b["steps"].size()) << c.what;
        for (size_t i = 0; i < a["steps"].size(); ++i)
            for (const char* key : {"name", "line", "state"})
                EXPECT_EQ(a["steps"][i][key], b["steps"][i][key]) << c.what << ": step " << i << " " << key;
        // The step still open in the live run is the one close_run ended, so in the record it
        // comes right after the steps already closed: with one closed live step, it is at index 1.
        if (!a["running_step"].is_null()) {
            EXPECT_EQ(a["running_step"], b["steps"][a["steps"].size()]["name"]) << c.what;
        }
        // The line events name the same steps.
        run_log log;
        // The stored lines are read once more through a fresh log, as a stream would meet them.
        // log_line has to run before line_event, because it returns the steps this line closed and
        // leaves in log.open_step the one now open.
        for (size_t i = 0; i < live.lines.size(); ++i) {
            const stored_line& l = live.lines[i];
            const std::vector<step_result> closed = log_line(log, l.raw, l.at_s, l.truncated);
            // The 18 characters skipped are "event: line", its line end and "data: " (11 + 1 + 6).
            // The blank line at the end is white space to the parser.
            const nlohmann::json e = nlohmann::json::parse(line_event(live, 0, l, closed, log.open_step).substr(18));
            for (const auto& s : e["closed"]) {
                bool found = false;
                for (const auto& f : b["steps"]) found = found || f["name"] == s["step"];
                EXPECT_TRUE(found) << c.what << ": " << s["step"];
            }
        }
    }
}

// One event is one frame: whatever a line holds, its data is one line of JSON.
TEST(WebEvents, LineEventIsOneFrameWhateverTheLineHolds) {
    stored_run run;
    run.run_id = "id";
    run.station = "A";
    // The second text holds line ends and what looks like an event of its own. Sent as it is, its
    // blank line would end the frame early and the rest would be read as a new event.
    const char* raws[] = {"$SLV:plain", "$SLV:two\nlines\r\n\nevent: run-ended", "$SLV:</script><b>\"'",
                          "$SLV:\xff\xfe bad utf-8"};
    for (const char* raw : raws) {
        step_result closed;
        closed.name = "SuperB";
        closed.word = verdict::fail;
        const std::string frame = line_event(run, 7, {1.5, raw, false}, {closed}, "");
        ASSERT_EQ(frame.compare(0, 18, "event: line\ndata: "), 0) << raw;
        ASSERT_EQ(frame.substr(frame.size() - 2), "\n\n") << raw;
        // Takes off the 18 characters in front and the two line ends behind, 20 in all. Both were
        // asserted just above, so the cut is exact.
        const std::string data = frame.substr(18, frame.size() - 20);
        EXPECT_EQ(data.find('\n'), std::string::npos) << raw;
        EXPECT_EQ(data.find('\r'), std::string::npos) << raw;
        const nlohmann::json j = nlohmann::json::parse(data);
        EXPECT_EQ(j["seq"], 7);
        EXPECT_EQ(j["station"], "A");
        EXPECT_EQ(j["step"], "SuperB");
        EXPECT_EQ(j["state"], "FAIL");
        // Bytes that are not UTF-8 cannot stand in JSON as they are, so the text with \xff is only
        // required to parse, not to come back unchanged.
        if (std::string(raw).find('\xff') == std::string::npos) {
            EXPECT_EQ(j["raw"], raw);
        }
    }
    // A line that closes no step has no step and state.
    const nlohmann::json plain = nlohmann::json::parse(line_event(run, 0, {0, "$SLV:x", false}, {}, "USB1").substr(18));
    EXPECT_FALSE(plain.contains("step"));
    EXPECT_EQ(plain["running_step"], "USB1");
}

TEST(WebTextRules, ListenAddressEscapingAndTokens) {
    // Port 0 is accepted, and so is 65535 but not 65536. An IPv6 address needs brackets, which are
    // taken off the host: "[::1]:9000" gives "::1", while "::1:80" is refused. The eleven-digit
    // port would overflow a 32-bit int and must fail, not wrap into the range.
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } listens[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080}, {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"[::1]:9000", true, "::1", 9000},          {"localhost:65535", true, "localhost", 65535},
        {"127.0.0.1", false, "", 0},                 {":8080", false, "", 0},
        {"127.0.0.1:", false, "", 0},                {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:80a", false, "", 0},             {"::1:80", false, "", 0},
        {"h:99999999999", false, "", 0},             {"[]:80", false, "", 0},
    };
    for (const auto& c : listens) {
        std::string host;
        // Starts at a value no case expects, so a success that left the port unset would show.
        int port = -1;
        ASSERT_EQ(parse_listen(c.text, &host, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host + ":" + std::to_string(port), std::string(c.host) + ":" + std::to_string(c.port));
        }
    }
    EXPECT_EQ(html_escape("\"><img src=x onerror='a&b'>"), "&quot;&gt;&lt;img src=x onerror=&#39;a&amp;b&#39;&gt;");
    EXPECT_TRUE(same_token("0123abcd", "0123abcd"));
    // The wrong tokens differ in letter case, by one character too few or too many, and in the
    // first character alone.
    for (const char* other : {"", "0123abcD", "0123abc", "0123abcde", "1123abcd"})
        EXPECT_FALSE(same_token(other, "0123abcd")) << other;
    // Two empty tokens do not match. Otherwise a request without a token would pass where none is
    // set.
    EXPECT_FALSE(same_token("", ""));
}

TEST(WebTextRules, HostMustNameTheAddressListenedOnAndTheOriginTheHost) {
    const struct {
        const char* host;
        const char* local;
        const char* server_name;
        bool ok;
    } hosts[] = {
        {"127.0.0.1:8080", "127.0.0.1", "", true},
        {"localhost:8080", "127.0.0.1", "", true},
        {"[::1]:8080", "::1", "", true},
        {"localhost:8080", "::1", "", true},
        {"127.0.0.2:8080", "127.0.0.2", "", true},
        {"localhost:8080", "127.0.0.2", "", false},
        {"evil.example:8080", "127.0.0.2", "", false},
        {"127.0.0.1:8080", "127.0.0.2", "", false},
        {"192.168.1.5:8080", "192.168.1.5", "", true},  // 0.0.0.0: the address the client reached
        {"evil.example:8080", "192.168.1.5", "", false},
        {"station7:8080", "192.168.1.5", "station7", true},
        {"station7", "192.168.1.5", "station7", true},
        {"station8:8080", "192.168.1.5", "station7", false},
        {"127.0.0.1:8081", "127.0.0.1", "", false},
        {"127.0.0.1", "127.0.0.1", "", false},
        {"localhost", "127.0.0.1", "", false},
        {"[::1]:8080", "127.0.0.1", "", false},
        {"localhost.:8080", "127.0.0.1", "", false},
        {"", "127.0.0.1", "", false},
        {"", "127.0.0.1", "", false},
        {"127.0.0.1:8080 ", "127.0.0.1", "", false},
    };
    for (const auto& h : hosts)
        EXPECT_EQ(host_allowed(h.host, h.local, 8080, h.server_name), h.ok) << h.host << " on " << h.local;
    EXPECT_TRUE(same_origin("", "127.0.0.1:8080"));
    EXPECT_TRUE(same_origin("http://127.0.0.1:8080", "127.0.0.1:8080"));
    for (const char* o : {"http://evil.example", "null", "https://127.0.0.1:8080", "http://127.0.0.1:8080/"})
        EXPECT_FALSE(same_origin(o, "127.0.0.1:8080")) << o;
}

TEST(WebTextRules, TargetsSplitIntoADecodedPathAndQuery) {
    // A plus sign becomes a space in the query but stays in the path. An empty piece between two &
    // is dropped, and a key without = gets an empty value. Dots are decoded but not resolved, so
    // "/../etc" reaches the caller as it is. One bad escape fails the whole target.
    const struct {
        const char* target;
        bool ok;
        const char* path;
        const char* query;  // k=v; pairs
    } cases[] = {
        {"/", true, "/", ""},
        {"/units/U%201", true, "/units/U 1", ""},
        {"/units/a+b", true, "/units/a+b", ""},
        {"/api/yield?since=2026-03-02&station=A+B", true, "/api/yield", "since=2026-03-02;station=A B;"},
        {"/api/yield?station=%3Cx%3E&&flag", true, "/api/yield", "station=<x>;flag=;"},
        {"/%2e%2e/etc", true, "/../etc", ""},
        {"/x%", false, "", ""},
        {"/x%4", false, "", ""},
        {"/x%zz", false, "", ""},
        {"/a?b=%g0", false, "", ""},
        {"http://evil/", false, "", ""},
        {"*", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string path;
        std::vector<std::pair<std::string, std::string>> query;
        ASSERT_EQ(split_target(c.target, &path, &query), c.ok) << c.target;
        if (!c.ok) continue;
        // Joins the pairs in the order they came, so the order is checked as well as the values.
        std::string q;
        for (const auto& kv : query) q += kv.first + "=" + kv.second + ";";
        EXPECT_EQ(path, c.path) << c.target;
        EXPECT_EQ(q, c.query) << c.target;
    }
}

TEST(WebTextRules, DayStartIsMidnightUtc) {
    EXPECT_EQ(day_start_ms(0), 0);
    EXPECT_EQ(day_start_ms(86400000 + 5), 86400000);
    EXPECT_EQ(day_start_ms(86400000 - 1), 0);
    // The day is rounded down, not toward zero: plain integer division would put -1 in the day
    // that starts at 0.
    EXPECT_EQ(day_start_ms(-1), -86400000);
}

}  // namespace
