// The line's store on both databases, through the host program: an SQLite
// file, and a PostgreSQL server (a throwaway cluster started for these
// tests; SOLVANE_TEST_PG_STATE names its state folder). Every case of the
// table runs on both.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench.h"
#include "fake_relay.h"
#include "host_support.h"
#include "line_store.h"
#include "store_cases.h"
#include "store_pg.h"
#include "store_sql.h"

using namespace bench;
using host_support::read_file;
using nlohmann::json;
using store_cases::case_run;
using store_pg::pg_database;
using store_pg::pg_state;
using store_pg::trimmed;

namespace {

// Passes one fixed label to the shared temp_dir, so a test here can declare a folder without
// arguments. Inside this namespace the name hides the base type.
struct temp_dir : host_support::temp_dir {
    temp_dir() : host_support::temp_dir("storedb") {}
};

// Builds the spec for one call of the host program. The deadline is 60 s unless the caller needs
// longer; the four-writer test passes 90 s.
RunSpec host(const std::vector<std::string>& args, int deadline_ms = 60000) {
    return host_support::host_spec(args, "", deadline_ms);
}

// Binary mode keeps the bytes exactly as given, which the tests with invalid UTF-8 and with a
// damaged database depend on. The stream closes on return, so a program started next reads the
// whole file.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

using host_support::json_files;

// Counts newline characters, not pieces of text: "a\nb" gives 1. A check for one line of error
// output therefore also demands that the line is ended.
size_t line_count(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// The window's figures from the runs themselves (as yield computed them
// before the summaries), and from the summaries.
std::string yield_from_runs(line_store& s, int64_t since, int64_t until, const std::optional<std::string>& station) {
    // The slow path: fetches the window's runs one by one and lets compute_yield work out the
    // figures in memory. It is the reference the summaries are held against.
    std::vector<run_brief> runs;
    std::string error;
    EXPECT_TRUE(s.yield_runs(since, until, station, &runs, &error)) << error;
    const yield_report r = compute_yield(std::move(runs));
    // JSON and text are joined into one string, so a single comparison covers the figures and both
    // ways of printing them.
    return yield_json(r) + yield_text(r);
}

// The fast path: the store answers from its summary tables. The output has the same form as that
// of yield_from_runs, so the two strings can be compared directly.
std::string yield_from_store(line_store& s, int64_t since, int64_t until, const std::optional<std::string>& station) {
    yield_report r;
    std::string error;
    EXPECT_TRUE(s.yield(since, until, station, &r, &error)) << error;
    return yield_json(r) + yield_text(r);
}

// Every summary row that counts something, in one order.
std::vector<std::string> summary_rows(line_store& s) {
    // Flattens the five summary tables into text lines so that two states of the database compare
    // as two vectors. Rows whose runs are 0 are left out of the four counting tables, because a
    // count that went back to 0 means the same as no row.
    std::vector<std::string> rows;
    std::string error;
    for (const char* sql :
         {"SELECT 'c', day, scope, station, unit, prev_day, next_day, passed, runs FROM yield_counts WHERE runs <> 0",
          "SELECT 's', day, station, name, runs FROM yield_steps WHERE runs <> 0",
          "SELECT 'm', day, station, second, runs FROM yield_seconds WHERE runs <> 0",
          "SELECT 'd', day, station, duration_ms, runs FROM yield_durations WHERE runs <> 0",
          "SELECT 'p', day, scope, station, runs, median_lo, median_hi, p95_lo, p95_hi FROM yield_day_durations"}) {
        // Index 8 of the statement is the letter in quotes: "SELECT '" takes up 0 to 7. The 'c'
        // and 'p' queries select nine columns, the other three select five; a query that gains a
        // column needs this line changed too.
        const int columns = sql[8] == 'c' || sql[8] == 'p' ? 9 : 5;
        EXPECT_TRUE(s.db().query(sql, {},
                                 [&](const sql_row& r) {
                                     // The bar after every column keeps neighbours apart, so that
                                     // 1 and 23 do not read the same as 12 and 3.
                                     std::string line;
                                     for (int c = 0; c < columns; ++c) line += r.text(c) + "|";
                                     rows.push_back(line);
                                 },
                                 &error))
            << error;
    }
    // The queries have no ORDER BY, so the databases may return rows in any order. Sorting the
    // finished strings here gives one order that depends on neither database's collation.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Stores the generated line as stations do: some runs first as runs in
// progress, every run at its end, some of them twice.
void store_generated(line_store& s, const std::vector<stored_run>& runs, const std::vector<bool>& opened) {
    // opened must hold an entry for every run, as it is read by the same index. A failed ASSERT
    // leaves just this helper; the calling test goes on with the failure recorded.
    std::string error;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (opened[i]) {
            ASSERT_TRUE(s.open_run(runs[i], &error)) << error;
        }
        bool added = false;
        ASSERT_TRUE(s.store_run(runs[i], &added, &error)) << error;
        // A run that was opened before still counts as added when its end is stored, so added is
        // expected to be true on both paths.
        ASSERT_TRUE(added);
        // Every fiftieth run is stored a second time, which is 12 of 600 or 4 of 200. The repeat
        // must succeed but report added as false; if it were counted again, the summaries would
        // drift from the runs.
        if (i % 50 == 0) {
            ASSERT_TRUE(s.store_run(runs[i], &added, &error)) << error;
            ASSERT_FALSE(added);
        }
    }
}

// Fixture for the cases that run on both databases. The parameter is "sqlite" or "postgresql", and
// SetUp turns it into target, the string given both to --db and to line_store::open, so a test
// body needs no branch for the database.
class StoreOnBoth : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        if (GetParam() == "sqlite") {
            // Nothing here makes the db folder, so the first writer to open the target has to
            // create it along with the file.
            target = dir.path + "/db/line.db";
        } else {
            pg = std::make_unique<pg_database>();
            // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs
            // against an empty target.
            ASSERT_FALSE(pg->target.empty()) << pg->error;
            target = pg->target;
        }
    }
    // station "": no --station (yield then takes every station's runs).
    RunResult program(std::vector<std::string> args, const std::string& station = "S1") {
        // Both inserts go to the front, so the later one comes first: "--db target --station S1
        // import folder". These are options of the program itself and stand before the command
        // name; a command's own options follow in args.
        if (!station.empty()) args.insert(args.begin(), {"--station", station});
        args.insert(args.begin(), {"--db", target});
        return run(host(args));
    }
    // Opens a new handle on every call, and the caller owns it. On failure the test is marked
    // failed and the pointer is null, so callers test it before use. Opening also creates or
    // upgrades the schema, which several tests rely on.
    std::unique_ptr<line_store> store() {
        std::string error;
        std::unique_ptr<line_store> s = line_store::open(target, &error);
        EXPECT_TRUE(s) << error;
        return s;
    }
    // Reads the counts through a short-lived handle of its own, so it sees what other processes
    // have committed. If the store does not open, the default totals come back with the failure
    // already recorded.
    store_totals totals() {
        store_totals t;
        std::string error;
        auto s = store();
        if (s) {
            EXPECT_TRUE(s->totals(&t, &error)) << error;
        }
        return t;
    }
    // The line's day as record files in a folder.
    std::string day_folder() {
        // The files are named run1.json to run10.json, since the counter is raised before it is
        // used. The import test relies on run6.json being there.
        const std::string folder = dir.path + "/day";
        mkdir(folder.c_str(), 0755);
        int n = 0;
        for (const case_run& c : store_cases::line_day())
            write_text(folder + "/run" + std::to_string(++n) + ".json", store_cases::record_text(c));
        return folder;
    }

    // Members are destroyed in reverse order, so the PostgreSQL database object goes before the
    // folder does.
    temp_dir dir;
    std::unique_ptr<pg_database> pg;
    std::string target;
};

// A run is known by its run id, so importing it again is not an error: the exit status stays 0 and
// the counts in the database do not move.
TEST_P(StoreOnBoth, ImportTwiceStoresEachRunOnce) {
    const std::string folder = day_folder();
    const RunResult first = program({"import", folder});
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("10 new, 0 already stored, 0 refused."), std::string::npos) << first.out;
    // Again, and one file named beside its folder.
    const RunResult second = program({"import", folder, folder + "/run6.json"});
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    // The ten files of the folder plus run6.json named once more make 11. The file that is named
    // twice is read twice and reported twice.
    EXPECT_NE(second.out.find("0 new, 11 already stored, 0 refused."), std::string::npos) << second.out;
    const store_totals t = totals();
    EXPECT_EQ(t.runs, 10);
    EXPECT_EQ(t.ended_runs, 10);
    EXPECT_EQ(t.steps, 16);
    EXPECT_EQ(t.lines, 30);
}

// Checks the JSON and the text form of history, the order of runs and what is told about failed
// steps. Unit U2 has three runs in the day, expected as ids 10, 4 and 3.
TEST_P(StoreOnBoth, HistoryNewestFirstWithFailedAndDeadSteps) {
    ASSERT_EQ(program({"import", day_folder()}).status, 0);
    const RunResult r = program({"history", "U2", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // With exceptions turned off, a parse error gives a discarded value instead of a throw. The
    // next check then shows the program's output rather than an exception from the JSON library.
    const json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["serial_number"], "U2");
    ASSERT_EQ(j["runs"].size(), 3u) << r.out;
    EXPECT_EQ(j["runs"][0]["run_id"], store_cases::uuid(10));
    EXPECT_EQ(j["runs"][0]["status"], "hung-up");
    EXPECT_EQ(j["runs"][0]["verdict"], "fail");
    EXPECT_EQ(j["runs"][0]["station"], "A");
    // The run that hung up is a failure without any step to blame, so its steps list is present
    // but empty.
    EXPECT_EQ(j["runs"][0]["steps"].size(), 0u);
    EXPECT_EQ(j["runs"][1]["run_id"], store_cases::uuid(4));
    EXPECT_EQ(j["runs"][1]["start"], "2026-03-02T11:00:00.000Z");
    EXPECT_EQ(j["runs"][1]["end"], "2026-03-02T11:00:30.000Z");
    EXPECT_EQ(j["runs"][1]["exit_status"], 1);
    EXPECT_EQ(j["runs"][1]["steps"], json::parse(R"([{"name": "USB1", "verdict": "dead",
              "line": "$SLV:USB1 test dead.", "duration_s": 1.5}])"));
    EXPECT_EQ(j["runs"][2]["run_id"], store_cases::uuid(3));
    EXPECT_EQ(j["runs"][2]["steps"][0]["name"], "USB1");

    const RunResult text = program({"history", "U1"});
    ASSERT_EQ(text.status, 0) << text.err;
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // that the output begins with this text. The same idiom is used for the yield headings.
    EXPECT_EQ(text.out.rfind("Database: " + shown_target(target) + "\nSerial number U1: ", 0), 0u) << text.out;
    EXPECT_LT(text.out.find("2026-03-02T09:00:00.000Z  PASS"), text.out.find("2026-03-02T08:00:00.000Z  FAIL"))
        << text.out;
    EXPECT_NE(text.out.find("fail SuperB"), std::string::npos) << text.out;

    // An unknown serial number gives exit 1, yet the output is still valid JSON with an empty runs
    // list, so a caller can parse it in either case.
    const RunResult unknown = program({"history", "U9", "--json"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(json::parse(unknown.out, nullptr, false), json::parse(R"({"serial_number": "U9", "runs": []})"));
}

// Runs the yield command over a table of windows and stations with figures worked out by hand,
// then checks headings, empty windows and refused arguments in the text form.
TEST_P(StoreOnBoth, YieldMatchesTheHandWorkedTable) {
    ASSERT_EQ(program({"import", day_folder()}).status, 0);
    // A run still in progress in the window counts nowhere yet.
    {
        auto s = store();
        stored_run open;
        open.run_id = store_cases::uuid(99);
        open.has_serial = true;
        open.serial_number = "U1";
        open.station = "A";
        // The base is midnight UTC on 2026-03-02, so this run starts at 01:00. U1's other runs
        // start at 08:00 and 09:00; if the open run counted, it would become the unit's first run
        // and change the first-pass figures.
        open.start_ms = 1772409600000 + 3600000;
        std::string error;
        ASSERT_TRUE(s && s->open_run(open, &error)) << error;
    }
    for (const store_cases::expected_yield& e : store_cases::yield_cases()) {
        std::vector<std::string> args = {"yield", "--json"};
        if (!e.since.empty()) args.insert(args.end(), {"--since", e.since});
        if (!e.until.empty()) args.insert(args.end(), {"--until", e.until});
        if (!e.station.empty()) args.insert(args.end(), {"--station", e.station});
        // The empty station keeps program() from adding its default --station S1, which would
        // narrow the result to a station the table does not expect.
        const RunResult r = program(args, "");
        SCOPED_TRACE(e.since + " .. " + e.until + " station " + e.station);
        ASSERT_EQ(r.status, 0) << r.err;
        if (!e.station.empty()) {
            // The program's own --station filters the same.
            std::vector<std::string> global = args;
            // --station and its value were appended last, so dropping two elements removes exactly
            // that pair. The same filter given ahead of the command must then print the same
            // output, byte for byte.
            global.resize(global.size() - 2);
            const RunResult g = program(global, e.station);
            EXPECT_EQ(g.status, 0) << g.err;
            EXPECT_EQ(g.out, r.out);
        }
        const json j = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_EQ(j["units"], e.units);
        EXPECT_EQ(j["runs"], e.runs);
        EXPECT_EQ(j["retested_units"], e.retested);
        // With no units there is nothing to divide by, so the yield is null and not 0, which would
        // read as every unit having failed.
        if (e.units == 0) {
            EXPECT_TRUE(j["first_pass_yield"].is_null());
        } else {
            EXPECT_NEAR(j["first_pass_yield"].get<double>(), e.first_pass, 1e-9);
            EXPECT_NEAR(j["final_yield"].get<double>(), e.final_yield, 1e-9);
        }
        // Built as an array and compared whole, so the order of the failing steps is checked as
        // well as their names and counts.
        json failing = json::array();
        for (const auto& f : e.failing) failing.push_back({{"name", f.first}, {"count", f.second}});
        EXPECT_EQ(j["failing_steps"], failing);
        EXPECT_DOUBLE_EQ(j["duration_s"]["median"].get<double>(), e.median);
        EXPECT_DOUBLE_EQ(j["duration_s"]["p95"].get<double>(), e.p95);
        ASSERT_EQ(j["by_station"].size(), e.stations.size());
        for (size_t i = 0; i < e.stations.size(); ++i) EXPECT_EQ(j["by_station"][i]["station"], e.stations[i]);
        ASSERT_EQ(j["by_day"].size(), e.days.size());
        for (size_t i = 0; i < e.days.size(); ++i) EXPECT_EQ(j["by_day"][i]["day"], e.days[i]);
    }
    // A bare date for --until includes that day: 2026-03-02 becomes "before 2026-03-03T00:00".
    // Giving the same date twice therefore means one whole day and not an empty window.
    const RunResult text = program({"yield", "--since", "2026-03-02", "--until", "2026-03-02"}, "");
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.rfind("Database: " + shown_target(target) +
                                 "\nWindow: runs started from 2026-03-02T00:00:00.000Z to before "
                                 "2026-03-03T00:00:00.000Z\nUnits: 3  Runs: 8",
                             0),
              0u)
        << text.out;
    const RunResult every = program({"yield", "--station", "A"}, "");
    EXPECT_EQ(every.out.rfind("Database: " + shown_target(target) + "\nWindow: every stored run, station A\n", 0), 0u)
        << every.out;
    // No runs fall in this window, so there is no duration to rank and the text shows a dash for
    // both figures.
    const RunResult none = program({"yield", "--since", "2030-01-01"}, "");
    EXPECT_NE(none.out.find("Run duration: median -, 95th percentile -\n"), std::string::npos) << none.out;
    // The end day counts as a whole, so the window would end at 2026-03-02T00:00, still before its
    // start on the 3rd. That is a usage error with exit 64, not an empty report.
    const RunResult reversed = program({"yield", "--since", "2026-03-03", "--until", "2026-03-01"}, "");
    EXPECT_EQ(reversed.status, 64) << reversed.err;
    EXPECT_NE(reversed.err.find("bench_check_host: --since 2026-03-03 is not before --until 2026-03-01"),
              std::string::npos)
        << reversed.err;
    EXPECT_NE(text.out.find("Units: 3  Runs: 8  Retested units: 3"), std::string::npos) << text.out;
    // None of the three units passed at its first run and two passed in the end: 0 of 3 is 0.0%
    // and 2 of 3 rounds to 66.7%.
    EXPECT_NE(text.out.find("First-pass yield: 0.0%  Final yield: 66.7%"), std::string::npos) << text.out;
    const RunResult bad = program({"yield", "--since", "last week"}, "");
    EXPECT_EQ(bad.status, 64);
    EXPECT_EQ(line_count(bad.err), 1u) << bad.err;
}

// The figures from the summaries are those from the runs, to the last
// digit, for windows of whole days, of partial days at either end, inside
// one day and open ones, of the whole line and of each station.
TEST_P(StoreOnBoth, YieldFromSummariesEqualsYieldFromRuns) {
    std::vector<bool> opened;
    const std::vector<stored_run> runs = store_cases::generated_runs(600, 7, &opened);
    auto s = store();
    ASSERT_TRUE(s);
    store_generated(*s, runs, opened);
    // A run in progress counts nowhere.
    stored_run open = runs[3];
    // A copy of an ended run under a new id, stored through open_run alone. It shares unit and
    // station with runs[3], so counting it by mistake would change their figures.
    open.run_id = store_cases::uuid(4242);
    open.start_ms += 7;
    std::string error;
    ASSERT_TRUE(s->open_run(open, &error)) << error;

    // B is the start of a day in milliseconds, D is one day and H one hour, so B + D + 5 * H means
    // 05:00 on the second day.
    constexpr int64_t B = store_cases::kGeneratedBaseMs, D = 86400000, H = 3600000;
    // A window takes in its start and leaves out its end. B + 2 * D + 1 as an end takes just the
    // first millisecond of the third day, and B + 2 * D - 1 as a start takes the last millisecond
    // of the second, which are the places where whole-day summaries and single runs have to be
    // joined.
    const std::vector<std::pair<int64_t, int64_t>> windows = {
        {INT64_MIN, INT64_MAX},         {B + D, B + 3 * D},          {B + D + 5 * H, B + 4 * D},
        {B, B + 3 * D + 7 * H},         {B + D + 13 * H, B + 3 * D + 2 * H},
        {B + D + H, B + D + 20 * H},    {B + D + 20 * H, B + 2 * D + 3 * H},
        {B + 2 * D, INT64_MAX},         {INT64_MIN, B + 2 * D + 1},  {B + 2 * D - 1, B + 4 * D + 1},
        {B + 10 * D, INT64_MAX},        {INT64_MIN, B - D},
    };
    // nullopt stands for the whole line. The list also has a name outside ASCII and one meant to
    // match no run; with twelve windows this makes 48 comparisons.
    const std::vector<std::optional<std::string>> stations = {std::nullopt, std::string("A"),
                                                              std::string("\xce\xa9-4"), std::string("nowhere")};
    for (const auto& w : windows)
        for (const auto& st : stations) {
            SCOPED_TRACE(std::to_string(w.first) + " .. " + std::to_string(w.second) + " station " +
                         st.value_or("(all)"));
            EXPECT_EQ(yield_from_store(*s, w.first, w.second, st), yield_from_runs(*s, w.first, w.second, st));
        }
    // What the transactions kept is what the runs give.
    const std::vector<std::string> kept = summary_rows(*s);
    // kept was read before this call and holds what the store transactions had built up step by
    // step. A rebuild from the runs must give the same rows; a difference means that some path of
    // storing a run updates the summaries wrongly.
    ASSERT_TRUE(s->rebuild_yield_summaries(&error)) << error;
    EXPECT_EQ(summary_rows(*s), kept);
    // Today's figures of every station.
    std::vector<yield_figures> today;
    // The moment given is 05:00 on the third day, and the result must match a yield from that
    // day's midnight with an open end. Keys are compared by index, so both must list the stations
    // in the same order.
    ASSERT_TRUE(s->stations_today(B + 2 * D + 5 * H, &today, &error)) << error;
    yield_report r;
    ASSERT_TRUE(s->yield(B + 2 * D, INT64_MAX, std::nullopt, &r, &error)) << error;
    ASSERT_EQ(today.size(), r.by_station.size());
    for (size_t i = 0; i < today.size(); ++i) {
        EXPECT_EQ(today[i].key, r.by_station[i].key);
        EXPECT_EQ(today[i].runs, r.by_station[i].runs);
    }
}

// A database of schema version 1 with runs in it gets the summaries when a
// program of version 3 opens it: the same as the transactions keep.
TEST_P(StoreOnBoth, UpgradeFromVersionTwoFillsTheSummariesFromTheRuns) {
    // The code goes back to schema version 2: it fills a current database, notes the summary rows,
    // drops the five summary tables and lowers the version number. Opening it again must rebuild
    // them from the runs.
    std::vector<bool> opened;
    const std::vector<stored_run> runs = store_cases::generated_runs(200, 11, &opened);
    std::vector<std::string> kept;
    std::string error;
    {
        auto s = store();
        ASSERT_TRUE(s);
        store_generated(*s, runs, opened);
        kept = summary_rows(*s);
        // Guards the later comparison: two empty lists would be equal too, and the test would then
        // prove nothing.
        ASSERT_GT(kept.size(), 100u);
        // Back to version 2: its tables only (before the summaries).
        for (const char* sql : {"DROP TABLE yield_counts", "DROP TABLE yield_steps", "DROP TABLE yield_seconds",
                                "DROP TABLE yield_durations", "DROP TABLE yield_day_durations",
                                "UPDATE schema_version SET version = 2"})
            ASSERT_TRUE(s->db().exec(sql, {}, &error)) << error;
    }
    // The first handle was closed at the end of its block, so this open finds a version 2 database
    // and does the upgrade before it returns.
    auto s = store();
    ASSERT_TRUE(s);
    int64_t version = 0;
    ASSERT_TRUE(s->db().query("SELECT version FROM schema_version", {},
                              [&](const sql_row& r) { version = r.integer(0); }, &error))
        << error;
    EXPECT_EQ(version, 3);
    EXPECT_EQ(summary_rows(*s), kept);
    constexpr int64_t B = store_cases::kGeneratedBaseMs, D = 86400000;
    EXPECT_EQ(yield_from_store(*s, INT64_MIN, INT64_MAX, std::nullopt),
              yield_from_runs(*s, INT64_MIN, INT64_MAX, std::nullopt));
    EXPECT_EQ(yield_from_store(*s, B + D + 1000, B + 3 * D, std::string("B")),
              yield_from_runs(*s, B + D + 1000, B + 3 * D, std::string("B")));
    // And the next run stored keeps them.
    stored_run more = runs[0];
    // With a new id and a start a little over a second into the third day, this is a new run of 61
    // s. It falls inside the window compared below, so a summary that was filled but is not kept
    // up would show there.
    more.run_id = store_cases::uuid(777);
    more.start_ms = B + 2 * D + 1234;
    more.end_ms = more.start_ms + 61000;
    bool added = false;
    ASSERT_TRUE(s->store_run(more, &added, &error) && added) << error;
    EXPECT_EQ(yield_from_store(*s, B + D, B + 4 * D, std::nullopt), yield_from_runs(*s, B + D, B + 4 * D, std::nullopt));
}

// The four writers share serial numbers and days, so their transactions meet on the same summary
// rows. Lost updates would show as wrong summaries even where the run count is right.
TEST_P(StoreOnBoth, FourStationsStoringAtOnceLoseAndDoubleNothing) {
    // 250 records for each of four stations; each station's import runs in
    // a process of its own, all four at once.
    std::vector<std::string> folders;
    for (int s = 0; s < 4; ++s) {
        const std::string folder = dir.path + "/station" + std::to_string(s);
        mkdir(folder.c_str(), 0755);
        for (int i = 0; i < 250; ++i) {
            case_run c = store_cases::line_day()[static_cast<size_t>(i % 10)];
            // Station 0 gets ids from 10000 to 10249, station 1 from 20000 to 20249, and so on.
            // The ranges do not touch, so every record has to count as new.
            c.run_id = store_cases::uuid(10000 * (s + 1) + i);
            // The record names station0 to station3, while the program is called with S0 to S3.
            // The yield query further down finds 250 runs under station2, so the station in the
            // record wins over the option.
            c.station = "station" + std::to_string(s);
            write_text(folder + "/r" + std::to_string(i) + ".json", store_cases::record_text(c));
        }
        folders.push_back(folder);
    }
    // All four processes are started before the first is waited for. Waiting inside the starting
    // loop would run them one after another and take away the contention.
    std::vector<std::unique_ptr<Process>> writers;
    for (int s = 0; s < 4; ++s) {
        writers.push_back(std::make_unique<Process>(
            host({"--db", target, "--station", "S" + std::to_string(s), "import", folders[static_cast<size_t>(s)]},
                 90000)));
        ASSERT_TRUE(writers.back()->started());
    }
    for (auto& w : writers) {
        ASSERT_TRUE(w->wait(90000));
        const RunResult r = w->result();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("250 new, 0 already stored, 0 refused."), std::string::npos) << r.out << r.err;
    }
    const store_totals t = totals();
    EXPECT_EQ(t.runs, 1000);
    EXPECT_EQ(t.ended_runs, 1000);
    // Ten records of the day hold 30 lines, so 250 hold 750 and four stations 3000.
    EXPECT_EQ(t.lines, 3000);
    const RunResult y = program({"yield", "--json", "--station", "station2"});
    EXPECT_EQ(json::parse(y.out, nullptr, false)["runs"], 250) << y.out;
    // The four kept the yield summaries of the same units and days as one
    // would have.
    auto s = store();
    ASSERT_TRUE(s);
    const std::vector<std::string> kept = summary_rows(*s);
    std::string error;
    ASSERT_TRUE(s->rebuild_yield_summaries(&error)) << error;
    EXPECT_EQ(summary_rows(*s), kept);
}

// Checks that a run, its steps and its lines are stored in one transaction: killing the writer in
// the middle must leave none of them, and the database must still accept the same run.
TEST_P(StoreOnBoth, WriterKilledInsideItsTransactionLeavesNoPartialRun) {
    const std::string record = dir.path + "/one.json";
    case_run c = store_cases::line_day()[0];
    // Many lines make the transaction a large one, so there is plenty that could be left behind.
    c.lines = 500;
    write_text(record, store_cases::record_text(c));
    ASSERT_TRUE(store());  // the schema exists before the writer starts
    RunSpec spec;
    spec.argv = {program_path("store_writer"), target, record};
    spec.preload = false;
    spec.deadline_ms = 60000;
    Process writer(spec);
    ASSERT_TRUE(writer.started());
    // The helper prints this text once it is inside its transaction. Killing it before that could
    // hit a writer that had not written anything, and the test would pass for nothing.
    ASSERT_TRUE(writer.wait_for_out("in transaction", 30000)) << writer.err();
    // SIGKILL cannot be caught, so no destructor or rollback of the writer runs. Undoing the work
    // is left to the database alone.
    writer.signal(SIGKILL);
    ASSERT_TRUE(writer.wait(10000));
    EXPECT_EQ(writer.result().signal, SIGKILL);
    // Nothing of the run; the database takes the run afterwards.
    std::string error;
    // The start value of -1 cannot be mistaken for a count, so the checks for 0 pass only if
    // run_rows has filled these in.
    int64_t runs = -1, steps = -1, lines = -1;
    // SQLite has to be right at the first look, so its loop ends after one pass. The PostgreSQL
    // server gets up to 100 tries 50 ms apart, about five seconds.
    for (int i = 0; i < 100; ++i) {
        auto s = store();
        ASSERT_TRUE(s && s->run_rows(store_cases::uuid(1), &runs, &steps, &lines, &error)) << error;
        if (runs == 0 || GetParam() == "sqlite") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server notices the lost client
    }
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(steps, 0);
    EXPECT_EQ(lines, 0);
    const RunResult r = program({"import", record});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 new,"), std::string::npos) << r.out;
    auto s = store();
    ASSERT_TRUE(s && s->run_rows(store_cases::uuid(1), &runs, &steps, &lines, &error)) << error;
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(lines, 500);
}

// One bad file must not stop an import. In name order the good records stand first and last, with
// five different kinds of bad file between them.
TEST_P(StoreOnBoth, HostileRecordsAreRefusedAndGoodOnesBesideThemStored) {
    const std::string folder = dir.path + "/mixed";
    mkdir(folder.c_str(), 0755);
    const std::vector<case_run> day = store_cases::line_day();
    const std::string good = store_cases::record_text(day[0]);
    write_text(folder + "/a_good.json", good);
    write_text(folder + "/b_truncated.json", good.substr(0, good.size() - 40));
    write_text(folder + "/c_not_json.json", "GIF89a\x01\x02");
    json wrong = json::parse(store_cases::record_text(day[1]));
    wrong["steps"][0]["duration_s"] = "long";
    write_text(folder + "/d_wrong_types.json", wrong.dump());
    std::string latin1 = store_cases::record_text(day[2]);
    // The byte 0xff cannot occur in UTF-8, so the record stays well-formed JSON in shape but must
    // be refused for its encoding.
    latin1.replace(latin1.find("U2"), 2, "\xdc\x32\xff");
    write_text(folder + "/e_not_utf8.json", latin1);
    {
        const int fd = open((folder + "/f_huge.json").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // 100 << 20 is 104857600 bytes, above the limit of 64 MiB or 67108864. The file has a
        // length but hardly any data on disk, so the test stays cheap.
        ASSERT_EQ(ftruncate(fd, 100 << 20), 0);  // 100 MB (sparse)
        close(fd);
    }
    write_text(folder + "/g_good.json", store_cases::record_text(day[3]));
    write_text(folder + "/notes.txt", "not a record, not taken");
    const RunResult r = program({"import", folder});
    // A single refused file is enough for exit 1, although two records were stored. The summary
    // line tells the two apart, and notes.txt appears in none of its counts.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("2 new, 0 already stored, 5 refused."), std::string::npos) << r.out;
    for (const char* f : {"b_truncated.json: not JSON", "c_not_json.json: not JSON",
                          "d_wrong_types.json: step 1: \"duration_s\" is not a number",
                          "e_not_utf8.json: not valid UTF-8", "f_huge.json: larger than 64 MiB"})
        EXPECT_NE(r.err.find(std::string("refused: ") + folder + "/" + f), std::string::npos) << f << "\n" << r.err;
    // One line for each refused file and nothing more: five refusals, five lines.
    EXPECT_EQ(line_count(r.err), 5u) << r.err;
    EXPECT_EQ(totals().runs, 2);
}

// These names hold quotes, a semicolon, a pattern character, a backslash and a piece of SQL. They
// must pass through import, history and yield as plain values and come back unchanged.
TEST_P(StoreOnBoth, OddSerialNumbersAndStationsAreStoredAndFoundExactly) {
    const std::vector<std::string> names = {"SLV'4107", "SLV\"4107", "SLV;4107", "SLV%", "SLV\\4107",
                                            "x'); DROP TABLE runs; --", std::string(200, 'Z')};
    const std::string folder = dir.path + "/odd";
    mkdir(folder.c_str(), 0755);
    int n = 0;
    for (const std::string& name : names) {
        case_run c = store_cases::line_day()[1];
        // The counter is raised here and used again for the file name, so id 500 goes with
        // odd1.json. Distinct ids are needed, as records with the same id would count as one run.
        c.run_id = store_cases::uuid(500 + n++);
        c.serial = name.c_str();
        c.station = "st " + name;
        write_text(folder + "/odd" + std::to_string(n) + ".json", store_cases::record_text(c));
    }
    const RunResult imported = program({"import", folder});
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
    for (const std::string& name : names) {
        const RunResult h = program({"history", name, "--json"});
        ASSERT_EQ(h.status, 0) << name << h.err;
        const json j = json::parse(h.out, nullptr, false);
        EXPECT_EQ(j["serial_number"], name);
        ASSERT_EQ(j["runs"].size(), 1u) << name;
        EXPECT_EQ(j["runs"][0]["station"], "st " + name);
        // program() puts --station S1 in front here, and the command's own --station follows it.
        // The result shows that the later, more specific option decides.
        const RunResult y = program({"yield", "--json", "--station", "st " + name});
        const json yj = json::parse(y.out, nullptr, false);
        EXPECT_EQ(yj["runs"], 1) << name << y.out;
        EXPECT_EQ(yj["by_station"][0]["station"], "st " + name);
    }
    // A pattern character matches itself only.
    EXPECT_EQ(program({"history", "SLV_4107"}).status, 1);
    // The count also proves that the runs table is still there after a serial number that contains
    // DROP TABLE.
    EXPECT_EQ(totals().runs, static_cast<int64_t>(names.size()));
}

// A program must not work on a schema it does not know. The version is raised by hand, and even a
// plain query then stops with exit 2 and one line naming both versions.
TEST_P(StoreOnBoth, NewerSchemaIsRefusedWithOneLine) {
    {
        auto s = store();
        std::string error;
        ASSERT_TRUE(s && s->db().exec("UPDATE schema_version SET version = 7", {}, &error)) << error;
    }
    const RunResult r = program({"history", "U1"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("schema is version 7, newer than this program's 3"), std::string::npos) << r.err;
}

// A database of schema version 1 with runs in it (one left running by an
// older program long ago) is upgraded in place: its runs kept, the old
// running one closed as abandoned, new runs stored beside them.
TEST_P(StoreOnBoth, VersionOneDatabaseWithRunsIsUpgraded) {
    {
        std::string error;
        // Opens the raw database layer, because line_store::open would set up the current schema
        // at once.
        std::unique_ptr<sql_db> db = open_sql_db(target, 10000, &error);
        ASSERT_TRUE(db) << error;
        for (const char* sql : store_sql::kCreateV1) ASSERT_TRUE(db->exec(sql, {}, &error)) << sql << error;
        ASSERT_TRUE(db->exec("UPDATE schema_version SET version = 1", {}, &error)) << error;
        // Two runs of U1: one from 00:00 that ended after 30 s with a pass, and one from 01:00
        // that is still marked running with no end time.
        ASSERT_TRUE(db->exec("INSERT INTO runs (run_id, serial_number, station, port, start_ms, end_ms, status, ended,"
                             " passed, exit_status, failing_steps) VALUES ($1, 'U1', 'A', '/dev/ttyUSB0',"
                             " 1772409600000, 1772409630000, 'complete', 1, 1, 0, '[]'),"
                             " ($2, 'U1', 'A', '/dev/ttyUSB0', 1772413200000, NULL, 'running', 0, 0, NULL, '[]')",
                             {sql_value::of(store_cases::uuid(901)), sql_value::of(store_cases::uuid(902))}, &error))
            << error;
        // The single line of the running run came 0.5 s after its start. It is what the end time
        // is taken from when the run is closed later.
        ASSERT_TRUE(db->exec("INSERT INTO lines (run_id, seq, at_s, raw, truncated) VALUES ($1, 0, 0.5, '$SLV:a', 0)",
                             {sql_value::of(store_cases::uuid(902))}, &error))
            << error;
    }
    // A query reads it as it is; a writer upgrades it.
    const RunResult before = program({"history", "U1", "--json"});
    EXPECT_EQ(json::parse(before.out, nullptr, false)["runs"].size(), 2u) << before.out << before.err;
    const RunResult closed = program({"spool", "--store", "--record-dir", dir.path + "/records"});
    EXPECT_NE(closed.out.find("runs closed as abandoned: 1."), std::string::npos) << closed.out << closed.err;
    {
        auto s = store();
        int64_t version = 0;
        std::string error;
        ASSERT_TRUE(s && s->db().query("SELECT max(version) FROM schema_version", {},
                                      [&](const sql_row& r) { version = r.integer(0); }, &error))
            << error;
        EXPECT_EQ(version, 3);
    }
    ASSERT_EQ(program({"import", day_folder()}).status, 0);
    const RunResult h = program({"history", "U1", "--json"});
    const json j = json::parse(h.out, nullptr, false);
    // Two old runs and the two of the imported day. Newest first puts the day's 09:00 and 08:00
    // ahead, so the old ones from 01:00 and 00:00 are at index 2 and 3.
    ASSERT_EQ(j["runs"].size(), 4u) << h.out;
    EXPECT_EQ(j["runs"][2]["run_id"], store_cases::uuid(902));
    EXPECT_EQ(j["runs"][2]["status"], "abandoned");
    // An abandoned run was never judged, so its verdict is null; neither pass nor fail would be
    // true of it.
    EXPECT_TRUE(j["runs"][2]["verdict"].is_null()) << h.out;
    EXPECT_EQ(j["runs"][2]["end"], "2026-03-02T01:00:00.500Z");  // its last line
    EXPECT_EQ(j["runs"][3]["run_id"], store_cases::uuid(901));
    EXPECT_EQ(j["runs"][3]["verdict"], "pass");
    const store_totals t = totals();
    // Ten imported runs and two old ones make 12; 30 imported lines and the one old line make 31.
    EXPECT_EQ(t.runs, 12);
    EXPECT_EQ(t.lines, 31);
}

// The smaller faults, one table: each command's answer before and after.
TEST_P(StoreOnBoth, QueriesDatesAndImportsRefuseWhatTheyCannotTake) {
    ASSERT_EQ(program({"import", day_folder()}).status, 0);
    // 64 << 20 brackets are exactly 64 MiB, so the file is not larger than the size limit and
    // reaches the parser. There the depth has to be refused early, since a parser that recursed
    // once per bracket would run out of stack.
    const std::string huge = dir.path + "/brackets.json";
    {
        std::ofstream f(huge, std::ios::binary);
        f << std::string(64 << 20, '[');
    }
    // The date cases are usage errors with exit 64: a reversed window, a day and second that do
    // not exist, and a 60th second even at the end of a day. The bad record file gives exit 1 like
    // other refused records.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"yield", "--since", "2026-03-03", "--until", "2026-03-01"}, 64, "is not before --until"},
        {{"yield", "--since", "2026-02-31T00:00:60"}, 64, "is not a date"},
        {{"yield", "--until", "2026-03-02T23:59:60"}, 64, "is not a date"},
        {{"import", huge}, 1, "not a record: nested deeper than a record"},
    };
    for (const auto& c : cases) {
        const RunResult r = program(c.args);
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The ten runs from the start are still all there is, so none of the refused commands stored
    // anything.
    EXPECT_EQ(totals().runs, 10);
}

// A damaged SQLite file: import (as serve) says so in one line naming the
// file and PRAGMA integrity_check, and writes nothing to it.
TEST(StoreTargets, DamagedSqliteFileIsSaidAndLeftAlone) {
    temp_dir dir;
    const std::string db = dir.path + "/line.db";
    {
        std::string error;
        auto s = line_store::open(db, &error);
        ASSERT_TRUE(s) << error;
        // 300 runs make the file large enough that its middle lies well away from the header. The
        // size check below makes sure of that.
        for (int i = 0; i < 300; ++i) {
            store_cases::case_run c = store_cases::line_day()[static_cast<size_t>(i % 10)];
            c.run_id = store_cases::uuid(1000 + i);
            stored_run r;
            ASSERT_TRUE(parse_record(store_cases::record_text(c), "S", &r, &error)) << error;
            bool added = false;
            ASSERT_TRUE(s->store_run(r, &added, &error)) << error;
        }
        // Moves everything from the write-ahead log into the main file and empties the log.
        // Otherwise recent pages could still be read from the log, and damage to the main file
        // might go unnoticed.
        ASSERT_TRUE(s->db().exec("PRAGMA wal_checkpoint(TRUNCATE)", {}, &error)) << error;
    }
    std::string bytes = read_file(db);
    ASSERT_GT(bytes.size(), 40000u);
    // Overwrites 4096 bytes in the middle with a fixed pattern, so every run of the test does the
    // same damage. The header stays whole, so the file still looks like an SQLite database and the
    // fault lies deeper inside.
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4096; ++i) bytes[i] = static_cast<char>((i * 7919) & 0xFF);
    write_text(db, bytes);
    const std::string record = dir.path + "/one.json";
    store_cases::case_run c = store_cases::line_day()[0];
    // The stored ids are 1000 to 1299, so this run is new and the import has a real reason to
    // write.
    c.run_id = store_cases::uuid(5);
    write_text(record, store_cases::record_text(c));
    const RunResult r = run(host({"--db", db, "import", record}));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(db), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("PRAGMA integrity_check"), std::string::npos) << r.err;
    // Compares the whole file with the damaged copy: the failed import must not have changed a
    // byte, which leaves the file as it was for a repair.
    EXPECT_EQ(read_file(db), bytes);
}

// A whole run through a stand-in relay: its lines are in the database while
// it runs, and the ended run afterwards.
TEST_P(StoreOnBoth, RunStoresItsLinesAsTheyArriveAndTheRunAtItsEnd) {
    fake_options o;
    std::vector<std::string> texts = {"======Solvane test start======\n", "Send test data to SuperB\n",
                                      "SuperB test pass.\n", "Send test data to FTDIA\n", "FTDIA test fail.\n"};
    // At 150 ms a line these twenty lines keep the run going for about three seconds, which gives
    // the loop below time to look at the database while the run is open.
    for (int i = 0; i < 20; ++i) texts.push_back("Waiting for tested unit ready......");
    texts.push_back("======Solvane test done======\n");
    o.run = host_support::lines(texts, 150);
    FakeRelay relay(o);
    ASSERT_TRUE(relay.ok());
    Process p(host({"--db", target, "--station", "bench-7", "--port", relay.path(), "run", "--record-dir",
                    dir.path + "/records"}));
    ASSERT_TRUE(p.started());
    // While it runs: its row without an end, and some of its lines.
    bool seen_running = false;
    for (int i = 0; i < 200 && !seen_running; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto s = store();
        std::vector<stored_run> runs;
        std::string error;
        // Until the program has stored the start of the run, the history is empty or the query
        // fails; both just mean looking again after the next pause.
        if (!s || !s->history("SLV-TEST-0000042", &runs, &error) || runs.empty()) continue;
        store_totals t;
        ASSERT_TRUE(s->totals(&t, &error)) << error;
        // Both conditions are taken from the database during the run: the row has no end yet and
        // at least three lines have arrived. Lines written in one go at the end would never
        // satisfy this.
        seen_running = !runs[0].ended && t.lines >= 3;
    }
    EXPECT_TRUE(seen_running);
    ASSERT_TRUE(p.wait(60000));
    const RunResult r = p.result();
    // Exit 1 is the verdict of the unit, whose FTDIA step failed. A run that could not be stored
    // gives 3 instead.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const RunResult h = program({"history", "SLV-TEST-0000042", "--json"});
    ASSERT_EQ(h.status, 0) << h.err;
    const json j = json::parse(h.out, nullptr, false);
    ASSERT_EQ(j["runs"].size(), 1u) << h.out;
    EXPECT_EQ(j["runs"][0]["station"], "bench-7");
    EXPECT_EQ(j["runs"][0]["verdict"], "fail");
    EXPECT_EQ(j["runs"][0]["status"], "complete");
    EXPECT_EQ(j["runs"][0]["steps"][0]["name"], "FTDIA");
    const std::vector<std::string> records = dir.paths("/records");
    ASSERT_EQ(records.size(), 1u);
    const json rec = json::parse(read_file(records[0]), nullptr, false);
    // The record file and the database carry the same run id. That is how the import at the end
    // recognises the run and adds nothing.
    EXPECT_EQ(rec["run_id"], j["runs"][0]["run_id"]);
    EXPECT_EQ(rec["station"], "bench-7");
    const store_totals t = totals();
    EXPECT_EQ(t.runs, 1);
    EXPECT_EQ(t.lines, static_cast<int64_t>(rec["lines"].size()));
    // Its record imported again changes nothing.
    const RunResult again = program({"import", records[0]});
    EXPECT_NE(again.out.find("0 new, 1 already stored"), std::string::npos) << again.out;
}

// A server of its own, stopped while a run is stored: the run ends with exit
// 3 and names its JSON record, which import stores once the server is back.
TEST(StoreDown, ServerStoppedDuringARunGivesExitThreeAndTheRecordImportsLater) {
    temp_dir dir;
    const std::string script = std::string(SOLVANE_SOURCE_DIR) + "/scripts/pg-throwaway.sh";
    const std::string state = dir.path + "/pg";
    // Stops the server from its destructor, so it goes down even when an ASSERT leaves the test
    // early. It is declared after dir and so destroyed before it, while the server's folder still
    // exists. The empty if takes the result of system(), as a failed stop is of no interest here.
    struct cluster {
        std::string stop;
        ~cluster() {
            if (system(stop.c_str()) != 0) {
            }
        }
    } guard{script + " stop " + state + " >/dev/null 2>&1"};
    ASSERT_EQ(system((script + " start " + state).c_str()), 0);
    const std::string target = trimmed(read_file(state + "/url"));
    fake_options o;
    std::vector<std::string> texts = {"======Solvane test start======\n", "Send test data to SuperB\n",
                                      "SuperB test pass.\n"};
    // Long enough (9 s) that the server goes down while the run still goes
    // on, also when the machine is loaded and the run is slow to start.
    for (int i = 0; i < 60; ++i) texts.push_back("Waiting for tested unit ready......");
    texts.push_back("======Solvane test done======\n");
    o.run = host_support::lines(texts, 150);
    FakeRelay relay(o);
    ASSERT_TRUE(relay.ok());
    Process p(host({"--db", target, "--port", relay.path(), "run", "--record-dir", dir.path + "/records"}));
    ASSERT_TRUE(p.started());
    bool running = false;
    // 200 looks 40 ms apart are eight seconds of pauses, a little less than the run's nine. The
    // run row and two lines must be there first, so that the server is halted with the run partly
    // stored.
    for (int i = 0; i < 200 && !running; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        std::string error;
        auto s = line_store::open(target, &error);
        store_totals t;
        running = s && s->totals(&t, &error) && t.runs == 1 && t.lines >= 2;
    }
    ASSERT_TRUE(running);
    ASSERT_EQ(system((script + " halt " + state).c_str()), 0);
    ASSERT_TRUE(p.wait(60000));
    const RunResult r = p.result();
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const std::vector<std::string> records = json_files(dir.path + "/records");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(r.err.find("the run was not stored in the database postgresql://postgres@/postgres?host="),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("its record waits in " + dir.path + "/records/spool"), std::string::npos) << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    // Without --store the command merely lists what waits in the record folder. No --db is given,
    // as the listing needs no database.
    const RunResult listed = run(host({"spool", "--record-dir", dir.path + "/records"}));
    EXPECT_NE(listed.out.find("1 record waits"), std::string::npos) << listed.out;

    ASSERT_EQ(system((script + " resume " + state).c_str()), 0);
    // The server is back with its data, including the part of the run stored before the halt.
    // Storing the waiting record has to complete that run, not add a second one.
    const RunResult stored = run(host({"--db", target, "spool", "--store", "--record-dir", dir.path + "/records"}));
    EXPECT_EQ(stored.status, 0) << stored.out << stored.err;
    EXPECT_NE(stored.out.find("Stored 1, refused 0, waiting 0"), std::string::npos) << stored.out;
    EXPECT_NE(stored.out.find("0 records wait"), std::string::npos) << stored.out;
    const RunResult h = run(host({"--db", target, "history", "SLV-TEST-0000042", "--json"}));
    const json j = json::parse(h.out, nullptr, false);
    ASSERT_EQ(j["runs"].size(), 1u) << h.out;
    EXPECT_EQ(j["runs"][0]["status"], "complete");
    EXPECT_EQ(j["runs"][0]["verdict"], "pass");
    std::string error;
    auto s = line_store::open(target, &error);
    store_totals t;
    ASSERT_TRUE(s && s->totals(&t, &error)) << error;
    // Equal counts show that lines stored before the halt were not doubled by the import and that
    // those after it are not missing.
    EXPECT_EQ(t.lines, static_cast<int64_t>(json::parse(read_file(records[0]))["lines"].size()));
}

// An SQLite file that cannot be made: the same exit and advice.
TEST(StoreDown, DatabaseThatCannotBeMadeGivesExitThree) {
    temp_dir dir;
    // A plain file stands where the database's folder would have to be, so neither the folder nor
    // plain/line.db can be created.
    const std::string blocker = dir.path + "/plain";
    write_text(blocker, "a file where a folder should be");
    fake_options o;
    o.run = host_support::lines({"Send test data to SuperB\n", "SuperB test pass.\n"});
    FakeRelay relay(o);
    ASSERT_TRUE(relay.ok());
    // Both relative: the advice names them whole, to be followed from anywhere.
    RunSpec spec = host({"--db", "plain/line.db", "--port", relay.path(), "run", "--record-dir", "./records"});
    // The relative paths are resolved against this folder. The message must still print the full
    // path of the spool, although ./records was given.
    spec.cwd = dir.path;
    const RunResult r = run(spec);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const std::vector<std::string> records = json_files(dir.path + "/records");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(r.err.find("its record waits in " + dir.path + "/records/spool"), std::string::npos) << r.err;
    // The record is complete without the first database: importing it into a new one succeeds.
    const RunResult imported = run(host({"--db", dir.path + "/good.db", "import", records[0]}));
    EXPECT_EQ(imported.status, 0) << imported.out << imported.err;
}

// Instantiates every StoreOnBoth test once per database. The parameter also becomes the end of the
// test's name, so a new value may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, StoreOnBoth, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

// Exit 2 stands for a database that cannot be used. The three commands must agree on it and on the
// message, whether they read or write.
TEST(StoreTargets, FileThatIsNotADatabaseGivesOneLineAndExitTwo) {
    temp_dir dir;
    const std::string path = dir.path + "/notes.db";
    write_text(path, std::string(8192, 'x'));
    for (const char* cmd : {"history", "import", "yield"}) {
        std::vector<std::string> args = {"--db", path, cmd};
        // yield needs no argument, history gets a serial number, and import gets the same bad file
        // as its record. Exit 2 and not 1 shows that the database is checked before the record is
        // judged.
        if (std::string(cmd) != "yield") args.push_back(std::string(cmd) == "import" ? path : "U1");
        const RunResult r = run(host(args));
        EXPECT_EQ(r.status, 2) << cmd << r.out << r.err;
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("cannot use the database " + path + ": file is not a database"), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(read_file(path), std::string(8192, 'x'));
}

TEST(StoreTargets, EnvironmentGivesTheDefaultAndHelpNamesTheCommands) {
    temp_dir dir;
    const std::string db = dir.path + "/from-env/line.db";
    RunSpec spec = host({"history", "U1"});
    spec.env["BENCH_CHECK_DB"] = db;
    const RunResult r = run(spec);
    // A query names the missing file and makes nothing.
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    // Compares the whole error output, so an extra line or a changed word fails the test. The path
    // in it also proves that the variable was used, as no --db was given.
    EXPECT_EQ(r.err, "bench_check_host: cannot use the database " + db + ": no such file (a query creates no database)\n");
    struct stat st {};
    // stat must fail: neither the database nor its folder may appear because someone asked a
    // question.
    EXPECT_NE(stat((dir.path + "/from-env").c_str(), &st), 0) << "a query made the database's folder";
    const RunResult help = run(host({"--help"}));
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"--db", "--station", "BENCH_CHECK_DB", "import", "history", "yield", "3 the run was not stored"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word << "\n" << help.out;
    const RunResult yield_help = run(host({"yield", "--help"}));
    for (const char* word : {"--since", "--until", "--station", "--json"})
        EXPECT_NE(yield_help.out.find(word), std::string::npos) << word << "\n" << yield_help.out;
}

// Gives the same refused login in both forms PostgreSQL accepts, a URI and a list of key=value
// pairs, and checks that the password appears in neither error message.
TEST(StoreTargets, ServerRefusingThePasswordGivesOneLineAndExitTwo) {
    pg_database pg;
    ASSERT_FALSE(pg.target.empty()) << pg.error;
    const std::string dir = trimmed(read_file(pg_state() + "/dir"));
    const std::string uri = "postgresql://pwuser:wrong@/" + pg.name + "?host=" + dir + "&port=5432";
    // The password holds a space and is quoted, so code that hides it by cutting at the first
    // space would leave "ong'" behind and mangle the string.
    const std::string keys = "host=" + dir + " port=5432 dbname=" + pg.name + " user=pwuser password='wr ong'";
    for (const std::string& target : {uri, keys}) {
        // A fresh, empty working folder for each target. The key=value form has no scheme in
        // front, so it could be taken for a file name; a database file made by mistake would show
        // up here.
        temp_dir cwd;
        RunSpec spec = host({"--db", target, "history", "U1"});
        spec.cwd = cwd.path;
        const RunResult r = run(spec);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("password authentication failed for user \"pwuser\""), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("wrong"), std::string::npos) << "the password is shown: " << r.err;
        EXPECT_EQ(r.err.find("wr ong"), std::string::npos) << "the password is shown: " << r.err;
        EXPECT_TRUE(cwd.files().empty()) << "a PostgreSQL target taken for a file name";
    }
}

}  // namespace
