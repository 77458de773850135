// Every statement of the line store, for both databases. Parameters are
// "$1", "$2", ... (bound, never pasted in). Where the two databases need
// different text, the pair is kept side by side.
#ifndef HOST_STORE_STORE_SQL_H
#define HOST_STORE_STORE_SQL_H

#include <string>

namespace store_sql {

// The schema this program writes. A database of a newer one is refused.
constexpr int kSchemaVersion = 3;

constexpr const char* kHasVersionTableSqlite =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'";
constexpr const char* kHasVersionTablePg =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() "
    "AND table_name = 'schema_version'";
constexpr const char* kVersion = "SELECT max(version) FROM schema_version";
// Only one process sets up or upgrades a schema at a time (SQLite: the
// write lock of BEGIN IMMEDIATE does it).
constexpr const char* kSchemaLockPg = "SELECT pg_advisory_xact_lock(2512025)";
constexpr const char* kSetVersion = "UPDATE schema_version SET version = $1";

// Version 1.
constexpr const char* kCreateV1[] = {
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
    "INSERT INTO schema_version (version) VALUES (0)",
    // One row per run; ended = 0 while the run is in progress (its lines
    // arrive), passed and failing_steps (a JSON array of names) say what
    // the run's steps gave.
    "CREATE TABLE runs ("
    " run_id TEXT PRIMARY KEY,"
    " serial_number TEXT,"
    " station TEXT NOT NULL,"
    " port TEXT NOT NULL,"
    " start_ms BIGINT NOT NULL,"
    " end_ms BIGINT,"
    " status TEXT NOT NULL,"
    " ended INTEGER NOT NULL,"
    " passed INTEGER NOT NULL,"
    " exit_status INTEGER,"
    " failing_steps TEXT NOT NULL)",
    "CREATE TABLE steps ("
    " run_id TEXT NOT NULL REFERENCES runs (run_id) ON DELETE CASCADE,"
    " seq INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " verdict TEXT NOT NULL,"
    " line TEXT NOT NULL,"
    " at_s DOUBLE PRECISION NOT NULL,"
    " duration_s DOUBLE PRECISION NOT NULL,"
    " truncated INTEGER NOT NULL,"
    " PRIMARY KEY (run_id, seq))",
    "CREATE TABLE lines ("
    " run_id TEXT NOT NULL REFERENCES runs (run_id) ON DELETE CASCADE,"
    " seq INTEGER NOT NULL,"
    " at_s DOUBLE PRECISION NOT NULL,"
    " raw TEXT NOT NULL,"
    " truncated INTEGER NOT NULL,"
    " PRIMARY KEY (run_id, seq))",
    // A unit's history; a window's yield (of all stations, of one).
    "CREATE INDEX runs_by_serial ON runs (serial_number, start_ms)",
    "CREATE INDEX runs_by_start ON runs (start_ms)",
    "CREATE INDEX runs_by_station ON runs (station, start_ms)",
};

// Version 2: who writes a run in progress (so that a run whose program is
// gone can be closed as abandoned): the host, the lock file its program
// holds, and when it last wrote.
constexpr const char* kUpgradeV2[] = {
    "ALTER TABLE runs ADD COLUMN host_id TEXT",
    "ALTER TABLE runs ADD COLUMN owner_lock TEXT",
    "ALTER TABLE runs ADD COLUMN heartbeat_ms BIGINT",
    "CREATE INDEX runs_in_progress ON runs (station) WHERE ended = 0",
};

constexpr const char* kInsertRun =
    "INSERT INTO runs (run_id, serial_number, station, port, start_ms, end_ms, status, ended, passed, exit_status,"
    " failing_steps) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT (run_id) DO NOTHING";
constexpr const char* kRunEndedSqlite = "SELECT ended, status FROM runs WHERE run_id = $1";
constexpr const char* kRunEndedPg = "SELECT ended, status FROM runs WHERE run_id = $1 FOR UPDATE";
// A run's head stored with its writer: a run in progress of this id gets
// the new writer; an ended one stays as it is.
constexpr const char* kOpenOwnedRun =
    "INSERT INTO runs (run_id, serial_number, station, port, start_ms, end_ms, status, ended, passed, exit_status,"
    " failing_steps, host_id, owner_lock, heartbeat_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12,"
    " $13, $14) ON CONFLICT (run_id) DO UPDATE SET host_id = excluded.host_id, owner_lock = excluded.owner_lock,"
    " heartbeat_ms = excluded.heartbeat_ms WHERE runs.ended = 0";
// The writer of a run in progress, and its heartbeat.
constexpr const char* kSetOwner =
    "UPDATE runs SET host_id = $2, owner_lock = $3, heartbeat_ms = $4 WHERE run_id = $1 AND ended = 0";
constexpr const char* kHeartbeat = "UPDATE runs SET heartbeat_ms = $2 WHERE run_id = $1 AND ended = 0";
// Runs in progress (of one station, or all) and what tells whether their
// writer is still there.
constexpr const char* kRunsInProgress =
    "SELECT run_id, host_id, owner_lock, heartbeat_ms, start_ms FROM runs WHERE ended = 0";
constexpr const char* kRunsInProgressOfStation =
    "SELECT run_id, host_id, owner_lock, heartbeat_ms, start_ms FROM runs WHERE ended = 0 AND station = $1";
constexpr const char* kLastLineAt = "SELECT max(at_s) FROM lines WHERE run_id = $1";
constexpr const char* kAbandonRun =
    "UPDATE runs SET ended = 1, status = 'abandoned', passed = 0, end_ms = $2, exit_status = NULL,"
    " failing_steps = '[]' WHERE run_id = $1 AND ended = 0";
constexpr const char* kUpdateRun =
    "UPDATE runs SET serial_number = $2, station = $3, port = $4, start_ms = $5, end_ms = $6, status = $7,"
    " ended = $8, passed = $9, exit_status = $10, failing_steps = $11 WHERE run_id = $1";
// The writer's own run in progress, ended (its lines are there already).
constexpr const char* kEndOwnRun =
    "UPDATE runs SET serial_number = $2, station = $3, port = $4, start_ms = $5, end_ms = $6, status = $7,"
    " ended = $8, passed = $9, exit_status = $10, failing_steps = $11 WHERE run_id = $1 AND ended = 0";
constexpr const char* kDeleteSteps = "DELETE FROM steps WHERE run_id = $1";
constexpr const char* kDeleteLines = "DELETE FROM lines WHERE run_id = $1";
// Rows are added several to a statement: the head, then one group of
// parameters per row.
constexpr const char* kInsertStepsHead =
    "INSERT INTO steps (run_id, seq, name, verdict, line, at_s, duration_s, truncated) VALUES ";
constexpr int kStepColumns = 8;
constexpr const char* kInsertLinesHead = "INSERT INTO lines (run_id, seq, at_s, raw, truncated) VALUES ";
constexpr int kLineColumns = 5;
constexpr const char* kInsertLinesTail = " ON CONFLICT (run_id, seq) DO NOTHING";

constexpr const char* kHistoryRuns =
    "SELECT run_id, station, start_ms, end_ms, status, ended, passed, exit_status FROM runs"
    " WHERE serial_number = $1 ORDER BY start_ms DESC, run_id DESC";
constexpr const char* kHistorySteps =
    "SELECT name, verdict, line, duration_s FROM steps WHERE run_id = $1 AND verdict <> 'pass' ORDER BY seq";

// Abandoned runs (their program went away before their end) say nothing
// of the unit: yield leaves them out and counts them.
constexpr const char* kYieldRuns =
    "SELECT serial_number, station, start_ms, end_ms, passed, failing_steps FROM runs"
    " WHERE start_ms >= $1 AND start_ms < $2 AND ended = 1 AND status <> 'abandoned'";
constexpr const char* kYieldRunsOfStation =
    "SELECT serial_number, station, start_ms, end_ms, passed, failing_steps FROM runs"
    " WHERE station = $3 AND start_ms >= $1 AND start_ms < $2 AND ended = 1 AND status <> 'abandoned'";
constexpr const char* kYieldAbandoned =
    "SELECT count(*) FROM runs WHERE start_ms >= $1 AND start_ms < $2 AND status = 'abandoned'";
constexpr const char* kYieldAbandonedOfStation =
    "SELECT count(*) FROM runs WHERE station = $3 AND start_ms >= $1 AND start_ms < $2 AND status = 'abandoned'";

// How many rows the window holds (to make room for them at once).
constexpr const char* kYieldCount = "SELECT count(*) FROM runs WHERE start_ms >= $1 AND start_ms < $2";

constexpr const char* kTotals =
    "SELECT (SELECT count(*) FROM runs), (SELECT count(*) FROM runs WHERE ended = 1),"
    " (SELECT count(*) FROM steps), (SELECT count(*) FROM lines)";
constexpr const char* kRunRows =
    "SELECT (SELECT count(*) FROM runs WHERE run_id = $1), (SELECT count(*) FROM steps WHERE run_id = $1),"
    " (SELECT count(*) FROM lines WHERE run_id = $1)";

// What the station view reads. A run's columns, in this order, for
// run_from_row.
#define STORE_RUN_COLUMNS \
    "run_id, serial_number, station, port, start_ms, end_ms, status, ended, passed, exit_status"
// Distinct station names, one index step each (not a scan of every run).
constexpr const char* kStations =
    "WITH RECURSIVE s (name) AS (SELECT min(station) FROM runs"
    " UNION ALL SELECT (SELECT min(station) FROM runs WHERE station > s.name) FROM s WHERE s.name IS NOT NULL)"
    " SELECT name FROM s WHERE name IS NOT NULL";
constexpr const char* kRunsSince = "SELECT " STORE_RUN_COLUMNS
    " FROM runs WHERE start_ms >= $1 ORDER BY start_ms DESC, run_id DESC LIMIT $2";
constexpr const char* kRunsOfStationSince = "SELECT " STORE_RUN_COLUMNS
    " FROM runs WHERE station = $3 AND start_ms >= $1 ORDER BY start_ms DESC, run_id DESC LIMIT $2";
constexpr const char* kOneRun = "SELECT " STORE_RUN_COLUMNS " FROM runs WHERE run_id = $1";
constexpr const char* kRunSteps =
    "SELECT name, verdict, line, at_s, duration_s, truncated FROM steps WHERE run_id = $1 ORDER BY seq";
constexpr const char* kRunLinesAfter =
    "SELECT seq, at_s, raw, truncated FROM lines WHERE run_id = $1 AND seq >= $2 ORDER BY seq LIMIT $3";
constexpr const char* kRunLastLine =
    "SELECT at_s, raw, truncated FROM lines WHERE run_id = $1 ORDER BY seq DESC LIMIT 1";
// PostgreSQL: several runs' rows, and each one's lines from a seq on, in
// one statement each, whatever the number of runs ($1: the runs' ids, $2:
// each one's first seq, as arrays; at most $3 lines of each).
constexpr const char* kRunsByIdPg = "SELECT " STORE_RUN_COLUMNS " FROM runs WHERE run_id = ANY($1::text[])";
constexpr const char* kLinesOfRunsPg =
    "SELECT w.run_id, l.seq, l.at_s, l.raw, l.truncated FROM unnest($1::text[], $2::bigint[]) AS w (run_id, first_seq)"
    " CROSS JOIN LATERAL (SELECT seq, at_s, raw, truncated FROM lines WHERE lines.run_id = w.run_id"
    " AND lines.seq >= w.first_seq ORDER BY seq LIMIT $3) AS l ORDER BY w.run_id, l.seq";
#undef STORE_RUN_COLUMNS

// Version 3: yield summaries per station and day, kept by the transaction
// that stores a run (see yield_summary.h for what they hold). SQLite makes
// them WITHOUT ROWID tables (the key is the row).
// A run that yield counts (as kYieldRuns reads them): this text and
// line_store's counts_for_yield go together.
#define STORE_YIELD_RUN(r) r "ended = 1 AND " r "status <> 'abandoned'"
#define STORE_DAY(x) "(((" x ") - (((" x ") % 86400000) + 86400000) % 86400000) / 86400000)"
#define STORE_SECOND(x) "(((" x ") - (((" x ") % 1000) + 1000) % 1000) / 1000)"
constexpr const char* kCreateYieldSummaries[] = {
    "CREATE TABLE yield_counts ("
    " day BIGINT NOT NULL,"
    " scope INTEGER NOT NULL,"
    " station TEXT NOT NULL,"
    " unit INTEGER NOT NULL,"
    " prev_day BIGINT NOT NULL,"
    " next_day BIGINT NOT NULL,"
    " passed INTEGER NOT NULL,"
    " runs BIGINT NOT NULL,"
    " PRIMARY KEY (day, scope, station, unit, prev_day, next_day, passed))",
    "CREATE TABLE yield_steps ("
    " day BIGINT NOT NULL,"
    " station TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " runs BIGINT NOT NULL,"
    " PRIMARY KEY (day, station, name))",
    "CREATE TABLE yield_seconds ("
    " day BIGINT NOT NULL,"
    " station TEXT NOT NULL,"
    " second BIGINT NOT NULL,"
    " runs BIGINT NOT NULL,"
    " PRIMARY KEY (day, station, second))",
    "CREATE TABLE yield_durations ("
    " day BIGINT NOT NULL,"
    " duration_ms BIGINT NOT NULL,"
    " station TEXT NOT NULL,"
    " runs BIGINT NOT NULL,"
    " PRIMARY KEY (day, duration_ms, station))",
    // A day's median and 95th percentile (scope 0: the line, station "").
    "CREATE TABLE yield_day_durations ("
    " day BIGINT NOT NULL,"
    " scope INTEGER NOT NULL,"
    " station TEXT NOT NULL,"
    " runs BIGINT NOT NULL,"
    " median_lo BIGINT NOT NULL,"
    " median_hi BIGINT NOT NULL,"
    " p95_lo BIGINT NOT NULL,"
    " p95_hi BIGINT NOT NULL,"
    " PRIMARY KEY (day, scope, station))",
    // One second of durations of one station (with the count, so that the
    // rows themselves are not read).
    "CREATE INDEX yield_durations_by_station ON yield_durations (station, duration_ms, day, runs)",
};
constexpr const char* kClearYieldSummaries[] = {
    "DELETE FROM yield_counts", "DELETE FROM yield_steps", "DELETE FROM yield_seconds",
    "DELETE FROM yield_durations", "DELETE FROM yield_day_durations"};

// Filling them from the runs (an upgraded database, or a repair). The unit
// counts' order among runs of one start time is by run id, byte by byte.
#define STORE_FILL_COUNTS(partition, id_order)                                                                       \
    "INSERT INTO yield_counts (day, scope, station, unit, prev_day, next_day, passed, runs)"                         \
    " SELECT day, scope, station, unit, prev_day, next_day, passed, count(*) FROM ("                                  \
    " SELECT " STORE_DAY("start_ms") " AS day, scope, station,"                                                      \
    " CASE WHEN serial_number IS NULL THEN 0 ELSE 1 END AS unit,"                                                     \
    " CASE WHEN serial_number IS NULL THEN 0 WHEN prev_ms IS NULL THEN -70368744177664"                               \
    " ELSE " STORE_DAY("prev_ms") " END AS prev_day,"                                                                \
    " CASE WHEN serial_number IS NULL THEN 0 WHEN next_ms IS NULL THEN 70368744177664"                                \
    " ELSE " STORE_DAY("next_ms") " END AS next_day,"                                                                \
    " passed FROM (SELECT " partition " AS scope, station, serial_number, start_ms, passed,"                         \
    " lag(start_ms) OVER w AS prev_ms, lead(start_ms) OVER w AS next_ms FROM runs WHERE " STORE_YIELD_RUN("") \
    " WINDOW w AS (PARTITION BY serial_number" id_order ")) AS r) AS k"                                              \
    " GROUP BY day, scope, station, unit, prev_day, next_day, passed"
constexpr const char* kFillLineCountsSqlite = STORE_FILL_COUNTS("0", " ORDER BY start_ms, run_id");
constexpr const char* kFillStationCountsSqlite = STORE_FILL_COUNTS("1", ", station ORDER BY start_ms, run_id");
constexpr const char* kFillLineCountsPg = STORE_FILL_COUNTS("0", " ORDER BY start_ms, run_id COLLATE \"C\"");
constexpr const char* kFillStationCountsPg =
    STORE_FILL_COUNTS("1", ", station ORDER BY start_ms, run_id COLLATE \"C\"");
#undef STORE_FILL_COUNTS
constexpr const char* kFillStepsSqlite =
    "INSERT INTO yield_steps (day, station, name, runs)"
    " SELECT " STORE_DAY("r.start_ms") ", r.station, j.value, count(*) FROM runs AS r,"
    " json_each(CASE WHEN json_valid(r.failing_steps) THEN r.failing_steps ELSE '[]' END) AS j"
    " WHERE " STORE_YIELD_RUN("r.") " AND r.passed = 0 AND j.type = 'text' GROUP BY 1, 2, 3";
constexpr const char* kFillStepsPg =
    "INSERT INTO yield_steps (day, station, name, runs)"
    " SELECT " STORE_DAY("r.start_ms") ", r.station, e.v #>> '{}', count(*) FROM runs AS r"
    " CROSS JOIN LATERAL json_array_elements(CASE WHEN json_typeof(r.failing_steps::json) = 'array'"
    " THEN r.failing_steps::json ELSE '[]'::json END) AS e(v)"
    " WHERE " STORE_YIELD_RUN("r.") " AND r.passed = 0 AND json_typeof(e.v) = 'string' GROUP BY 1, 2, 3";
// Filling a large store takes longer than one statement may otherwise.
constexpr const char* kFillTimeLimitPg = "SET LOCAL statement_timeout = '1800s'";
// The planner's figures of the filled tables.
constexpr const char* kAnalyzeSummariesPg =
    "ANALYZE yield_counts, yield_steps, yield_seconds, yield_durations, yield_day_durations";
constexpr const char* kFillDurations =
    "INSERT INTO yield_durations (day, duration_ms, station, runs)"
    " SELECT " STORE_DAY("start_ms") ", coalesce(end_ms, 0) - start_ms, station, count(*) FROM runs"
    " WHERE " STORE_YIELD_RUN("") " GROUP BY 1, 2, 3";
constexpr const char* kFillSeconds =
    "INSERT INTO yield_seconds (day, station, second, runs)"
    " SELECT day, station, " STORE_SECOND("duration_ms") ", sum(runs) FROM yield_durations GROUP BY 1, 2, 3";

// Kept up by the transaction that stores a run: counts added to a key.
// Its reads (a unit's runs, a day's durations) and writes are one writer's
// at a time (SQLite: the write lock does it).
constexpr const char* kSummaryLockPg = "SELECT pg_advisory_xact_lock(2512030)";
constexpr const char* kAddUnitCount =
    "INSERT INTO yield_counts (day, scope, station, unit, prev_day, next_day, passed, runs)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (day, scope, station, unit, prev_day, next_day, passed)"
    " DO UPDATE SET runs = yield_counts.runs + excluded.runs";
constexpr const char* kAddStep =
    "INSERT INTO yield_steps (day, station, name, runs) VALUES ($1, $2, $3, 1)"
    " ON CONFLICT (day, station, name) DO UPDATE SET runs = yield_steps.runs + 1";
constexpr const char* kAddSecond =
    "INSERT INTO yield_seconds (day, station, second, runs) VALUES ($1, $2, $3, 1)"
    " ON CONFLICT (day, station, second) DO UPDATE SET runs = yield_seconds.runs + 1";
constexpr const char* kAddDuration =
    "INSERT INTO yield_durations (day, duration_ms, station, runs) VALUES ($1, $2, $3, 1)"
    " ON CONFLICT (day, duration_ms, station) DO UPDATE SET runs = yield_durations.runs + 1";
// A day's runs by second, and one second's by ms in order, of the line
// or of one station ($4).
constexpr const char* kSecondsOfDay =
    "SELECT second, sum(runs) FROM yield_seconds WHERE day = $1 GROUP BY second ORDER BY second";
constexpr const char* kSecondsOfStationDay =
    "SELECT second, runs FROM yield_seconds WHERE day = $1 AND station = $2 ORDER BY second";
constexpr const char* kDurationsOfDaySecond =
    "SELECT duration_ms, runs FROM yield_durations WHERE day = $1 AND duration_ms >= $2 AND duration_ms < $3"
    " ORDER BY duration_ms";
constexpr const char* kDurationsOfStationDaySecond =
    "SELECT duration_ms, runs FROM yield_durations WHERE day = $1 AND duration_ms >= $2 AND duration_ms < $3"
    " AND station = $4 ORDER BY duration_ms";
constexpr const char* kEveryDuration =
    "SELECT day, station, duration_ms, runs FROM yield_durations ORDER BY day, duration_ms";
constexpr const char* kSetDayPercentiles =
    "INSERT INTO yield_day_durations (day, scope, station, runs, median_lo, median_hi, p95_lo, p95_hi)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (day, scope, station) DO UPDATE SET runs = excluded.runs,"
    " median_lo = excluded.median_lo, median_hi = excluded.median_hi, p95_lo = excluded.p95_lo,"
    " p95_hi = excluded.p95_hi";
// The unit's other ended runs.
constexpr const char* kUnitRuns =
    "SELECT run_id, station, start_ms, passed FROM runs WHERE serial_number = $1 AND " STORE_YIELD_RUN("")
    " AND run_id <> $2";

// Reading them over whole days [$1, $2).
constexpr const char* kReadBeginSqlite = "BEGIN";
constexpr const char* kReadBeginPg = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
constexpr const char* kReadUnitCounts =
    "SELECT scope, station, day, unit, prev_day, next_day, passed, runs FROM yield_counts"
    " WHERE day >= $1 AND day < $2 AND runs <> 0";
constexpr const char* kReadUnitCountsOfStation =
    "SELECT scope, station, day, unit, prev_day, next_day, passed, runs FROM yield_counts"
    " WHERE day >= $1 AND day < $2 AND runs <> 0 AND scope = 1 AND station = $3";
constexpr const char* kReadSteps = "SELECT station, day, name, runs FROM yield_steps WHERE day >= $1 AND day < $2";
constexpr const char* kReadStepsOfStation =
    "SELECT station, day, name, runs FROM yield_steps WHERE day >= $1 AND day < $2 AND station = $3";
constexpr const char* kReadSeconds =
    "SELECT station, day, second, runs FROM yield_seconds WHERE day >= $1 AND day < $2";
constexpr const char* kReadSecondsOfStation =
    "SELECT station, day, second, runs FROM yield_seconds WHERE day >= $1 AND day < $2 AND station = $3";
constexpr const char* kReadDayPercentiles =
    "SELECT scope, station, day, runs, median_lo, median_hi, p95_lo, p95_hi FROM yield_day_durations"
    " WHERE day >= $1 AND day < $2 AND scope = 0";
constexpr const char* kReadDayPercentilesOfStation =
    "SELECT scope, station, day, runs, median_lo, median_hi, p95_lo, p95_hi FROM yield_day_durations"
    " WHERE day >= $1 AND day < $2 AND scope = 1 AND station = $3";
// Runs in [$1, $2) of the units in $3 (a JSON array of serial numbers), of
// station $4 when given.
#define STORE_EDGE_UNIT_RUNS(list)                                                                        \
    "SELECT serial_number, run_id, station, start_ms, passed FROM runs WHERE serial_number IN (" list ")" \
    " AND start_ms >= $1 AND start_ms < $2 AND " STORE_YIELD_RUN("")
constexpr const char* kEdgeUnitRunsSqlite = STORE_EDGE_UNIT_RUNS("SELECT value FROM json_each($3)");
constexpr const char* kEdgeUnitRunsOfStationSqlite =
    STORE_EDGE_UNIT_RUNS("SELECT value FROM json_each($3)") " AND station = $4";
constexpr const char* kEdgeUnitRunsPg = STORE_EDGE_UNIT_RUNS("SELECT json_array_elements_text($3::json)");
constexpr const char* kEdgeUnitRunsOfStationPg =
    STORE_EDGE_UNIT_RUNS("SELECT json_array_elements_text($3::json)") " AND station = $4";
#undef STORE_EDGE_UNIT_RUNS
// Durations by millisecond of one second ([$1, $2) ms) of one station ($5)
// over days [$3, $4) (SQLite: one statement per second asked for; a
// statement on them all would be planned as a scan).
constexpr const char* kStationDurationsOfSecondSqlite =
    "SELECT duration_ms, sum(runs) FROM yield_durations INDEXED BY yield_durations_by_station"
    " WHERE station = $5 AND duration_ms >= $1 AND duration_ms < $2 AND day >= $3 AND day < $4 GROUP BY duration_ms"
    " ORDER BY duration_ms";
// PostgreSQL, every second asked for in one statement: a JSON array of
// [request, second, station]; each answer row is (request,
// duration_ms, runs); $3 is the array, days [$1, $2) ("day + 0": the
// planner would take the days' range of the key).
#define STORE_PG_ITEM(n) "(j.v->>" #n ")::bigint"
constexpr const char* kStationDurationsPg =
    "SELECT " STORE_PG_ITEM(0) ", d.duration_ms, d.runs FROM json_array_elements($3::json) AS j(v)"
    " CROSS JOIN LATERAL (SELECT duration_ms, sum(runs) AS runs FROM yield_durations"
    " WHERE station = (j.v->>2) AND duration_ms >= " STORE_PG_ITEM(1) " * 1000"
    " AND duration_ms < " STORE_PG_ITEM(1) " * 1000 + 1000 AND day + 0 >= $1 AND day + 0 < $2"
    " GROUP BY duration_ms) AS d ORDER BY 1, 2";
#undef STORE_PG_ITEM
#undef STORE_DAY
#undef STORE_YIELD_RUN
#undef STORE_SECOND

// A writer tells the line's readers (the station view) that a run changed:
// the payload is the run's id.
constexpr const char* kChangeChannel = "bench_check_runs";
constexpr const char* kNotifyPg = "SELECT pg_notify('bench_check_runs', $1)";
// A write whose first parameter is the run's id, and the watchers told of
// it, in one statement (PostgreSQL runs a write in WITH whether or not the
// query reads it).
inline std::string notifying_pg(const std::string& write) {
    return "WITH written AS (" + write + ") SELECT pg_notify('bench_check_runs', $1)";
}
constexpr const char* kListenPg = "LISTEN bench_check_runs";
// SQLite: a number that changes whenever another connection commits.
constexpr const char* kDataVersionSqlite = "PRAGMA data_version";

}  // namespace store_sql

#endif
