// The line's database never holds up or loses a run's result: a database
// that locks, stalls or goes away while a run goes on; runs killed at any
// moment; records with the relay's odd lines; an import that would replace
// a live run. Each through the host program and a stand-in relay.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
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

using namespace bench;
using host_support::read_file;
using nlohmann::json;
using store_pg::trimmed;

namespace {

using clock_type = std::chrono::steady_clock;

struct temp_dir : host_support::temp_dir {
    temp_dir() : host_support::temp_dir("storeres") {}
};

RunSpec host(const std::vector<std::string>& args, int deadline_ms = 90000) {
    return host_support::host_spec(args, "", deadline_ms);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

size_t line_count(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

using host_support::json_files;

// A Golden run of passing steps, a line every delay_ms (count lines in all).
fake_options golden_run(int waits, int delay_ms) {
    std::vector<std::string> texts = {"======Solvane test start======", "Send test data to SuperB", "SuperB test pass."};
    for (int i = 0; i < waits; ++i) texts.push_back("Waiting for tested unit ready......");
    texts.push_back("Start USB1 port test...");
    texts.push_back("USB1 test pass.");
    texts.push_back("======Solvane test done======");
    fake_options o;
    o.run = host_support::lines(texts, delay_ms);
    return o;
}

std::unique_ptr<line_store> open_store(const std::string& target) {
    std::string error;
    std::unique_ptr<line_store> s = line_store::open(target, &error);
    EXPECT_TRUE(s) << error;
    return s;
}

store_totals totals_of(const std::string& target) {
    store_totals t;
    std::string error;
    auto s = open_store(target);
    if (s) {
        EXPECT_TRUE(s->totals(&t, &error)) << error;
    }
    return t;
}

// Waits until the run in progress has at least min_lines lines stored.
bool wait_for_lines(const std::string& target, int64_t min_lines, int limit_ms = 30000) {
    for (int waited = 0; waited < limit_ms; waited += 50) {
        std::string error;
        auto s = line_store::open(target, &error);
        store_totals t;
        if (s && s->totals(&t, &error) && t.runs >= 1 && t.lines >= min_lines) return true;
        sleep_ms(50);
    }
    return false;
}

// Each line's time in a record.
std::vector<double> line_times(const json& rec) {
    std::vector<double> at;
    for (const json& l : rec["lines"]) at.push_back(l["at_s"].get<double>());
    return at;
}

// Lines arrived every delay_s: their times span what the relay took to send
// them, and (a loaded machine may bunch a few: the relay's own writes come
// late and together) most consecutive lines have distinct times; no gap is
// far beyond the relay's. A run that waited on its database stamps every
// line of the wait with one time (a 5 s wait: 25 lines of 0.2 s).
void expect_times_as_sent(const json& rec, double delay_s) {
    const std::vector<double> at = line_times(rec);
    ASSERT_GE(at.size(), 5u);
    double largest_gap = 0;
    size_t bunched = 0;
    for (size_t i = 1; i < at.size(); ++i) {
        if (at[i] - at[i - 1] <= delay_s / 4) ++bunched;
        largest_gap = std::max(largest_gap, at[i] - at[i - 1]);
    }
    EXPECT_LE(bunched, (at.size() - 1) / 4) << bunched << " lines have about the time of the line before them";
    EXPECT_GT(at.back() - at.front(), 0.7 * delay_s * static_cast<double>(at.size() - 1));
    EXPECT_LT(largest_gap, delay_s + 1.5);
    for (const json& s : rec["steps"]) EXPECT_GT(s["duration_s"].get<double>(), 0.0) << s.dump();
}

// A PostgreSQL cluster of the test's own (it is stopped and resumed).
struct own_cluster {
    std::string script = std::string(SOLVANE_SOURCE_DIR) + "/scripts/pg-throwaway.sh";
    std::string state, target;
    bool ok = false;
    explicit own_cluster(const std::string& dir) : state(dir + "/pg") {
        ok = system((script + " start " + state + " >/dev/null 2>&1").c_str()) == 0;
        if (ok) target = trimmed(read_file(state + "/url"));
    }
    ~own_cluster() {
        if (system((script + " stop " + state + " >/dev/null 2>&1").c_str()) != 0) {
        }
    }
    bool run(const char* action) { return system((script + " " + action + " " + state + " >/dev/null").c_str()) == 0; }
    // The server processes serving the host program (not this test).
    std::vector<int> program_backends() {
        std::vector<int> pids;
        std::string error;
        std::unique_ptr<sql_db> db = open_sql_db(target, 10000, &error);
        EXPECT_TRUE(db) << error;
        if (db) {
            EXPECT_TRUE(db->query("SELECT pid FROM pg_stat_activity WHERE application_name = 'bench_check_host'"
                                  " AND pid <> pg_backend_pid()",
                                  {}, [&](const sql_row& r) { pids.push_back(static_cast<int>(r.integer(0))); }, &error))
                << error;
        }
        return pids;
    }
};

// The server stops answering the run (its backend is stopped, as a hung
// server or a lost network would): the run keeps reading, its lines keep
// their times, it ends with exit 3 soon after the Golden unit's end; Ctrl-C
// during such a stall ends the run within a second, its record written.
// Once the server answers again, the spool stores both runs, once.
TEST(StoreStall, StoppedServerNeverHoldsUpTheRunAndTheSpoolStoresItLater) {
    temp_dir dir;
    own_cluster pg(dir.path);
    ASSERT_TRUE(pg.ok);
    const std::string records = dir.path + "/records";
    std::vector<int> stopped;
    struct resume_guard {
        std::vector<int>* pids;
        ~resume_guard() {
            for (int p : *pids) kill(p, SIGCONT);
        }
    } guard{&stopped};

    // To its end: 30 lines 0.2 s apart.
    {
        FakeRelay relay(golden_run(24, 200));
        ASSERT_TRUE(relay.ok());
        Process p(host({"--db", pg.target, "--station", "st1", "--port", relay.path(), "run", "--record-dir", records}));
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(wait_for_lines(pg.target, 3));
        for (int pid : pg.program_backends()) {
            ASSERT_EQ(kill(pid, SIGSTOP), 0);
            stopped.push_back(pid);
        }
        ASSERT_FALSE(stopped.empty());
        const auto t0 = clock_type::now();
        ASSERT_TRUE(p.wait(60000));
        const RunResult r = p.result();
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        // The relay's remaining lines (about 6 s), then at most the end's wait.
        EXPECT_LT(seconds_since(t0), 6 + 10 + 4) << r.err;
        EXPECT_NE(r.err.find("its record waits in " + records + "/spool"), std::string::npos) << r.err;
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        const std::vector<std::string> files = json_files(records);
        ASSERT_EQ(files.size(), 1u);
        const json rec = json::parse(read_file(files[0]));
        EXPECT_EQ(rec["status"], "complete");
        EXPECT_EQ(rec["exit_status"], 0);
        EXPECT_EQ(rec["lines"].size(), 30u);
        expect_times_as_sent(rec, 0.2);
    }
    // Ctrl-C while the server does not answer.
    {
        FakeRelay relay(golden_run(24, 200));
        ASSERT_TRUE(relay.ok());
        Process p(host({"--db", pg.target, "--station", "st1", "--port", relay.path(), "run", "--record-dir", records}));
        ASSERT_TRUE(p.started());
        // Its row is there once the earlier run's backend no longer counts.
        std::vector<int> fresh;
        for (int i = 0; i < 200 && fresh.empty(); ++i) {
            sleep_ms(50);
            for (int pid : pg.program_backends())
                if (std::find(stopped.begin(), stopped.end(), pid) == stopped.end()) fresh.push_back(pid);
        }
        ASSERT_FALSE(fresh.empty());
        sleep_ms(1000);
        for (int pid : fresh) {
            ASSERT_EQ(kill(pid, SIGSTOP), 0);
            stopped.push_back(pid);
        }
        sleep_ms(1000);
        // Ctrl-C twice: the second one waits for the record, no longer.
        const auto t0 = clock_type::now();
        p.signal(SIGINT);
        sleep_ms(20);
        p.signal(SIGINT);
        ASSERT_TRUE(p.wait(10000));
        EXPECT_LT(seconds_since(t0), 1.0);
        const RunResult r = p.result();
        EXPECT_EQ(r.status, 130) << r.out << r.err;
        EXPECT_EQ(json_files(records).size(), 2u) << r.out << r.err;
    }
    for (int pid : stopped) kill(pid, SIGCONT);
    stopped.clear();
    // The second run may have stored the first one's record already (its
    // own connection answered): what waits is stored now, each once.
    const RunResult listed = run(host({"spool", "--record-dir", records}));
    EXPECT_TRUE(listed.out.find("2 records wait") != std::string::npos ||
                listed.out.find("1 record waits") != std::string::npos)
        << listed.out;
    const RunResult stored = run(host({"--db", pg.target, "spool", "--store", "--record-dir", records}));
    EXPECT_EQ(stored.status, 0) << stored.out << stored.err;
    EXPECT_NE(stored.out.find("refused 0, waiting 0"), std::string::npos) << stored.out;
    EXPECT_NE(stored.out.find("0 records wait"), std::string::npos) << stored.out;
    const RunResult again = run(host({"--db", pg.target, "spool", "--store", "--record-dir", records}));
    EXPECT_NE(again.out.find("Stored 0, refused 0, waiting 0"), std::string::npos) << again.out;
    const store_totals t = totals_of(pg.target);
    EXPECT_EQ(t.runs, 2);
    EXPECT_EQ(t.ended_runs, 2);
    int64_t lines = 0;
    for (const std::string& f : json_files(records)) lines += static_cast<int64_t>(json::parse(read_file(f))["lines"].size());
    EXPECT_EQ(t.lines, lines);
}

// A server that never answers the connection (it listens; nobody takes the
// connection): the run asks the Golden unit to start after its 1 s wait for
// the connection, not after the connection's own 10 s; its lines keep their
// times, and it ends with exit 3, its record in the spool.
TEST(StoreStall, UnansweredConnectionHoldsTheStartOneSecondAtMost) {
    temp_dir dir;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string target = "postgresql://line@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/line";
    const std::string records = dir.path + "/records";

    FakeRelay relay(golden_run(10, 200));
    ASSERT_TRUE(relay.ok());
    Process p(host({"--db", target, "--station", "st1", "--port", relay.path(), "run", "--record-dir", records}));
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(relay.wait_for_request(64, 20000));  // the serial number: the connection is under way
    const auto asked = clock_type::now();
    ASSERT_TRUE(relay.wait_for_request(54, 20000));
    EXPECT_GT(seconds_since(asked), 0.9);
    EXPECT_LT(seconds_since(asked), 5.0);
    ASSERT_TRUE(p.wait(60000));
    close(listener);
    const RunResult r = p.result();
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("its record waits in " + records + "/spool"), std::string::npos) << r.err;
    const std::vector<std::string> files = json_files(records);
    ASSERT_EQ(files.size(), 1u);
    const json rec = json::parse(read_file(files[0]));
    EXPECT_EQ(rec["status"], "complete");
    EXPECT_EQ(rec["lines"].size(), 16u);
    expect_times_as_sent(rec, 0.2);
}

// Another writer holds the SQLite file's write lock during the run: 5 s,
// which the run's storing waits out (line times as they arrived, the run
// stored whole, exit 0); then past the store's wait (exit 3, the record
// spooled and stored by the next "spool --store").
TEST(StoreLocked, LockedFileKeepsLineTimesAndWhatIsNotStoredWaitsInTheSpool) {
    temp_dir dir;
    const std::string db = dir.path + "/line.db";
    const std::string records = dir.path + "/records";
    ASSERT_TRUE(open_store(db));
    const struct {
        int hold_ms;
        int status;
    } cases[] = {{5000, 0}, {13000, 3}};
    size_t runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("lock held " + std::to_string(c.hold_ms) + " ms");
        FakeRelay relay(golden_run(24, 200));
        ASSERT_TRUE(relay.ok());
        Process p(host({"--db", db, "--station", "st1", "--port", relay.path(), "run", "--record-dir", records}));
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(wait_for_lines(db, 2 + static_cast<int64_t>(runs) * 30));
        {
            auto locker = open_store(db);
            std::string error;
            ASSERT_TRUE(locker && locker->db().begin(&error)) << error;
            sleep_ms(c.hold_ms);
            locker->db().rollback();
        }
        ASSERT_TRUE(p.wait(60000));
        const RunResult r = p.result();
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::vector<std::string> files = json_files(records);
        ASSERT_EQ(files.size(), ++runs);
        expect_times_as_sent(json::parse(read_file(files.back())), 0.2);
    }
    const RunResult stored = run(host({"--db", db, "spool", "--store", "--record-dir", records}));
    EXPECT_NE(stored.out.find("Stored 1, refused 0, waiting 0"), std::string::npos) << stored.out << stored.err;
    const store_totals t = totals_of(db);
    EXPECT_EQ(t.runs, 2);
    EXPECT_EQ(t.ended_runs, 2);
    EXPECT_EQ(t.lines, 60);
}

// The relay's odd lines (a NUL in a step's text, a 3000-byte first word)
// end as a run stored whole whose record imports as that same run; a
// --station longer than a name is refused before anything starts.
TEST(StoreRules, OddRelayLinesGiveARecordThatImportsAndAHistoryThatEnds) {
    temp_dir dir;
    const std::string db = dir.path + "/line.db";
    const std::string records = dir.path + "/records";
    fake_options o;
    o.run = host_support::lines({"======Solvane test start======", std::string("Send test data to Su\0perB", 25),
                                 "SuperB test pass.", std::string(3000, 'W') + " test fail!",
                                 "======Solvane test done======"});
    FakeRelay relay(o);
    ASSERT_TRUE(relay.ok());
    const RunResult r = run(host({"--db", db, "--station", std::string(1024, 'S'), "--port", relay.path(), "run",
                                  "--record-dir", records}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const RunResult h = run(host({"--db", db, "history", "SLV-TEST-0000042", "--json"}));
    const json j = json::parse(h.out, nullptr, false);
    ASSERT_EQ(j["runs"].size(), 1u) << h.out << h.err;
    EXPECT_EQ(j["runs"][0]["status"], "complete");
    EXPECT_EQ(j["runs"][0]["verdict"], "fail");
    const std::vector<std::string> files = json_files(records);
    ASSERT_EQ(files.size(), 1u);
    const RunResult again = run(host({"--db", db, "import", files[0]}));
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("0 new, 1 already stored, 0 refused."), std::string::npos) << again.out << again.err;
    const RunResult elsewhere = run(host({"--db", dir.path + "/other.db", "import", files[0]}));
    EXPECT_NE(elsewhere.out.find("1 new, 0 already stored, 0 refused."), std::string::npos) << elsewhere.err;

    for (const std::string& station : {std::string(1025, 'S'), std::string("two\nlines"), std::string()}) {
        const RunResult bad = run(host({"--db", db, "--station", station, "--port", relay.path(), "run", "--record-dir",
                                        dir.path + "/none"}));
        EXPECT_EQ(bad.status, 64) << bad.err;
        EXPECT_EQ(line_count(bad.err), 1u) << bad.err;  // the reason, and where --help is
        EXPECT_NE(bad.err.find("--station "), std::string::npos) << bad.err;
        struct stat st {};
        EXPECT_NE(stat((dir.path + "/none").c_str(), &st), 0);
    }
}

// import of a record that carries a live run's id (other content) is
// refused; the live run is stored whole and ends as its verdict says.
TEST(StoreRules, ImportNeverReplacesALiveRun) {
    temp_dir dir;
    const std::string db = dir.path + "/line.db";
    FakeRelay relay(golden_run(15, 150));
    ASSERT_TRUE(relay.ok());
    Process p(host({"--db", db, "--station", "st1", "--port", relay.path(), "run", "--record-dir", dir.path + "/records"}));
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(wait_for_lines(db, 3));
    std::vector<run_in_progress> live;
    std::string error;
    auto s = open_store(db);
    ASSERT_TRUE(s && s->runs_in_progress(std::nullopt, &live, &error)) << error;
    ASSERT_EQ(live.size(), 1u);
    store_cases::case_run c = store_cases::line_day()[0];
    c.run_id = live[0].run_id;
    const std::string forged = dir.path + "/forged.json";
    std::ofstream(forged) << store_cases::record_text(c);
    const RunResult imported = run(host({"--db", db, "import", forged}));
    EXPECT_EQ(imported.status, 1) << imported.out << imported.err;
    EXPECT_NE(imported.err.find("a different run with this id is stored"), std::string::npos) << imported.err;
    ASSERT_TRUE(p.wait(60000));
    const RunResult r = p.result();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    stored_run stored;
    bool found = false;
    ASSERT_TRUE(s->run_with_rows(live[0].run_id, &stored, &found, &error)) << error;
    ASSERT_TRUE(found);
    EXPECT_EQ(stored.status, "complete");
    EXPECT_EQ(stored.station, "st1");
    EXPECT_EQ(stored.lines.size(), 21u);
    // The same run again is "already stored"; the forged one still refused.
    const std::vector<std::string> files = json_files(dir.path + "/records");
    ASSERT_EQ(files.size(), 1u);
    const RunResult same = run(host({"--db", db, "import", files[0], forged}));
    EXPECT_NE(same.out.find("0 new, 1 already stored, 1 refused."), std::string::npos) << same.out << same.err;
}

// SIGKILL of run: in the middle (the next run of the station closes it as
// abandoned, its lines kept), and after its record is written but before
// the database took it (the next run stores it from the spool); a killed
// run with no next run is closed by "spool --store" (as serve does).
TEST(StoreKilled, KilledRunsAreClosedAsAbandonedOrStoredFromTheSpool) {
    temp_dir dir;
    const std::string db = dir.path + "/line.db";
    const std::string records = dir.path + "/records";
    auto start = [&](FakeRelay& relay, const std::string& station) {
        return std::make_unique<Process>(
            host({"--db", db, "--station", station, "--port", relay.path(), "run", "--record-dir", records}));
    };
    // In the middle of its lines.
    {
        FakeRelay relay(golden_run(40, 100));
        auto p = start(relay, "st1");
        ASSERT_TRUE(p->started());
        ASSERT_TRUE(wait_for_lines(db, 5));
        p->signal(SIGKILL);
        ASSERT_TRUE(p->wait(10000));
    }
    // Its record written, the database locked meanwhile.
    {
        FakeRelay relay(golden_run(3, 50));
        auto p = start(relay, "st1");
        ASSERT_TRUE(p->started());
        auto locker = open_store(db);
        std::string error;
        ASSERT_TRUE(wait_for_lines(db, 6));
        ASSERT_TRUE(locker && locker->db().begin(&error)) << error;
        ASSERT_TRUE(p->wait_for_out("Record: ", 30000)) << p->out();
        p->signal(SIGKILL);
        ASSERT_TRUE(p->wait(10000));
        locker->db().rollback();
    }
    EXPECT_EQ(json_files(records).size(), 1u);
    // The station's next run.
    {
        FakeRelay relay(golden_run(3, 20));
        auto p = start(relay, "st1");
        ASSERT_TRUE(p->started());
        ASSERT_TRUE(p->wait(60000));
        EXPECT_EQ(p->result().status, 0) << p->result().err;
    }
    const RunResult h = run(host({"--db", db, "history", "SLV-TEST-0000042", "--json"}));
    const json j = json::parse(h.out, nullptr, false);
    ASSERT_EQ(j["runs"].size(), 3u) << h.out << h.err;
    EXPECT_EQ(j["runs"][0]["status"], "complete");
    EXPECT_EQ(j["runs"][1]["status"], "complete");  // from the spool
    EXPECT_EQ(j["runs"][2]["status"], "abandoned");
    const RunResult text = run(host({"--db", db, "history", "SLV-TEST-0000042"}));
    EXPECT_NE(text.out.find("(abandoned)"), std::string::npos) << text.out;
    const RunResult y = run(host({"--db", db, "yield", "--json"}));
    const json yj = json::parse(y.out, nullptr, false);
    EXPECT_EQ(yj["runs"], 2) << y.out;
    EXPECT_EQ(yj["abandoned_runs"], 1) << y.out;
    // The abandoned run keeps its lines.
    std::vector<stored_run> runs;
    std::string error;
    auto s = open_store(db);
    ASSERT_TRUE(s && s->history("SLV-TEST-0000042", &runs, &error)) << error;
    stored_run abandoned;
    bool found = false;
    ASSERT_TRUE(s->run_with_rows(runs[2].run_id, &abandoned, &found, &error)) << error;
    EXPECT_GE(abandoned.lines.size(), 5u);
    EXPECT_GE(abandoned.end_ms, abandoned.start_ms);
    // No next run at that station: spool --store closes it.
    {
        FakeRelay relay(golden_run(40, 100));
        auto p = start(relay, "st2");
        ASSERT_TRUE(p->started());
        ASSERT_TRUE(wait_for_lines(db, j["runs"].size() * 0 + 6 + 30));
        p->signal(SIGKILL);
        ASSERT_TRUE(p->wait(10000));
    }
    const RunResult closed = run(host({"--db", db, "spool", "--store", "--record-dir", records}));
    EXPECT_NE(closed.out.find("runs closed as abandoned: 1."), std::string::npos) << closed.out << closed.err;
}

// The server away for 10 runs: each ends with exit 3 and its record waits;
// a "spool --store" killed at once, then the station's next run, store
// them all within 15 s, none doubled.
TEST(StoreAway, TenRunsWhileTheServerIsAwayAreStoredOnceWhenItIsBack) {
    temp_dir dir;
    own_cluster pg(dir.path);
    ASSERT_TRUE(pg.ok);
    const std::string records = dir.path + "/records";
    ASSERT_TRUE(open_store(pg.target));
    ASSERT_TRUE(pg.run("halt"));
    for (int i = 0; i < 10; ++i) {
        FakeRelay relay(golden_run(1, 5));
        ASSERT_TRUE(relay.ok());
        const RunResult r =
            run(host({"--db", pg.target, "--station", "st1", "--port", relay.path(), "run", "--record-dir", records}));
        EXPECT_EQ(r.status, 3) << r.out << r.err;
    }
    EXPECT_EQ(json_files(records + "/spool").size(), 10u);
    ASSERT_TRUE(pg.run("resume"));
    const auto t0 = clock_type::now();
    {
        Process drain(host({"--db", pg.target, "spool", "--store", "--record-dir", records}));
        ASSERT_TRUE(drain.started());
        sleep_ms(300);
        drain.signal(SIGKILL);
        ASSERT_TRUE(drain.wait(10000));
    }
    FakeRelay relay(golden_run(1, 5));
    const RunResult r =
        run(host({"--db", pg.target, "--station", "st1", "--port", relay.path(), "run", "--record-dir", records}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_LT(seconds_since(t0), 15.0);
    EXPECT_TRUE(json_files(records + "/spool").empty());
    const store_totals t = totals_of(pg.target);
    EXPECT_EQ(t.runs, 11);
    EXPECT_EQ(t.ended_runs, 11);
    EXPECT_EQ(t.lines, 11 * 7);
}

}  // namespace
