#include "line_store.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <map>

#include <nlohmann/json.hpp>

#include "pg_db.h"
#include "sqlite_db.h"
#include "store_sql.h"
#include "run_log.h"
#include "util.h"

namespace {

constexpr size_t kRowsPerInsert = 100;
// The longest run (session.h's kRunTotalMs): a run of an older program,
// which names no writer, is taken as gone after it.
constexpr int64_t kRunTotalMsForOwners = 15 * 60000;

std::string failing_json(const stored_run& run) {
    return nlohmann::json(failing_step_names(run)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> failing_from_json(const std::string& text) {
    std::vector<std::string> names;
    try {
        const nlohmann::json j = nlohmann::json::parse(text);
        for (const auto& n : j)
            if (n.is_string()) names.push_back(n.get<std::string>());
    } catch (const std::exception&) {
    }
    return names;
}

sql_params run_params(const stored_run& r) {
    return {sql_value::of(r.run_id),
            r.has_serial ? sql_value::of(r.serial_number) : sql_value::null(),
            sql_value::of(r.station),
            sql_value::of(r.port),
            sql_value::of(r.start_ms),
            r.ended ? sql_value::of(r.end_ms) : sql_value::null(),
            sql_value::of(r.ended ? r.status : std::string("running")),
            sql_value::of(int64_t{r.ended ? 1 : 0}),
            sql_value::of(int64_t{r.ended && run_passed(r) ? 1 : 0}),
            r.ended ? sql_value::of(int64_t{r.exit_status}) : sql_value::null(),
            sql_value::of(r.ended ? failing_json(r) : std::string("[]"))};
}

// "INSERT ... VALUES ($1, ..., $n), ($n+1, ...)" for rows rows of columns columns.
std::string multi_row(const char* head, int columns, size_t rows, const char* tail) {
    std::string sql = head;
    int n = 1;
    for (size_t r = 0; r < rows; ++r) {
        sql += r == 0 ? "(" : ", (";
        for (int c = 0; c < columns; ++c) sql += (c == 0 ? "$" : ", $") + std::to_string(n++);
        sql += ")";
    }
    return sql + tail;
}

// notify: PostgreSQL's watchers hear of the run in the same statement as
// its last rows.
bool insert_lines(sql_db& db, const std::string& run_id, size_t first_seq, const std::vector<stored_line>& lines,
                  std::string* error, bool notify = false) {
    for (size_t at = 0; at < lines.size(); at += kRowsPerInsert) {
        const size_t n = std::min(kRowsPerInsert, lines.size() - at);
        sql_params p;
        p.reserve(n * store_sql::kLineColumns);
        for (size_t i = at; i < at + n; ++i) {
            p.push_back(sql_value::of(run_id));
            p.push_back(sql_value::of(static_cast<int64_t>(first_seq + i)));
            p.push_back(sql_value::of_real(lines[i].at_s));
            p.push_back(sql_value::of(lines[i].raw));
            p.push_back(sql_value::of(int64_t{lines[i].truncated ? 1 : 0}));
        }
        std::string sql = multi_row(store_sql::kInsertLinesHead, store_sql::kLineColumns, n, store_sql::kInsertLinesTail);
        if (notify && db.is_postgresql() && at + n == lines.size()) sql = store_sql::notifying_pg(sql);
        if (!db.exec(sql, p, error)) return false;
    }
    return true;
}

// A run that yield counts (store_sql.h's STORE_YIELD_RUN says the same).
bool counts_for_yield(const stored_run& run) { return run.ended && run.status != "abandoned"; }

bool set_day_percentiles(sql_db& db, const day_percentiles& d, std::string* error) {
    return db.exec(store_sql::kSetDayPercentiles,
                   {sql_value::of(d.day), sql_value::of(int64_t{d.scope}), sql_value::of(d.station),
                    sql_value::of(d.runs), sql_value::of(d.median_lo), sql_value::of(d.median_hi),
                    sql_value::of(d.p95_lo), sql_value::of(d.p95_hi)},
                   error);
}

// A row of STORE_RUN_COLUMNS (store_sql.h).
stored_run run_from_row(const sql_row& row) {
    stored_run r;
    r.run_id = row.text(0);
    r.has_serial = !row.is_null(1);
    if (r.has_serial) r.serial_number = row.text(1);
    r.station = row.text(2);
    r.port = row.text(3);
    r.start_ms = row.integer(4);
    r.end_ms = row.is_null(5) ? 0 : row.integer(5);
    r.status = row.text(6);
    r.ended = row.integer(7) != 0;
    r.passed = row.integer(8) != 0;
    r.exit_status = row.is_null(9) ? 0 : static_cast<int>(row.integer(9));
    return r;
}

}  // namespace

bool names_postgresql(const std::string& target) {
    if (target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0) return true;
    // A libpq "key=value ..." string: a keyword, then "=".
    size_t i = target.find_first_not_of(" \t");
    if (i == std::string::npos) return false;
    const size_t start = i;
    while (i < target.size() && ((target[i] >= 'a' && target[i] <= 'z') || target[i] == '_')) ++i;
    if (i == start) return false;
    i = target.find_first_not_of(" \t", i);
    return i != std::string::npos && target[i] == '=';
}

std::string shown_target(const std::string& target) {
    std::string t = target;
    if (t.rfind("postgresql://", 0) == 0 || t.rfind("postgres://", 0) == 0) {
        // scheme://user:password@host...
        const size_t from = t.find("://") + 3;
        const size_t at = t.find('@', from);
        const size_t colon = t.find(':', from);
        if (at != std::string::npos && colon != std::string::npos && colon < at) t.replace(colon + 1, at - colon - 1, "***");
        const size_t q = t.find("password=");
        if (q != std::string::npos) {
            const size_t e = t.find('&', q);
            t.replace(q + 9, (e == std::string::npos ? t.size() : e) - q - 9, "***");
        }
        return t;
    }
    if (names_postgresql(t)) {
        const size_t q = t.find("password");
        if (q != std::string::npos) {
            size_t v = t.find('=', q);
            if (v != std::string::npos) {
                v = t.find_first_not_of(" \t", v + 1);
                if (v == std::string::npos) return t;
                size_t e;
                if (t[v] == '\'') {
                    e = v + 1;
                    while (e < t.size() && t[e] != '\'') e += t[e] == '\\' ? 2 : 1;
                    e = std::min(e + 1, t.size());
                } else {
                    e = t.find_first_of(" \t", v);
                    if (e == std::string::npos) e = t.size();
                }
                t.replace(v, e - v, "***");
            }
        }
    }
    return t;
}

std::unique_ptr<sql_db> open_sql_db(const std::string& target, int lock_wait_ms, std::string* error, bool read_only) {
    return names_postgresql(target) ? open_pg_db(target, lock_wait_ms, error, read_only)
                                    : open_sqlite_db(target, lock_wait_ms, error, read_only);
}

std::unique_ptr<line_store> line_store::open(const std::string& target, std::string* error, int lock_wait_ms,
                                             open_mode mode, bool check_integrity) {
    std::unique_ptr<sql_db> db = open_sql_db(target, lock_wait_ms, error, mode == open_mode::read_only);
    if (!db) return nullptr;
    if (check_integrity && !db->check_integrity(error)) {
        *error += "; see PRAGMA integrity_check";
        return nullptr;
    }
    std::unique_ptr<line_store> store(new line_store(std::move(db)));
    if (!(mode == open_mode::read_only ? store->check_schema(error) : store->set_up_schema(error))) return nullptr;
    return store;
}

bool line_store::check_schema(std::string* error) {
    sql_db& db = *db_;
    int64_t tables = 0, version = 0;
    if (!db.query(db.is_postgresql() ? store_sql::kHasVersionTablePg : store_sql::kHasVersionTableSqlite, {},
                  [&](const sql_row& r) { tables = r.integer(0); }, error))
        return false;
    if (tables == 0) {
        *error = "it holds no line database (no schema)";
        return false;
    }
    if (!db.query(store_sql::kVersion, {}, [&](const sql_row& r) { version = r.is_null(0) ? 0 : r.integer(0); },
                  error))
        return false;
    if (version > store_sql::kSchemaVersion) {
        *error = "its schema is version " + std::to_string(version) + ", newer than this program's " +
                 std::to_string(store_sql::kSchemaVersion) + "; use a newer bench_check_host";
        return false;
    }
    return true;
}

bool line_store::set_up_schema(std::string* error) {
    sql_db& db = *db_;
    auto version_of = [&](int64_t* version) {
        int64_t tables = 0;
        if (!db.query(db.is_postgresql() ? store_sql::kHasVersionTablePg : store_sql::kHasVersionTableSqlite, {},
                      [&](const sql_row& r) { tables = r.integer(0); }, error))
            return false;
        *version = 0;
        if (tables == 0) return true;
        return db.query(store_sql::kVersion, {}, [&](const sql_row& r) { *version = r.is_null(0) ? 0 : r.integer(0); },
                        error);
    };
    auto newer = [&](int64_t version) {
        *error = "its schema is version " + std::to_string(version) + ", newer than this program's " +
                 std::to_string(store_sql::kSchemaVersion) + "; use a newer bench_check_host";
        return false;
    };
    int64_t version = 0;
    if (!version_of(&version)) return false;
    if (version == store_sql::kSchemaVersion) return true;
    if (version > store_sql::kSchemaVersion) return newer(version);
    // Create or upgrade, one process at a time.
    if (!db.begin(error)) return false;
    bool ok = !db.is_postgresql() || db.exec(store_sql::kSchemaLockPg, {}, error);
    ok = ok && version_of(&version);
    if (ok && version > store_sql::kSchemaVersion) ok = newer(version);
    if (ok && version < 1) {
        for (const char* sql : store_sql::kCreateV1)
            if (!(ok = db.exec(sql, {}, error))) break;
    }
    if (ok && version < 2) {
        for (const char* sql : store_sql::kUpgradeV2)
            if (!(ok = db.exec(sql, {}, error))) break;
    }
    // Later versions add their steps here, each from the one before.
    // From 2 to 3: the yield summaries, filled from the runs there are.
    if (ok && version < 3) {
        for (const char* sql : store_sql::kCreateYieldSummaries) {
            std::string text = sql;
            if (!db.is_postgresql() && text.rfind("CREATE TABLE", 0) == 0) text += " WITHOUT ROWID";
            if (!(ok = db.exec(text, {}, error))) break;
        }
        ok = ok && fill_yield_summaries(error);
    }
    ok = ok && version < store_sql::kSchemaVersion
             ? db.exec(store_sql::kSetVersion, {sql_value::of(int64_t{store_sql::kSchemaVersion})}, error)
             : ok;
    if (ok) ok = db.commit(error);
    if (!ok) db.rollback();
    return ok;
}

bool line_store::insert_rows(const stored_run& run, std::string* error) {
    sql_db& db = *db_;
    for (size_t at = 0; at < run.steps.size(); at += kRowsPerInsert) {
        const size_t n = std::min(kRowsPerInsert, run.steps.size() - at);
        sql_params p;
        p.reserve(n * store_sql::kStepColumns);
        for (size_t i = at; i < at + n; ++i) {
            const stored_step& s = run.steps[i];
            p.push_back(sql_value::of(run.run_id));
            p.push_back(sql_value::of(static_cast<int64_t>(i)));
            p.push_back(sql_value::of(s.name));
            p.push_back(sql_value::of(s.verdict));
            p.push_back(sql_value::of(s.line));
            p.push_back(sql_value::of_real(s.at_s));
            p.push_back(sql_value::of_real(s.duration_s));
            p.push_back(sql_value::of(int64_t{s.truncated ? 1 : 0}));
        }
        if (!db.exec(multi_row(store_sql::kInsertStepsHead, store_sql::kStepColumns, n, ""), p, error)) return false;
    }
    return insert_lines(db, run.run_id, 0, run.lines, error);
}

namespace {

bool near(double a, double b) { return std::fabs(a - b) < 0.0005; }

bool same_head(const stored_run& a, const stored_run& b) {
    return a.has_serial == b.has_serial && (!a.has_serial || a.serial_number == b.serial_number) &&
           a.station == b.station && a.port == b.port && a.start_ms == b.start_ms;
}

bool same_line(const stored_line& a, const stored_line& b) {
    return a.raw == b.raw && a.truncated == b.truncated && near(a.at_s, b.at_s);
}

bool same_step(const stored_step& a, const stored_step& b) {
    return a.name == b.name && a.verdict == b.verdict && a.line == b.line && a.truncated == b.truncated &&
           near(a.at_s, b.at_s) && near(a.duration_s, b.duration_s);
}

// An ended run holds the same as run.
bool same_run(const stored_run& stored, const stored_run& run) {
    if (!same_head(stored, run) || stored.end_ms != run.end_ms || stored.status != run.status ||
        stored.exit_status != run.exit_status || stored.steps.size() != run.steps.size() ||
        stored.lines.size() != run.lines.size())
        return false;
    for (size_t i = 0; i < run.steps.size(); ++i)
        if (!same_step(stored.steps[i], run.steps[i])) return false;
    for (size_t i = 0; i < run.lines.size(); ++i)
        if (!same_line(stored.lines[i], run.lines[i])) return false;
    return true;
}

// A run in progress that run continues: the same head, its lines first.
bool continues(const stored_run& stored, const stored_run& run) {
    if (!same_head(stored, run) || stored.lines.size() > run.lines.size()) return false;
    for (size_t i = 0; i < stored.lines.size(); ++i)
        if (!same_line(stored.lines[i], run.lines[i])) return false;
    return true;
}

const char* const kDifferentRun = "a different run with this id is stored";

}  // namespace

bool line_store::read_stored(const std::string& run_id, stored_run* out, std::string* error) {
    bool found = false;
    return run_with_rows(run_id, out, &found, error);
}

put_result line_store::put_run(const stored_run& run, std::string* why, const std::function<void()>& before_commit,
                               bool own_run) {
    sql_db& db = *db_;
    if (!db.begin_durable(why)) return put_result::failed;
    const sql_params params = run_params(run);
    int64_t inserted = 0;
    bool ok = true;
    if (own_run) {
        // Its row in progress ends; its lines stored as they came stay (the
        // insert below adds those that are missing).
        int64_t ended_now = 0;
        ok = db.exec(store_sql::kEndOwnRun, params, why, &ended_now);
        if (ok && ended_now == 1) {
            ok = db.exec(store_sql::kDeleteSteps, {sql_value::of(run.run_id)}, why) && insert_rows(run, why) &&
                 (!counts_for_yield(run) || add_to_yield_summaries(run, why)) && notify(run.run_id, why);
            if (ok && before_commit) before_commit();
            ok = ok && db.commit(why);
            if (!ok) {
                db.rollback();
                return put_result::failed;
            }
            return put_result::added;
        }
    }
    ok = ok && db.exec(store_sql::kInsertRun, params, why, &inserted);
    if (ok && inserted == 0) {
        // A run with this id is there: the same run, or one it continues.
        int64_t ended = 0;
        std::string status;
        ok = db.query(db.is_postgresql() ? store_sql::kRunEndedPg : store_sql::kRunEndedSqlite,
                      {sql_value::of(run.run_id)},
                      [&](const sql_row& r) {
                          ended = r.integer(0);
                          status = r.text(1);
                      },
                      why);
        const bool finished = ended != 0 && status != "abandoned";
        stored_run stored;
        ok = ok && ((own_run && !finished) || read_stored(run.run_id, &stored, why));
        if (!ok) {
            db.rollback();
            return put_result::failed;
        }
        if (finished) {
            db.rollback();
            if (same_run(stored, run)) return put_result::already_stored;
            *why = kDifferentRun;
            return put_result::refused;
        }
        if (!(own_run && ended == 0) && !continues(stored, run)) {
            db.rollback();
            *why = kDifferentRun;
            return put_result::refused;
        }
        ok = db.exec(store_sql::kUpdateRun, params, why) &&
             db.exec(store_sql::kDeleteSteps, {sql_value::of(run.run_id)}, why) &&
             db.exec(store_sql::kDeleteLines, {sql_value::of(run.run_id)}, why);
    }
    ok = ok && insert_rows(run, why) && (!counts_for_yield(run) || add_to_yield_summaries(run, why)) &&
         notify(run.run_id, why);
    if (ok && before_commit) before_commit();
    ok = ok && db.commit(why);
    if (!ok) {
        db.rollback();
        return put_result::failed;
    }
    return put_result::added;
}

bool line_store::store_run(const stored_run& run, bool* added, std::string* error,
                           const std::function<void()>& before_commit) {
    put_result r = put_run(run, error, before_commit);
    if (r == put_result::failed) {
        // A server that went away and came back: one more try.
        std::string again;
        if (!db_->reconnect(&again)) return false;
        r = put_run(run, error, before_commit);
    }
    *added = r == put_result::added;
    return r == put_result::added || r == put_result::already_stored;
}

bool line_store::set_owner(const std::string& run_id, const run_owner& owner, int64_t now_ms, std::string* error) {
    return db_->exec(store_sql::kSetOwner,
                     {sql_value::of(run_id), sql_value::of(owner.host_id), sql_value::of(owner.lock),
                      sql_value::of(now_ms)},
                     error);
}

bool line_store::heartbeat(const std::string& run_id, int64_t now_ms, std::string* error) {
    return db_->exec(store_sql::kHeartbeat, {sql_value::of(run_id), sql_value::of(now_ms)}, error);
}

bool line_store::runs_in_progress(const std::optional<std::string>& station, std::vector<run_in_progress>* runs,
                                  std::string* error) {
    runs->clear();
    sql_params p;
    if (station) p.push_back(sql_value::of(*station));
    return db_->query(station ? store_sql::kRunsInProgressOfStation : store_sql::kRunsInProgress, p,
                      [&](const sql_row& r) {
                          run_in_progress x;
                          x.run_id = r.text(0);
                          x.host_id = r.is_null(1) ? "" : r.text(1);
                          x.lock = r.is_null(2) ? "" : r.text(2);
                          x.has_heartbeat = !r.is_null(3);
                          x.heartbeat_ms = x.has_heartbeat ? r.integer(3) : 0;
                          x.start_ms = r.integer(4);
                          runs->push_back(std::move(x));
                      },
                      error);
}

bool line_store::abandon_run(const std::string& run_id, int64_t end_ms, bool* closed, std::string* error) {
    int64_t changed = 0;
    const bool ok = db_->set_durable(true, error) &&
                    db_->exec(store_sql::kAbandonRun, {sql_value::of(run_id), sql_value::of(end_ms)}, error, &changed) &&
                    notify(run_id, error);
    *closed = ok && changed > 0;
    return ok;
}

bool close_orphaned_runs(line_store& store, const std::optional<std::string>& station, int64_t* closed,
                         std::string* error) {
    *closed = 0;
    std::vector<run_in_progress> runs;
    if (!store.runs_in_progress(station, &runs, error)) return false;
    const std::string host_id = this_host_id();
    const int64_t now = wall_clock_ms();
    for (const run_in_progress& r : runs) {
        if (!run_owner_gone(r, host_id, now, kRunTotalMsForOwners, run_lock_free)) continue;
        // Its end: its last line, else its last sign of life, else its start.
        int64_t end_ms = r.has_heartbeat ? std::max(r.heartbeat_ms, r.start_ms) : r.start_ms;
        stored_line last;
        bool found = false;
        if (!store.last_line(r.run_id, &last, &found, error)) return false;
        if (found) end_ms = std::max(end_ms, r.start_ms + static_cast<int64_t>(std::llround(last.at_s * 1000.0)));
        bool done = false;
        if (!store.abandon_run(r.run_id, end_ms, &done, error)) return false;
        if (done) ++*closed;
    }
    return true;
}

namespace {

// A run's head as stored while it goes: no steps, no lines, not ended.
sql_params head_params(const stored_run& run) {
    stored_run head = run;
    head.steps.clear();
    head.lines.clear();
    head.ended = false;
    return run_params(head);
}

// A write of a run in progress whose first parameter is the run's id: it
// commits without waiting for the disk, and PostgreSQL's watchers are told
// in the same statement.
bool write_in_progress(sql_db& db, const std::string& sql, const sql_params& params, std::string* error) {
    return db.set_durable(false, error) &&
           db.exec(db.is_postgresql() ? store_sql::notifying_pg(sql) : sql, params, error);
}

}  // namespace

bool line_store::open_run(const stored_run& run, std::string* error) {
    return write_in_progress(*db_, store_sql::kInsertRun, head_params(run), error);
}

bool line_store::open_run(const stored_run& run, const run_owner& owner, int64_t now_ms, std::string* error) {
    sql_params p = head_params(run);
    p.push_back(sql_value::of(owner.host_id));
    p.push_back(sql_value::of(owner.lock));
    p.push_back(sql_value::of(now_ms));
    return write_in_progress(*db_, store_sql::kOpenOwnedRun, p, error);
}

bool line_store::notify(const std::string& run_id, std::string* error) {
    return !db_->is_postgresql() || db_->exec(store_sql::kNotifyPg, {sql_value::of(run_id)}, error);
}

bool line_store::add_lines(const std::string& run_id, size_t first_seq, const std::vector<stored_line>& lines,
                           std::string* error) {
    return db_->set_durable(false, error) && insert_lines(*db_, run_id, first_seq, lines, error, true);
}

bool line_store::stations(std::vector<std::string>* names, std::string* error) {
    names->clear();
    return db_->query(store_sql::kStations, {}, [&](const sql_row& r) { names->push_back(r.text(0)); }, error);
}

bool line_store::runs_since(int64_t since_ms, const std::optional<std::string>& station, int64_t limit,
                            std::vector<stored_run>* runs, std::string* error) {
    runs->clear();
    sql_params p = {sql_value::of(since_ms), sql_value::of(limit)};
    if (station) p.push_back(sql_value::of(*station));
    return db_->query(station ? store_sql::kRunsOfStationSince : store_sql::kRunsSince, p,
                      [&](const sql_row& r) { runs->push_back(run_from_row(r)); }, error);
}

bool line_store::last_line(const std::string& run_id, stored_line* line, bool* found, std::string* error) {
    *found = false;
    return db_->query(store_sql::kRunLastLine, {sql_value::of(run_id)},
                      [&](const sql_row& row) {
                          *line = {row.real(0), row.text(1), row.integer(2) != 0};
                          *found = true;
                      },
                      error);
}

bool line_store::read_run(const std::string& run_id, stored_run* run, bool* found, std::string* error,
                          bool with_rows) {
    *found = false;
    if (!db_->query(store_sql::kOneRun, {sql_value::of(run_id)},
                    [&](const sql_row& r) {
                        *run = run_from_row(r);
                        *found = true;
                    },
                    error))
        return false;
    if (!*found || !with_rows) return true;
    if (!db_->query(store_sql::kRunSteps, {sql_value::of(run_id)},
                    [&](const sql_row& row) {
                        stored_step s;
                        s.name = row.text(0);
                        s.verdict = row.text(1);
                        s.line = row.text(2);
                        s.at_s = row.real(3);
                        s.duration_s = row.real(4);
                        s.truncated = row.integer(5) != 0;
                        run->steps.push_back(std::move(s));
                    },
                    error))
        return false;
    std::vector<int64_t> seqs;
    return lines_from(run_id, 0, static_cast<int64_t>(kRunLinesMax) + 1, &run->lines, &seqs, error);
}

bool line_store::lines_from(const std::string& run_id, int64_t first_seq, int64_t limit,
                            std::vector<stored_line>* lines, std::vector<int64_t>* seqs, std::string* error) {
    lines->clear();
    seqs->clear();
    return db_->query(store_sql::kRunLinesAfter, {sql_value::of(run_id), sql_value::of(first_seq), sql_value::of(limit)},
                      [&](const sql_row& row) {
                          seqs->push_back(row.integer(0));
                          lines->push_back({row.real(1), row.text(2), row.integer(3) != 0});
                      },
                      error);
}

namespace {

// A PostgreSQL array literal of texts: every element quoted, with its
// quotes and backslashes escaped (it goes in as a bound parameter).
std::string pg_text_array(const std::vector<std::string>& items) {
    std::string out = "{";
    for (size_t i = 0; i < items.size(); ++i) {
        out += i == 0 ? "\"" : ",\"";
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

}  // namespace

bool line_store::follow_runs(std::map<std::string, followed_run>* runs, int64_t limit, std::string* error) {
    for (auto& [id, f] : *runs) {
        f.found = false;
        f.lines.clear();
        f.seqs.clear();
    }
    if (runs->empty()) return true;
    if (!db_->is_postgresql()) {
        // One run at a time: the row first (once it says ended, every line
        // of the run is stored), then the lines.
        for (auto& [id, f] : *runs)
            if (!run_row(id, &f.row, &f.found, error) ||
                (f.found && !lines_from(id, f.first_seq, limit, &f.lines, &f.seqs, error)))
                return false;
        return true;
    }
    std::vector<std::string> ids, firsts;
    for (const auto& [id, f] : *runs) {
        ids.push_back(id);
        firsts.push_back(std::to_string(f.first_seq));
    }
    std::string list = "{";
    for (size_t i = 0; i < firsts.size(); ++i) list += (i == 0 ? "" : ",") + firsts[i];
    list += "}";
    const sql_value id_array = sql_value::of(pg_text_array(ids));
    if (!db_->query(store_sql::kRunsByIdPg, {id_array},
                    [&](const sql_row& r) {
                        stored_run row = run_from_row(r);
                        auto it = runs->find(row.run_id);
                        if (it == runs->end()) return;
                        it->second.row = std::move(row);
                        it->second.found = true;
                    },
                    error))
        return false;
    return db_->query(store_sql::kLinesOfRunsPg, {id_array, sql_value::of(list), sql_value::of(limit)},
                      [&](const sql_row& r) {
                          auto it = runs->find(r.text(0));
                          if (it == runs->end() || !it->second.found) return;
                          it->second.seqs.push_back(r.integer(1));
                          it->second.lines.push_back({r.real(2), r.text(3), r.integer(4) != 0});
                      },
                      error);
}

bool line_store::history(const std::string& serial_number, std::vector<stored_run>* runs, std::string* error) {
    runs->clear();
    if (!db_->query(store_sql::kHistoryRuns, {sql_value::of(serial_number)},
                    [&](const sql_row& row) {
                        stored_run r;
                        r.run_id = row.text(0);
                        r.has_serial = true;
                        r.serial_number = serial_number;
                        r.station = row.text(1);
                        r.start_ms = row.integer(2);
                        r.end_ms = row.is_null(3) ? 0 : row.integer(3);
                        r.status = row.text(4);
                        r.ended = row.integer(5) != 0;
                        r.passed = row.integer(6) != 0;
                        r.exit_status = row.is_null(7) ? 0 : static_cast<int>(row.integer(7));
                        runs->push_back(std::move(r));
                    },
                    error))
        return false;
    for (stored_run& r : *runs)
        if (!db_->query(store_sql::kHistorySteps, {sql_value::of(r.run_id)},
                        [&](const sql_row& row) {
                            stored_step s;
                            s.name = row.text(0);
                            s.verdict = row.text(1);
                            s.line = row.text(2);
                            s.duration_s = row.real(3);
                            r.steps.push_back(std::move(s));
                        },
                        error))
            return false;
    return true;
}

bool line_store::yield_runs(int64_t since_ms, int64_t until_ms, const std::optional<std::string>& station,
                            std::vector<run_brief>* runs, std::string* error) {
    runs->clear();
    sql_params p = {sql_value::of(since_ms), sql_value::of(until_ms)};
    int64_t rows = 0;
    if (!db_->query(store_sql::kYieldCount, {p[0], p[1]}, [&](const sql_row& r) { rows = r.integer(0); }, error))
        return false;
    runs->reserve(static_cast<size_t>(rows));
    if (station) p.push_back(sql_value::of(*station));
    return db_->query_many(station ? store_sql::kYieldRunsOfStation : store_sql::kYieldRuns, p,
                      [&](const sql_row& row) {
                          run_brief b;
                          b.has_serial = !row.is_null(0);
                          if (b.has_serial) b.serial_number = row.text(0);
                          b.station = row.text(1);
                          b.start_ms = row.integer(2);
                          b.end_ms = row.integer(3);
                          b.passed = row.integer(4) != 0;
                          if (!b.passed) b.failing_steps = failing_from_json(row.text(5));
                          runs->push_back(std::move(b));
                      },
                      error);
}

bool line_store::abandoned_runs(int64_t since_ms, int64_t until_ms, const std::optional<std::string>& station,
                                int64_t* count, std::string* error) {
    sql_params p = {sql_value::of(since_ms), sql_value::of(until_ms)};
    if (station) p.push_back(sql_value::of(*station));
    *count = 0;
    return db_->query(station ? store_sql::kYieldAbandonedOfStation : store_sql::kYieldAbandoned, p,
                      [&](const sql_row& r) { *count = r.integer(0); }, error);
}

bool line_store::totals(store_totals* t, std::string* error) {
    return db_->query(store_sql::kTotals, {},
                      [&](const sql_row& row) {
                          t->runs = row.integer(0);
                          t->ended_runs = row.integer(1);
                          t->steps = row.integer(2);
                          t->lines = row.integer(3);
                      },
                      error);
}

bool line_store::run_rows(const std::string& run_id, int64_t* runs, int64_t* steps, int64_t* lines,
                          std::string* error) {
    return db_->query(store_sql::kRunRows, {sql_value::of(run_id)},
                      [&](const sql_row& row) {
                          *runs = row.integer(0);
                          *steps = row.integer(1);
                          *lines = row.integer(2);
                      },
                      error);
}

bool line_store::fill_yield_summaries(std::string* error) {
    sql_db& db = *db_;
    const bool pg = db.is_postgresql();
    if (pg && !db.exec(store_sql::kFillTimeLimitPg, {}, error)) return false;
    for (const char* sql : {pg ? store_sql::kFillLineCountsPg : store_sql::kFillLineCountsSqlite,
                            pg ? store_sql::kFillStationCountsPg : store_sql::kFillStationCountsSqlite,
                            pg ? store_sql::kFillStepsPg : store_sql::kFillStepsSqlite, store_sql::kFillDurations,
                            store_sql::kFillSeconds})
        if (!db.exec(sql, {}, error)) return false;
    // Each day's percentiles, of the line and of each station: worked out
    // while the durations are read, written once the read is over (the
    // connection takes no other statement while it streams rows).
    std::map<std::string, std::vector<duration_count>> stations;
    std::vector<day_percentiles> found;
    int64_t day = 0;
    bool any = false;
    auto flush = [&]() {
        if (!any) return;
        std::vector<duration_count> line;
        for (const auto& s : stations) line.insert(line.end(), s.second.begin(), s.second.end());
        std::sort(line.begin(), line.end(), [](const duration_count& a, const duration_count& b) { return a.ms < b.ms; });
        day_percentiles d = percentiles_of(line);
        d.day = day;
        found.push_back(d);
        for (const auto& s : stations) {
            day_percentiles e = percentiles_of(s.second);
            e.scope = kScopeStation;
            e.station = s.first;
            e.day = day;
            found.push_back(e);
        }
        stations.clear();
    };
    if (!db.query_many(store_sql::kEveryDuration, {},
                       [&](const sql_row& r) {
                           const int64_t d = r.integer(0);
                           if (any && d != day) flush();
                           day = d;
                           any = true;
                           stations[r.text(1)].push_back({r.integer(2), r.integer(3), 0});
                       },
                       error))
        return false;
    flush();
    for (const day_percentiles& d : found)
        if (!set_day_percentiles(db, d, error)) return false;
    return !pg || db.exec(store_sql::kAnalyzeSummariesPg, {}, error);
}

bool line_store::rebuild_yield_summaries(std::string* error) {
    sql_db& db = *db_;
    if (!db.begin_durable(error)) return false;
    bool ok = true;
    for (const char* sql : store_sql::kClearYieldSummaries)
        if (!(ok = db.exec(sql, {}, error))) break;
    ok = ok && fill_yield_summaries(error) && db.commit(error);
    if (!ok) db.rollback();
    return ok;
}

bool line_store::add_to_yield_summaries(const stored_run& run, std::string* error) {
    sql_db& db = *db_;
    const bool passed = run_passed(run);
    const int64_t day = day_number(run.start_ms);
    if (db.is_postgresql() && !db.exec(store_sql::kSummaryLockPg, {}, error)) return false;
    std::vector<std::pair<unit_count_key, int64_t>> changes;
    if (run.has_serial) {
        std::vector<unit_run> others;
        if (!db.query(store_sql::kUnitRuns, {sql_value::of(run.serial_number), sql_value::of(run.run_id)},
                      [&](const sql_row& r) {
                          others.push_back({run.serial_number, r.text(0), r.text(1), r.integer(2), r.integer(3) != 0});
                      },
                      error))
            return false;
        changes = unit_count_changes(others, {run.serial_number, run.run_id, run.station, run.start_ms, passed});
    } else {
        for (unit_count_key& k : loose_run_keys(run.station, run.start_ms, passed)) changes.emplace_back(std::move(k), 1);
    }
    for (const auto& c : changes) {
        const unit_count_key& k = c.first;
        if (!db.exec(store_sql::kAddUnitCount,
                     {sql_value::of(k.day), sql_value::of(int64_t{k.scope}), sql_value::of(k.station),
                      sql_value::of(int64_t{k.unit ? 1 : 0}), sql_value::of(k.prev_day), sql_value::of(k.next_day),
                      sql_value::of(int64_t{k.passed ? 1 : 0}), sql_value::of(c.second)},
                     error))
            return false;
    }
    // The names as the run's row keeps them.
    if (!passed)
        for (const std::string& name : failing_from_json(failing_json(run)))
            if (!db.exec(store_sql::kAddStep, {sql_value::of(day), sql_value::of(run.station), sql_value::of(name)},
                         error))
                return false;
    const int64_t ms = run.end_ms - run.start_ms;
    if (!db.exec(store_sql::kAddDuration, {sql_value::of(day), sql_value::of(ms), sql_value::of(run.station)},
                 error) ||
        !db.exec(store_sql::kAddSecond,
                 {sql_value::of(day), sql_value::of(run.station), sql_value::of(duration_second(ms))}, error))
        return false;
    // The day's percentiles again, of the line and of the station.
    for (int scope : {kScopeLine, kScopeStation}) {
        const bool one = scope == kScopeStation;
        std::vector<std::pair<int64_t, int64_t>> seconds;
        sql_params p = {sql_value::of(day)};
        if (one) p.push_back(sql_value::of(run.station));
        if (!db.query(one ? store_sql::kSecondsOfStationDay : store_sql::kSecondsOfDay, p,
                      [&](const sql_row& r) { seconds.emplace_back(r.integer(0), r.integer(1)); }, error))
            return false;
        auto read = [&](int64_t second, std::vector<duration_count>* in_order, std::string* why) {
            sql_params q = {sql_value::of(day), sql_value::of(second * 1000), sql_value::of(second * 1000 + 1000)};
            if (one) q.push_back(sql_value::of(run.station));
            return db.query(one ? store_sql::kDurationsOfStationDaySecond : store_sql::kDurationsOfDaySecond, q,
                            [&](const sql_row& r) { in_order->push_back({r.integer(0), r.integer(1), 0}); }, why);
        };
        day_percentiles d;
        d.scope = scope;
        d.station = one ? run.station : std::string();
        d.day = day;
        if (!percentiles_by_second(seconds, read, &d, error) || !set_day_percentiles(db, d, error)) return false;
    }
    return true;
}

namespace {

std::string json_list(const std::vector<std::string>& items) {
    return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

bool line_store::yield(int64_t since_ms, int64_t until_ms, const std::optional<std::string>& station,
                       yield_report* report, std::string* error) {
    yield_summary_input in;
    if (!whole_days(since_ms, until_ms, &in.first_day, &in.end_day)) {
        // Less than a whole day: from the runs.
        std::vector<run_brief> runs;
        if (!yield_runs(since_ms, until_ms, station, &runs, error)) return false;
        *report = compute_yield(std::move(runs));
        return true;
    }
    in.since_ms = since_ms;
    in.until_ms = until_ms;
    in.station = station;
    sql_db& db = *db_;
    const bool pg = db.is_postgresql();
    // One snapshot for every read.
    if (!db.exec(pg ? store_sql::kReadBeginPg : store_sql::kReadBeginSqlite, {}, error)) return false;
    auto fail = [&]() {
        db.rollback();
        return false;
    };
    sql_params days = {sql_value::of(in.first_day), sql_value::of(in.end_day)};
    if (station) days.push_back(sql_value::of(*station));
    if (!db.query_many(station ? store_sql::kReadUnitCountsOfStation : store_sql::kReadUnitCounts, days,
                  [&](const sql_row& r) {
                      unit_count_row row;
                      row.key.scope = static_cast<int>(r.integer(0));
                      row.key.station = r.text(1);
                      row.key.day = r.integer(2);
                      row.key.unit = r.integer(3) != 0;
                      row.key.prev_day = r.integer(4);
                      row.key.next_day = r.integer(5);
                      row.key.passed = r.integer(6) != 0;
                      row.runs = r.integer(7);
                      in.counts.push_back(std::move(row));
                  },
                  error) ||
        !db.query(station ? store_sql::kReadStepsOfStation : store_sql::kReadSteps, days,
                  [&](const sql_row& r) { in.steps.push_back({r.text(0), r.integer(1), r.text(2), r.integer(3)}); },
                  error) ||
        !db.query_many(station ? store_sql::kReadSecondsOfStation : store_sql::kReadSeconds, days,
                  [&](const sql_row& r) {
                      in.seconds.push_back({r.text(0), r.integer(1), r.integer(2), r.integer(3)});
                  },
                  error) ||
        !db.query(station ? store_sql::kReadDayPercentilesOfStation : store_sql::kReadDayPercentiles, days,
                  [&](const sql_row& r) {
                      day_percentiles d;
                      d.scope = static_cast<int>(r.integer(0));
                      d.station = r.text(1);
                      d.day = r.integer(2);
                      d.runs = r.integer(3);
                      d.median_lo = r.integer(4);
                      d.median_hi = r.integer(5);
                      d.p95_lo = r.integer(6);
                      d.p95_hi = r.integer(7);
                      in.day_durations.push_back(std::move(d));
                  },
                  error))
        return fail();
    // The partial days at either end, and every run in the window of the
    // units they hold.
    std::vector<run_brief> part;
    if (in.first_day != kOpenFirstDay && since_ms < in.first_day * kDayMs) {
        if (!yield_runs(since_ms, in.first_day * kDayMs, station, &part, error)) return fail();
        in.edge_runs = std::move(part);
    }
    if (in.end_day != kOpenEndDay && in.end_day * kDayMs < until_ms) {
        if (!yield_runs(in.end_day * kDayMs, until_ms, station, &part, error)) return fail();
        for (run_brief& r : part) in.edge_runs.push_back(std::move(r));
    }
    std::vector<std::string> serials;
    bool plain_text = true;  // what a JSON list carries as it is
    for (const run_brief& r : in.edge_runs)
        if (r.has_serial) serials.push_back(r.serial_number);
    for (const std::string& t : serials) plain_text = plain_text && first_invalid_utf8(t) == std::string::npos;
    for (const day_second_row& r : in.seconds)
        plain_text = plain_text && first_invalid_utf8(r.station) == std::string::npos;
    if (!plain_text) {
        // Names that are not UTF-8 (an SQLite file can hold them): from the runs.
        db.rollback();
        std::vector<run_brief> runs;
        if (!yield_runs(since_ms, until_ms, station, &runs, error)) return false;
        *report = compute_yield(std::move(runs));
        return true;
    }
    std::sort(serials.begin(), serials.end());
    serials.erase(std::unique(serials.begin(), serials.end()), serials.end());
    if (!serials.empty()) {
        sql_params p = {sql_value::of(since_ms), sql_value::of(until_ms), sql_value::of(json_list(serials))};
        if (station) p.push_back(sql_value::of(*station));
        const char* sql = station ? (pg ? store_sql::kEdgeUnitRunsOfStationPg : store_sql::kEdgeUnitRunsOfStationSqlite)
                                  : (pg ? store_sql::kEdgeUnitRunsPg : store_sql::kEdgeUnitRunsSqlite);
        if (!db.query(sql, p,
                      [&](const sql_row& r) {
                          in.edge_unit_runs.push_back(
                              {r.text(0), r.text(1), r.text(2), r.integer(3), r.integer(4) != 0});
                      },
                      error))
            return fail();
    }
    auto read_durations = [&](const std::vector<duration_request>& requests,
                              std::vector<std::vector<duration_count>>* counts, std::string* why) {
        counts->assign(requests.size(), {});
        if (!pg) {
            for (size_t i = 0; i < requests.size(); ++i) {
                const duration_request& q = requests[i];
                std::vector<duration_count>& c = (*counts)[i];
                if (!db.query(store_sql::kStationDurationsOfSecondSqlite,
                              {sql_value::of(q.second * 1000), sql_value::of(q.second * 1000 + 1000),
                               sql_value::of(in.first_day), sql_value::of(in.end_day), sql_value::of(q.station)},
                              [&](const sql_row& r) { c.push_back({r.integer(0), r.integer(1), 0}); }, why))
                    return false;
            }
            return true;
        }
        nlohmann::json list = nlohmann::json::array();
        for (size_t i = 0; i < requests.size(); ++i)
            list.push_back({static_cast<int64_t>(i), requests[i].second, requests[i].station});
        auto take = [&](const sql_row& r) {
            const int64_t i = r.integer(0);
            if (i >= 0 && static_cast<size_t>(i) < counts->size())
                (*counts)[static_cast<size_t>(i)].push_back({r.integer(1), r.integer(2), 0});
        };
        if (!db.query_many(store_sql::kStationDurationsPg,
                           {sql_value::of(in.first_day), sql_value::of(in.end_day),
                            sql_value::of(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict))},
                           take, why))
            return false;
        return true;
    };
    if (!yield_from_summaries(in, read_durations, report, error)) return fail();
    db.rollback();  // read only: nothing to keep
    return true;
}

bool line_store::stations_today(int64_t now_ms, std::vector<yield_figures>* by_station, std::string* error) {
    yield_report r;
    if (!yield(day_number(now_ms) * kDayMs, INT64_MAX, std::nullopt, &r, error)) return false;
    *by_station = std::move(r.by_station);
    return true;
}
