// The line store's speed on one database (argument: an SQLite file path or
// a PostgreSQL connection string; the database should be empty):
//   runs stored per second, one at a time as stations store them (a run of
//   9 steps and 30 lines each);
//   the history of one unit among 1,000,000 runs;
//   the yield figures over those 1,000,000 runs: from the per-day summaries
//   (over the whole store, 14 days, a window of partial days, one station),
//   and, once, from the runs themselves (as before the summaries), with the
//   memory each took.
// The million runs are made inside the database when the program starts
// (400,000 units, 8 stations, one run in ten failed with its failing step,
// durations of 15 to 26 s to the millisecond), then the summaries from them;
// only the first figure's runs carry lines.
//
//   store_perf DB [runs to store]
//   store_perf DB --yield-only   (the yield figures alone, over a database
//                                 this program filled before)
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "golden_run.h"
#include "line_store.h"
#include "records.h"
#include "run_writer.h"
#include "store_commands.h"

namespace {

using clock_type = std::chrono::steady_clock;

// CPU time of this process (without a server's), in ms.
double cpu_ms() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The process's peak resident memory so far.
long peak_rss_mb() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

double since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

constexpr int64_t kBaseMs = 1767225600000;  // 2026-01-01
constexpr int64_t kMillion = 1000000;

stored_run sample_run(int n) {
    stored_run r;
    r.run_id = new_run_id();
    r.has_serial = true;
    r.serial_number = "PERF" + std::to_string(n);
    r.station = "perf";
    r.port = "/dev/ttyUSB0";
    r.status = "complete";
    r.start_ms = kBaseMs + static_cast<int64_t>(n) * 1000;
    r.end_ms = r.start_ms + 19000;
    r.ended = true;
    for (const std::string& name : golden_run::steps())
        r.steps.push_back({name, "pass", "$SLV:" + name + " test pass.", 1.0, 2.0, false});
    for (int i = 0; i < 30; ++i) r.lines.push_back({0.5 * i, "$SLV:line " + std::to_string(i) + " of the run", false});
    r.passed = true;
    return r;
}

// The million runs, made by the database itself.
bool generate(sql_db& db, std::string* error) {
    const std::string base = std::to_string(kBaseMs);
    std::string runs, steps;
    const std::string cols =
        "INSERT INTO runs (run_id, serial_number, station, port, start_ms, end_ms, status, ended, passed, exit_status,"
        " failing_steps) ";
    if (db.is_postgresql()) {
        runs = cols +
               "SELECT lpad(to_hex(i), 8, '0') || '-0000-4000-8000-' || lpad(i::text, 12, '0'), 'SLV' || (i % 400000),"
               " 'st' || (i % 8), '/dev/ttyUSB0', " + base + " + i * 30000, " + base +
               " + i * 30000 + 15000 + (i % 11) * 1000 + (i * 7919) % 1000, 'complete', 1,"
               " CASE WHEN i % 10 = 0 THEN 0 ELSE 1 END,"
               " CASE WHEN i % 10 = 0 THEN 1 ELSE 0 END, CASE WHEN i % 10 = 0 THEN '[\"USB1\"]' ELSE '[]' END"
               " FROM generate_series(0::bigint, 999999::bigint) AS i";
    } else {
        runs = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) " + cols +
               "SELECT printf('%08x-0000-4000-8000-%012d', i, i), 'SLV' || (i % 400000), 'st' || (i % 8),"
               " '/dev/ttyUSB0', " + base + " + i * 30000, " + base +
               " + i * 30000 + 15000 + (i % 11) * 1000 + (i * 7919) % 1000, 'complete', 1,"
               " CASE WHEN i % 10 = 0 THEN 0 ELSE 1 END,"
               " CASE WHEN i % 10 = 0 THEN 1 ELSE 0 END, CASE WHEN i % 10 = 0 THEN '[\"USB1\"]' ELSE '[]' END FROM n";
    }
    steps = "INSERT INTO steps (run_id, seq, name, verdict, line, at_s, duration_s, truncated)"
            " SELECT run_id, 0, 'USB1', 'fail', '$SLV:USB1 test fail!', 9.0, 2.0, 0 FROM runs"
            " WHERE passed = 0 AND station LIKE 'st%'";
    return db.begin(error) && db.exec(runs, {}, error) && db.exec(steps, {}, error) && db.commit(error) &&
           db.exec("ANALYZE", {}, error);
}

// Yield from the summaries, then from the runs.
int yield_figures_of(line_store& s, const char* kind) {
    std::string error;
    auto t0 = clock_type::now();
    // Yield from the summaries, as the yield command and /api/yield answer
    // it (figures and JSON text); each window 5 times, the slowest kept.
    constexpr int64_t kDay = 86400000;
    const int64_t last = kBaseMs + (kMillion - 1) * 30000;
    struct window {
        const char* name;
        int64_t since, until;
        std::optional<std::string> station;
    };
    const window windows[] = {
        {"everything", INT64_MIN, INT64_MAX, std::nullopt},
        {"last 14 days", (last / kDay - 13) * kDay, INT64_MAX, std::nullopt},
        {"partial days", kBaseMs + 10 * kDay + 12 * 3600000, last - 40 * kDay + 6 * 3600000, std::nullopt},
        {"one station", INT64_MIN, INT64_MAX, std::string("st3")},
    };
    double worst_ms = 0;
    size_t text_bytes = 0;
    for (const window& w : windows) {
        double slowest = 0, fastest = 1e9;
        const double cpu0 = cpu_ms();
        yield_report r;
        for (int k = 0; k < 5; ++k) {
            t0 = clock_type::now();
            if (!s.yield(w.since, w.until, w.station, &r, &error)) {
                fprintf(stderr, "store_perf: yield failed: %s\n", error.c_str());
                return 1;
            }
            text_bytes += yield_json(r).size();
            slowest = std::max(slowest, since(t0) * 1000.0);
            fastest = std::min(fastest, since(t0) * 1000.0);
        }
        worst_ms = std::max(worst_ms, slowest);
        printf("%s: yield from the summaries, %s (%lld runs): %.1f ms (fastest %.1f ms, this process's CPU %.1f ms)\n",
               kind, w.name, static_cast<long long>(r.all.runs), slowest, fastest, (cpu_ms() - cpu0) / 5);
    }
    printf("%s: yield from the summaries, worst window: %.1f ms; peak memory %ld MB\n", kind, worst_ms,
           peak_rss_mb());
    fflush(stdout);

    // As before the summaries: every run of the window read and counted.
    prepare_for_large_reads();
    t0 = clock_type::now();
    std::vector<run_brief> briefs;
    if (!s.yield_runs(INT64_MIN, INT64_MAX, std::nullopt, &briefs, &error)) {
        fprintf(stderr, "store_perf: yield failed: %s\n", error.c_str());
        return 1;
    }
    const size_t n = briefs.size();
    const double read_s = since(t0);
    const yield_report report = compute_yield(std::move(briefs));
    text_bytes += yield_json(report).size();
    const double yield_s = since(t0);
    printf("%s: yield over %zu runs: %.2f s (reading %.2f s; units %lld, first-pass yield %.3f); peak memory %ld MB\n",
           kind, n, yield_s, read_s, static_cast<long long>(report.all.units), report.all.first_pass_yield,
           peak_rss_mb());
    if (text_bytes == 0) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: store_perf DB [runs to store]\n");
        return 64;
    }
    const std::string target = argv[1];
    const bool yield_only = argc > 2 && std::string(argv[2]) == "--yield-only";
    const int to_store = argc > 2 && !yield_only ? atoi(argv[2]) : 1000;
    const char* kind = names_postgresql(target) ? "postgresql" : "sqlite";
    std::string error;
    std::unique_ptr<line_store> store = line_store::open(target, &error);
    if (!store) {
        fprintf(stderr, "store_perf: %s\n", error.c_str());
        return 2;
    }
    store_totals t;
    if (yield_only) return yield_figures_of(*store, kind);
    if (!store->totals(&t, &error) || t.runs != 0) {
        fprintf(stderr, "store_perf: the database is not empty (%s)\n", error.c_str());
        return 2;
    }

    // Runs stored per second.
    std::vector<stored_run> runs;
    for (int i = 0; i < to_store; ++i) runs.push_back(sample_run(i));
    auto t0 = clock_type::now();
    for (const stored_run& r : runs) {
        bool added = false;
        if (!store->store_run(r, &added, &error) || !added) {
            fprintf(stderr, "store_perf: storing failed: %s\n", error.c_str());
            return 1;
        }
    }
    const double store_s = since(t0);
    printf("%s: runs stored: %d in %.2f s: %.0f runs/s\n", kind, to_store, store_s, to_store / store_s);
    fflush(stdout);

    // The same through run's writer thread and queue: the head, each line
    // as it comes, the whole run; one connection (a new one per run costs
    // what connecting costs, measured apart below).
    char spool_template[] = "/tmp/storeperf-spool.XXXXXX";
    const std::string spool = mkdtemp(spool_template) != nullptr ? spool_template : "/tmp";
    std::vector<stored_run> queued;
    for (int i = 0; i < to_store; ++i) queued.push_back(sample_run(to_store + i));
    double connect_s = 0;
    {
        run_writer w(target, spool, kStoreLockWaitMs);
        w.start();
        t0 = clock_type::now();
        for (const stored_run& r : queued) {
            stored_run head = r;
            head.steps.clear();
            head.lines.clear();
            head.ended = false;
            w.started(head, run_owner{});
            for (size_t k = 0; k < r.lines.size(); ++k) w.lines(k, {r.lines[k]});
            w.finished(r);
            std::string why;
            if (w.wait(INT64_MAX, &why) != run_writer::end_state::stored) {
                fprintf(stderr, "store_perf: storing through the queue failed: %s\n", why.c_str());
                return 1;
            }
        }
    }
    const double queue_s = since(t0);
    rmdir(spool.c_str());
    printf("%s: runs stored through the queue: %d in %.2f s: %.0f runs/s\n", kind, to_store, queue_s,
           to_store / queue_s);
    // Opening the database as each run does.
    t0 = clock_type::now();
    for (int i = 0; i < 20; ++i)
        if (!line_store::open(target, &error)) {
            fprintf(stderr, "store_perf: opening failed: %s\n", error.c_str());
            return 1;
        }
    connect_s = since(t0) / 20;
    printf("%s: opening the database (once per run): %.1f ms\n", kind, connect_s * 1000.0);
    fflush(stdout);

    // A million runs.
    t0 = clock_type::now();
    if (!generate(store->db(), &error)) {
        fprintf(stderr, "store_perf: making the million runs failed: %s\n", error.c_str());
        return 1;
    }
    printf("%s: %lld runs made in %.1f s\n", kind, static_cast<long long>(kMillion), since(t0));
    fflush(stdout);

    // History of one unit: 50 units, each asked once.
    std::vector<double> ms;
    size_t found = 0;
    for (int i = 0; i < 50; ++i) {
        std::vector<stored_run> h;
        t0 = clock_type::now();
        if (!store->history("SLV" + std::to_string((i * 7919) % 400000), &h, &error)) {
            fprintf(stderr, "store_perf: history failed: %s\n", error.c_str());
            return 1;
        }
        ms.push_back(since(t0) * 1000.0);
        found += h.size();
    }
    std::sort(ms.begin(), ms.end());
    printf("%s: history of one unit among %lld runs: median %.2f ms, worst %.2f ms (%.1f runs per unit)\n", kind,
           static_cast<long long>(kMillion + to_store), ms[ms.size() / 2], ms.back(),
           static_cast<double>(found) / 50.0);

    // The summaries of those runs (made outside store_run).
    t0 = clock_type::now();
    if (!store->rebuild_yield_summaries(&error)) {
        fprintf(stderr, "store_perf: making the summaries failed: %s\n", error.c_str());
        return 1;
    }
    printf("%s: yield summaries of %lld runs made in %.1f s\n", kind, static_cast<long long>(kMillion + to_store),
           since(t0));
    // As the server's autovacuum leaves them after a while.
    if (store->db().is_postgresql())
        for (const char* table : {"yield_counts", "yield_steps", "yield_seconds", "yield_durations", "yield_day_durations"})
            if (!store->db().exec(std::string("VACUUM ANALYZE ") + table, {}, &error)) {
                fprintf(stderr, "store_perf: vacuum failed: %s\n", error.c_str());
                return 1;
            }
    fflush(stdout);

    return yield_figures_of(*store, kind);
}
