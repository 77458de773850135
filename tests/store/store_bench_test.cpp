// A whole production test on the emulated line (Golden unit with its relay,
// tested unit) stored into the line's PostgreSQL server: the run's lines are
// there while it runs, the ended run with its steps afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulated_line.h"
#include "host_support.h"
#include "line_store.h"
#include "store_pg.h"

using namespace bench;
using host_line::kSerial;
using host_line::Line;
using nlohmann::json;

namespace {

// The test reads the server through its own store handles while the host process runs, then checks
// the stored run against the JSON record that the same process wrote to its record directory.
TEST(StoreOnBench, WholeRunLandsInTheServerWithItsLinesVisibleWhileItRuns) {
    store_pg::pg_database pg;
    ASSERT_FALSE(pg.target.empty()) << pg.error;
    Line line;
    ASSERT_TRUE(line.eth.ok());
    std::string why;
    ASSERT_TRUE(line.start_tested(&why)) << why;
    ASSERT_TRUE(line.start_relay(&why)) << why;
    host_support::temp_dir dir("storebench");
    Process p(host_support::host_spec({"--db", pg.target, "--station", "line1-st3", "--port", line.pc.path(), "run",
                                       "--record-dir", dir.path + "/records"},
                                      "", 150000));
    ASSERT_TRUE(p.started());
    // While it runs: the run without an end, its lines growing.
    int64_t seen_lines = 0;
    bool seen_running = false;
    // Polling stops once the process has ended, or after 1200 rounds, which is at least 60 s of
    // sleeping.
    for (int i = 0; i < 1200 && !p.wait(0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string error;
        auto s = line_store::open(pg.target, &error);
        std::vector<stored_run> runs;
        store_totals t;
        // A poll that cannot open the store, finds no run yet or fails to read is skipped, not
        // failed; the same calls are asserted after the run.
        if (!s || !s->history(kSerial, &runs, &error) || runs.empty() || !s->totals(&t, &error)) continue;
        // Growth takes two polls of an unended run: with totals 0, 4 and 9, the 4 only sets the
        // baseline and the 9 sets the flag. The comparison must come before the update below, or
        // it could not see growth.
        if (!runs[0].ended && t.lines > seen_lines && seen_lines > 0) seen_running = true;
        if (!runs[0].ended) seen_lines = std::max(seen_lines, t.lines);
    }
    EXPECT_TRUE(seen_running) << "lines seen while running: " << seen_lines;
    // The loop may have run out of rounds with the process still going, so its end is awaited
    // before the result is read.
    ASSERT_TRUE(p.wait(150000));
    const RunResult r = p.result();
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::vector<std::string> records = dir.paths("/records");
    ASSERT_EQ(records.size(), 1u);
    const json rec = json::parse(host_support::read_file(records[0]), nullptr, false);
    std::string error;
    auto s = line_store::open(pg.target, &error);
    ASSERT_TRUE(s) << error;
    std::vector<stored_run> runs;
    ASSERT_TRUE(s->history(kSerial, &runs, &error)) << error;
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].run_id, rec["run_id"]);
    EXPECT_EQ(runs[0].station, "line1-st3");
    EXPECT_TRUE(runs[0].ended);
    EXPECT_TRUE(runs[0].passed);
    EXPECT_EQ(runs[0].status, "complete");
    store_totals t;
    ASSERT_TRUE(s->totals(&t, &error)) << error;
    EXPECT_EQ(t.runs, 1);
    EXPECT_EQ(t.steps, 9);
    // The totals cover the whole store, so they match this one record only because it holds a
    // single run.
    EXPECT_EQ(t.lines, static_cast<int64_t>(rec["lines"].size()));
    EXPECT_LE(seen_lines, t.lines);
}

}  // namespace
