// Every statement of the line store, for both databases. Parameters are
// "$1", "$2", ... (bound, never pasted in). Where the two databases need
// different text, the pair is kept side by side.
#ifndef HOST_STORE_STORE_SQL_H
#define HOST_STORE_STORE_SQL_H

namespace store_sql {

// The schema this program writes. A database of a newer one is refused.
constexpr int kSchemaVersion = 2;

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
#undef STORE_RUN_COLUMNS

// A writer tells the line's readers (the station view) that a run changed:
// the payload is the run's id.
constexpr const char* kChangeChannel = "bench_check_runs";
constexpr const char* kNotifyPg = "SELECT pg_notify('bench_check_runs', $1)";
constexpr const char* kListenPg = "LISTEN bench_check_runs";
// SQLite: a number that changes whenever another connection commits.
constexpr const char* kDataVersionSqlite = "PRAGMA data_version";

}  // namespace store_sql

#endif
