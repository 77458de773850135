// The line's view of records, without a database: reading JSON records
// (and refusing what is not one), stable ids for old records, window
// edges, and yield figures against a hand-worked table.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "line_records.h"
#include "records.h"
#include "run_log.h"
#include "store_cases.h"
#include "yield_summary.h"

namespace {

using store_cases::case_run;

// Turns cases into the form compute_yield takes by writing them as record text and reading that
// back through parse_record, so the yield tests below depend on the reader too. EXPECT is used
// rather than ASSERT because gtest's ASSERT macros work just in functions returning void; after a
// failed parse the loop goes on with whatever r holds.
std::vector<run_brief> briefs(const std::vector<case_run>& runs) {
    std::vector<run_brief> out;
    for (const case_run& c : runs) {
        stored_run r;
        std::string why;
        EXPECT_TRUE(parse_record(store_cases::record_text(c), "here", &r, &why)) << why;
        run_brief b;
        b.has_serial = r.has_serial;
        b.serial_number = r.serial_number;
        b.station = r.station;
        b.start_ms = r.start_ms;
        b.end_ms = r.end_ms;
        b.passed = r.passed;
        b.failing_steps = failing_step_names(r);
        out.push_back(b);
    }
    return out;
}

TEST(LineRecords, YieldFiguresOfHandWorkedWindows) {
    const std::vector<run_brief> all = briefs(store_cases::line_day());
    for (const store_cases::expected_yield& e : store_cases::yield_cases()) {
        SCOPED_TRACE(e.since + " .. " + e.until + " station " + e.station);
        // An empty edge in a case leaves that side open. The filter below is half-open, since
        // included and until excluded, so the two limits admit all ordinary start times.
        int64_t since = INT64_MIN, until = INT64_MAX;
        if (!e.since.empty()) {
            ASSERT_TRUE(parse_window_edge(e.since, false, &since));
        }
        if (!e.until.empty()) {
            // The flag true marks an upper edge: a bare date becomes the start of the next day,
            // which fits the strict comparison with until. With false the last day would be lost.
            ASSERT_TRUE(parse_window_edge(e.until, true, &until));
        }
        std::vector<run_brief> window;
        for (const run_brief& b : all)
            if (b.start_ms >= since && b.start_ms < until && (e.station.empty() || b.station == e.station))
                window.push_back(b);
        // compute_yield gets no window or station, so the runs have to be filtered before this
        // call.
        const yield_report r = compute_yield(window);
        EXPECT_EQ(r.all.units, e.units);
        EXPECT_EQ(r.all.runs, e.runs);
        EXPECT_EQ(r.all.retested_units, e.retested);
        EXPECT_NEAR(r.all.first_pass_yield, e.first_pass, 1e-9);
        EXPECT_NEAR(r.all.final_yield, e.final_yield, 1e-9);
        // Stops the test on a size mismatch, because the loop indexes both lists by the same i.
        // The order of the failing steps is compared as well as their counts.
        ASSERT_EQ(r.all.failing_steps.size(), e.failing.size());
        for (size_t i = 0; i < e.failing.size(); ++i) {
            EXPECT_EQ(r.all.failing_steps[i].name, e.failing[i].first);
            EXPECT_EQ(r.all.failing_steps[i].count, e.failing[i].second);
        }
        EXPECT_DOUBLE_EQ(r.all.duration_median_s, e.median);
        EXPECT_DOUBLE_EQ(r.all.duration_p95_s, e.p95);
        // The keys are gathered into plain lists so that one comparison covers number, order and
        // spelling of the station and day rows.
        std::vector<std::string> stations, days;
        for (const yield_figures& f : r.by_station) stations.push_back(f.key);
        for (const yield_figures& f : r.by_day) days.push_back(f.key);
        EXPECT_EQ(stations, e.stations);
        EXPECT_EQ(days, e.days);
    }
}

TEST(LineRecords, StationAndDayTables) {
    const yield_report r = compute_yield(briefs(store_cases::line_day()));
    // An ASSERT, since rows 0 and 1 are indexed below.
    ASSERT_EQ(r.by_station.size(), 2u);
    // A: runs 1, 2, 5, 6, 8, 10 of U1, U2, U3, U4.
    EXPECT_EQ(r.by_station[0].units, 4);
    EXPECT_EQ(r.by_station[0].runs, 6);
    // Six runs over four units leave two extra runs, so two retested units means two units with
    // two runs each.
    EXPECT_EQ(r.by_station[0].retested_units, 2);
    // One unit of four passed at its first run: 1 / 4 = 0.25. The final yield takes the three
    // units named on the next line: 3 / 4 = 0.75.
    EXPECT_NEAR(r.by_station[0].first_pass_yield, 0.25, 1e-9);  // U4
    EXPECT_NEAR(r.by_station[0].final_yield, 0.75, 1e-9);       // U1, U3, U4
    ASSERT_EQ(r.by_day.size(), 3u);
    EXPECT_EQ(r.by_day[0].runs, 1);
    EXPECT_EQ(r.by_day[1].runs, 8);
    // Eight runs but three units: a day's row counts a unit once however often it ran that day.
    EXPECT_EQ(r.by_day[1].units, 3);
    // Parsing the text back proves that it is valid JSON and lets the values be checked without
    // depending on layout.
    const nlohmann::json j = nlohmann::json::parse(yield_json(r));
    EXPECT_EQ(j["by_station"][1]["station"], "B");
    EXPECT_EQ(j["by_day"][2]["day"], "2026-03-03");
    EXPECT_EQ(j["failing_steps"][0]["name"], "SuperB");
    EXPECT_EQ(j["duration_s"]["median"], 55.0);
    const std::string text = yield_text(r);
    // These are figures of the whole line, so they differ from station A's 25% and 75% above.
    EXPECT_NE(text.find("First-pass yield: 20.0%  Final yield: 60.0%"), std::string::npos) << text;
    // With no runs there is nothing to divide by: JSON gives null and the text gives a dash, so an
    // empty window can't be mistaken for a yield of zero. The search is on raw text, so the space
    // after the colon matters.
    EXPECT_NE(yield_json(compute_yield({})).find("\"first_pass_yield\": null"), std::string::npos);
    EXPECT_NE(yield_text(compute_yield({})).find("Run duration: median -, 95th percentile -\n"), std::string::npos)
        << yield_text(compute_yield({}));
}

TEST(LineRecords, RecordsAreReadAsGiven) {
    case_run c = store_cases::line_day()[0];
    // Quotes, a semicolon, a backslash and the LIKE wildcards % and _ mean something in SQL or
    // JSON. The reader must hand them back unchanged, neither escaped nor stripped.
    c.serial = "SLV\"';%\\_x";
    // 205 bytes in all, which the reader must accept without cutting.
    c.station = std::string(200, 's') + "'\";%\\";
    stored_run r;
    std::string why;
    ASSERT_TRUE(parse_record(store_cases::record_text(c), "here", &r, &why)) << why;
    EXPECT_EQ(r.run_id, store_cases::uuid(1));
    EXPECT_EQ(r.serial_number, c.serial);
    EXPECT_EQ(r.station, c.station);
    // 2026-03-02 08:00 UTC in milliseconds since 1970; the run lasts one minute.
    EXPECT_EQ(r.start_ms, 1772438400000);
    EXPECT_EQ(r.end_ms - r.start_ms, 60000);
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(failing_step_names(r), std::vector<std::string>{"SuperB"});
    EXPECT_EQ(r.lines.size(), 3u);
    // No station in the record: the importing station's.
    c.station = "";
    // r still holds the long station from the first parse, so this also shows that a second parse
    // replaces it.
    ASSERT_TRUE(parse_record(store_cases::record_text(c), "here", &r, &why)) << why;
    EXPECT_EQ(r.station, "here");
}

TEST(LineRecords, OldRecordsGetAStableIdOfSerialStartAndPort) {
    case_run c = store_cases::line_day()[5];
    // Guards the premise: with an id in the case, the record's own id would be compared below and
    // nothing derived.
    ASSERT_TRUE(c.run_id.empty());
    stored_run a, b;
    std::string why;
    ASSERT_TRUE(parse_record(store_cases::record_text(c), "x", &a, &why)) << why;
    // Same record, different importing station. The ids must agree, so that the station doing the
    // import has no influence on the identity of an old run.
    ASSERT_TRUE(parse_record(store_cases::record_text(c), "y", &b, &why)) << why;
    EXPECT_TRUE(is_uuid(a.run_id)) << a.run_id;
    EXPECT_EQ(a.run_id, b.run_id);
    // The next three lines vary the port, the serial and the start in turn; a change in one of
    // them must give another id.
    EXPECT_NE(a.run_id, derived_run_id("U3", true, c.start, "/dev/ttyUSB1"));
    EXPECT_NE(a.run_id, derived_run_id("U4", true, c.start, "/dev/ttyUSB0"));
    EXPECT_NE(a.run_id, derived_run_id("U3", true, "2026-03-02T13:00:00.001Z", "/dev/ttyUSB0"));
    // Both serials are empty text, but one is known to be empty and the other is not known. The
    // flag has to enter the id, or the two would collide.
    EXPECT_NE(derived_run_id("", true, c.start, ""), derived_run_id("", false, c.start, ""));
    // New ids are random version-4 UUIDs.
    const std::string id = new_run_id();
    EXPECT_TRUE(is_uuid(id)) << id;
    // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, where a UUID
    // carries its version.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(id, new_run_id());
}

TEST(LineRecords, WhatIsNotARecordIsRefusedWithAReason) {
    // The altered records below start from this good one and differ from it in one respect, so a
    // refusal points to that change.
    const std::string good = store_cases::record_text(store_cases::line_day()[0]);
    nlohmann::json wrong_start = nlohmann::json::parse(good);
    wrong_start["start"] = 12;
    nlohmann::json wrong_steps = nlohmann::json::parse(good);
    wrong_steps["steps"] = "none";
    nlohmann::json wrong_verdict = nlohmann::json::parse(good);
    wrong_verdict["steps"][0]["verdict"] = "maybe";
    nlohmann::json wrong_serial = nlohmann::json::parse(good);
    wrong_serial["serial_number"] = 42;
    nlohmann::json wrong_id = nlohmann::json::parse(good);
    wrong_id["run_id"] = "'; DROP TABLE runs; --";
    nlohmann::json nul_serial = nlohmann::json::parse(good);
    // The length is given because a string built from the bare literal would end at the NUL.
    // dump() writes it as an escape, so the text is valid JSON and the NUL appears when the string
    // is decoded.
    nul_serial["serial_number"] = std::string("A\0B", 3);
    nlohmann::json bad_date = nlohmann::json::parse(good);
    bad_date["end"] = "2026-02-31T00:00:00Z";
    nlohmann::json leap_second = nlohmann::json::parse(good);
    leap_second["start"] = "2026-03-02T00:00:60Z";
    nlohmann::json reversed = nlohmann::json::parse(good);
    // Both times are valid by themselves; just their order is wrong.
    reversed["end"] = "2020-01-01T00:00:00.000Z";
    nlohmann::json many_lines = nlohmann::json::parse(good);
    // The good record already has three lines, so this makes 2004 against a limit of 2000. The
    // steps below pass their limit of 200 in the same way.
    for (int i = 0; i < 2001; ++i) many_lines["lines"].push_back({{"at_s", 1.0}, {"raw", "$SLV:x"}});
    nlohmann::json many_steps = nlohmann::json::parse(good);
    for (int i = 0; i < 201; ++i)
        many_steps["steps"].push_back({{"name", "s"}, {"verdict", "pass"}, {"line", "$SLV:s test pass."}});
    nlohmann::json long_line = nlohmann::json::parse(good);
    // One byte over the limit of 4096.
    long_line["lines"].push_back({{"at_s", 1.0}, {"raw", std::string(4097, 'x')}});
    // 60001 values in a bare array. The expected reason is the number of values, not "not a JSON
    // object", so the count has to be enforced before the outer shape is judged.
    std::string many_values = "[";
    for (int i = 0; i < 60000; ++i) many_values += "0,";
    many_values += "0]";
    nlohmann::json deep_value = nlohmann::json::parse(good);
    // Twenty nested arrays inside a field of an otherwise good record: the depth limit holds
    // inside fields too.
    deep_value["tool"] = nlohmann::json::parse(std::string(20, '[') + std::string(20, ']'));
    // reason is a fragment to be found in the message, not the full message. JSON positions count
    // from 1: in {"run_id": x} the x is byte 12. The UTF-8 position counts from 0: after 20 good
    // bytes the bad one is byte 20. The text of 64 << 20 brackets is exactly 64 MiB, so it gets
    // past the size limit and must be stopped by its depth.
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {good.substr(0, good.size() / 2), "not JSON"},
        {"hello", "not JSON at byte 1"},
        {"{\"run_id\": x}", "not JSON at byte 12"},
        {"", "not JSON at byte 1 (the text ends there)"},
        {"[1, 2]", "not a JSON object"},
        {good.substr(0, 20) + "\xff\xfe" + good.substr(20), "not valid UTF-8 (at byte 20)"},
        {"{\"a\": \"\xed\xa0\x80\"}", "not valid UTF-8"},
        {wrong_start.dump(), "\"start\" is not a string"},
        {wrong_steps.dump(), "\"steps\" is missing or not an array"},
        {wrong_verdict.dump(), "step 1: \"verdict\" is not pass, fail or dead"},
        {wrong_serial.dump(), "\"serial_number\" is missing or neither a string nor null"},
        {wrong_id.dump(), "\"run_id\" is not a UUID"},
        {nul_serial.dump(), "NUL"},
        {bad_date.dump(), "\"end\" is not a time"},
        {leap_second.dump(), "\"start\" is not a time"},
        {reversed.dump(), "\"end\" is before \"start\""},
        {many_lines.dump(), "more than 2000 lines"},
        {many_steps.dump(), "more than 200 steps"},
        {long_line.dump(), "longer than 4096 bytes"},
        {deep_value.dump(), "nested deeper than a record"},
        {std::string(64 << 20, '['), "nested deeper than a record"},
        {many_values, "more values than a record holds"},
        {std::string(kRecordBytesMax + 1, ' '), "larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        stored_run r;
        std::string why;
        EXPECT_FALSE(parse_record(c.text, "here", &r, &why)) << c.reason;
        // Checking the reason as well as the refusal keeps a case from passing because some other
        // rule rejected the text first.
        EXPECT_NE(why.find(c.reason), std::string::npos) << "got: " << why << "; wanted: " << c.reason;
    }
}

TEST(LineRecords, WindowEdges) {
    int64_t ms = 0;
    ASSERT_TRUE(parse_window_edge("2026-03-02", false, &ms));
    EXPECT_EQ(ms, 1772409600000);
    ASSERT_TRUE(parse_window_edge("2026-03-02", true, &ms));
    EXPECT_EQ(ms, 1772409600000 + 86400000);  // the whole day is taken
    ASSERT_TRUE(parse_window_edge("2026-03-02T09:30", true, &ms));
    // 9.5 hours are 34200000 ms. The upper-edge flag adds nothing here, since it widens a bare
    // date but not a given time.
    EXPECT_EQ(ms, 1772409600000 + 34200000);
    ASSERT_TRUE(parse_window_edge("2026-03-02T09:30:15Z", false, &ms));
    EXPECT_EQ(ms, 1772409600000 + 34215000);
    // Unpadded or impossible dates, hour 25, trailing text and second 60 are refused rather than
    // carried over into the next day or minute. 2026 is no leap year, so its 29 February is
    // refused too.
    for (const char* bad : {"yesterday", "2026-3-2", "2026-13-01", "2026-02-30", "2026-03-02T25:00", "2026-03-02x",
                            "2026-02-31T00:00:60", "2026-03-02T00:00:60", "2026-02-29", "2026-04-31"})
        EXPECT_FALSE(parse_window_edge(bad, false, &ms)) << bad;
    ASSERT_TRUE(parse_window_edge("2024-02-29", false, &ms));  // a leap day
}

// Times before 1970 print as they are and read back the same.
TEST(LineRecords, TimesBefore1970) {
    // Negative times need rounding down, not toward zero: -500 ms is second -1 plus 500 ms, hence
    // 23:59:59.500. Plain integer division would give second 0 and a remainder of -500.
    const struct {
        const char* text;
        int64_t ms;
    } cases[] = {{"1969-12-31T23:59:59.500Z", -500},
                 {"1969-12-31T23:59:59.000Z", -1000},
                 {"1960-01-01T00:00:00.001Z", -315619199999},
                 {"1970-01-01T00:00:00.000Z", 0}};
    for (const auto& c : cases) {
        // Starts at 1 so that the case expecting 0 fails if the parser leaves the value unwritten.
        int64_t ms = 1;
        ASSERT_TRUE(parse_iso_time(c.text, &ms)) << c.text;
        EXPECT_EQ(ms, c.ms) << c.text;
        EXPECT_EQ(iso_time_utc(c.ms), c.text);
    }
}

// What run keeps of odd lines (a NUL in a step's text, a 3000-byte first
// word, bytes that are not UTF-8, a long station) is what the store takes:
// the record imports, and gives the same run as the record itself.
TEST(LineRecords, EveryRecordRunWritesImportsAsTheSameRun) {
    run_record rec;
    rec.run_id = new_run_id();
    rec.station = std::string(1024, 'S');
    rec.tool = "bench_check_host";
    rec.port = "/dev/ttyUSB0";
    rec.start_ms = 1772409600000;
    rec.serial_known = true;
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL; a plain literal would end the serial at "SLV".
    // The raw lines below need it for the same reason.
    rec.serial_number = "SLV\0\xff"s;
    const std::vector<std::string> raws = {"$SLV:Send test data to Su\0perB"s, "$SLV:SuperB test pass."s,
                                           "$SLV:" + std::string(3000, 'W') + " test fail!",
                                           "$SLV:Start USB1 port test\xc3\x28..."s, "$SLV:USB1 test pass."s};
    double at = 0.1234;
    // at grows before it is passed, so the lines fall at 0.6234, 1.1234 and so on up to 2.6234,
    // and the log closes at 3.6234, within the run's 4 seconds.
    for (const std::string& raw : raws) log_line(rec.log, raw, at += 0.5);
    close_run(rec.log, at + 1);
    rec.end_ms = rec.start_ms + 4000;
    // The order counts: the log is closed before it is summed up, the exit status comes from the
    // summary, and the record rules run last, so that the JSON and the direct conversion both
    // start from the same adjusted record.
    rec.summary = summarize(rec.log, 4.0);
    rec.exit_status = run_exit_status(rec.summary, rec.end, 0);
    apply_record_rules(rec);
    std::string json, error;
    ASSERT_TRUE(record_json(rec, &json, &error)) << error;
    stored_run parsed;
    std::string why;
    // "elsewhere" must not show up in the result, because the record names its own station.
    ASSERT_TRUE(parse_record(json, "elsewhere", &parsed, &why)) << why;
    const stored_run direct = stored_from_record(rec);
    EXPECT_EQ(parsed.station, direct.station);
    EXPECT_LE(parsed.station.size(), kNameBytesMax);
    // The NUL and the byte 0xFF are each replaced by U+FFFD, which is three bytes in UTF-8, so
    // five bytes become nine.
    EXPECT_EQ(parsed.serial_number, "SLV\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(parsed.start_ms, direct.start_ms);
    EXPECT_EQ(parsed.end_ms, direct.end_ms);
    EXPECT_EQ(parsed.status, direct.status);
    EXPECT_EQ(parsed.exit_status, direct.exit_status);
    ASSERT_EQ(parsed.steps.size(), direct.steps.size());
    ASSERT_GE(parsed.steps.size(), 3u);
    for (size_t i = 0; i < parsed.steps.size(); ++i) {
        EXPECT_EQ(parsed.steps[i].name, direct.steps[i].name);
        EXPECT_LE(parsed.steps[i].name.size(), kNameBytesMax);
        EXPECT_EQ(parsed.steps[i].name.find('\0'), std::string::npos);
        EXPECT_EQ(parsed.steps[i].verdict, direct.steps[i].verdict);
        EXPECT_EQ(parsed.steps[i].line, direct.steps[i].line);
        // The fractional times must survive being printed to JSON and read again.
        EXPECT_DOUBLE_EQ(parsed.steps[i].at_s, direct.steps[i].at_s);
        EXPECT_DOUBLE_EQ(parsed.steps[i].duration_s, direct.steps[i].duration_s);
    }
    EXPECT_EQ(parsed.steps[0].name, "Su\xEF\xBF\xBDperB");
    // Comparing the two conversions can't show that a name was shortened, so the cut mark is
    // looked for in at least one step.
    bool cut = false;
    for (const stored_step& st : parsed.steps) cut = cut || st.name.find(kNameCutMark) != std::string::npos;
    EXPECT_TRUE(cut) << "the 3000-byte first word is kept whole";
    ASSERT_EQ(parsed.lines.size(), direct.lines.size());
    for (size_t i = 0; i < parsed.lines.size(); ++i) {
        EXPECT_EQ(parsed.lines[i].raw, direct.lines[i].raw);
        EXPECT_DOUBLE_EQ(parsed.lines[i].at_s, direct.lines[i].at_s);
    }
}

// The whole days of a window, and days and seconds of times before 1970.
TEST(YieldSummary, WholeDaysOfWindows) {
    constexpr int64_t D = kDayMs;
    // since is included and until excluded; first and end are day numbers with the same
    // convention. The start rounds up and the end rounds down: 10 * D + 1 to 12 * D gives days 11
    // up to 12, so day 11 alone. From 10 * D + 1 to 11 * D + 5 both round to 11, which leaves no
    // day.
    struct row {
        int64_t since, until;
        bool any;
        int64_t first, end;
    } rows[] = {
        {INT64_MIN, INT64_MAX, true, kOpenFirstDay, kOpenEndDay},
        {10 * D, 12 * D, true, 10, 12},
        {10 * D + 1, 12 * D, true, 11, 12},
        {10 * D, 12 * D - 1, true, 10, 11},
        {10 * D + 1, 11 * D + 5, false, 0, 0},  // no whole day
        {10 * D + 1, 11 * D, false, 0, 0},
        {-D - 1, INT64_MAX, true, -1, kOpenEndDay},
        {INT64_MIN, -1, true, kOpenFirstDay, -1},
    };
    for (const row& r : rows) {
        int64_t first = 0, end = 0;
        SCOPED_TRACE(std::to_string(r.since) + " .. " + std::to_string(r.until));
        ASSERT_EQ(whole_days(r.since, r.until, &first, &end), r.any);
        // The day numbers are compared just where a whole day exists; otherwise the return value
        // is the whole answer.
        if (r.any) {
            EXPECT_EQ(first, r.first);
            EXPECT_EQ(end, r.end);
        }
    }
    // Days and seconds round down below zero too: the last millisecond before 1970 belongs to day
    // -1, and -D is the first millisecond of that day. Truncating would put -1 into day 0.
    EXPECT_EQ(day_number(-1), -1);
    EXPECT_EQ(day_number(-D), -1);
    EXPECT_EQ(day_number(-D - 1), -2);
    EXPECT_EQ(duration_second(-1), -1);
    EXPECT_EQ(duration_second(-1000), -1);
    EXPECT_EQ(duration_second(-1001), -2);
    EXPECT_EQ(duration_second(999), 0);
}

// A unit's runs in both scopes: first and last by start time, then run id;
// adding a run between two others changes their keys too.
TEST(YieldSummary, UnitKeysFollowStartTimeThenRunId) {
    constexpr int64_t D = kDayMs;
    // Listed out of order on purpose: a and b start at the same millisecond, so the run id decides
    // that a comes first.
    const std::vector<unit_run> runs = {{"U", "b", "A", 5 * D + 10, false},
                                        {"U", "a", "B", 5 * D + 10, true},
                                        {"U", "c", "A", 7 * D, true}};
    std::vector<unit_count_key> keys = unit_count_keys(runs);
    // Three runs in two scopes: the whole line's keys come first, then those per station.
    ASSERT_EQ(keys.size(), 6u);
    // Line: a (B, day 5), b (A, day 5), c (A, day 7).
    EXPECT_EQ(keys[0].station, "B");
    EXPECT_EQ(keys[0].prev_day, kNoEarlierDay);
    EXPECT_EQ(keys[0].next_day, 5);
    EXPECT_EQ(keys[1].station, "A");
    EXPECT_EQ(keys[1].next_day, 7);
    EXPECT_EQ(keys[2].prev_day, 5);
    EXPECT_EQ(keys[2].next_day, kNoLaterDay);
    // Station A: b then c; station B: a alone.
    EXPECT_EQ(keys[3].scope, kScopeStation);
    EXPECT_EQ(keys[3].prev_day, kNoEarlierDay);
    EXPECT_EQ(keys[3].next_day, 7);
    EXPECT_EQ(keys[5].station, "B");
    EXPECT_EQ(keys[5].next_day, kNoLaterDay);
    // b added last: a's next and c's previous change with it.
    const auto changes = unit_count_changes({runs[1], runs[2]}, runs[0]);
    // A neighbour whose key changes counts -1 for the old key and +1 for the new, which cancel.
    // For the line, a's next day goes from 7 to 5; at station A, c gains day 5 as its previous
    // day. What remains is +1 per scope for b.
    int64_t sum = 0;
    for (const auto& c : changes) sum += c.second;
    EXPECT_EQ(sum, 2);  // one run more in each scope
    // More than the two keys of b itself: the neighbours' changes must be in the list, or their
    // old keys would stay counted.
    EXPECT_GT(changes.size(), 2u);
}

// Percentiles of durations counted by millisecond, as the figures take them.
TEST(YieldSummary, DayPercentilesAtTheirRanks) {
    // The first two numbers are a duration and how many runs had it, so this stands for 1000,
    // 1000, 1500, 4000. The median's rank is 0.5 * 3 = 1.5 and the 95th percentile's is 0.95 * 3 =
    // 2.85; lo and hi are the values at the ranks on either side.
    const day_percentiles p = percentiles_of({{1000, 2, 0}, {1500, 1, 0}, {4000, 1, 0}});
    EXPECT_EQ(p.runs, 4);
    EXPECT_EQ(p.median_lo, 1000);  // ranks 1 and 2 of 0..3
    EXPECT_EQ(p.median_hi, 1500);
    EXPECT_EQ(p.p95_lo, 1500);  // rank 2.85
    EXPECT_EQ(p.p95_hi, 4000);
    EXPECT_EQ(percentiles_of({}).runs, 0);
}

}  // namespace
