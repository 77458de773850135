// The line's record store: runs kept in a database (an SQLite file on a
// station, or a PostgreSQL server for a whole line) and read back by serial
// number or as a window's yield. One interface for both databases.
#ifndef HOST_STORE_LINE_STORE_H
#define HOST_STORE_LINE_STORE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "line_records.h"
#include "run_owner.h"
#include "yield_summary.h"
#include "sql_db.h"

// How long a writer waits for a lock (or a server) before it gives up.
constexpr int kStoreLockWaitMs = 10000;

enum class open_mode {
    write,      // creates or upgrades the schema
    read_only,  // changes nothing (a missing SQLite file is refused, not made)
};

// What storing a whole run came to. refused: the database will never take
// it as it is (set it aside with the reason); failed: the database did not
// answer or failed (try again later).
enum class put_result { added, already_stored, refused, failed };

struct store_totals {
    int64_t runs = 0;
    int64_t ended_runs = 0;
    int64_t steps = 0;
    int64_t lines = 0;
};

class line_store {
public:
    // Opens the database and creates or upgrades its schema. A schema newer
    // than this program's is refused.
    // check_integrity: an SQLite file is checked first (PRAGMA
    // quick_check); a damaged one is refused, nothing written to it.
    static std::unique_ptr<line_store> open(const std::string& target, std::string* error,
                                            int lock_wait_ms = kStoreLockWaitMs, open_mode mode = open_mode::write,
                                            bool check_integrity = false);

    // Stores a whole run in one transaction; never replaces a run. A run
    // with its id that ended already: already_stored when it holds the
    // same, refused ("a different run with this id is stored") otherwise. A
    // run in progress (or abandoned) under that id is completed when the
    // run is its continuation (the same head, its lines first), and
    // refused otherwise. before_commit, when given, runs inside the
    // transaction just before it commits.
    // own_run: the caller opened the run in progress under this id itself
    // (run's writer), so its stored lines need not be read back.
    put_result put_run(const stored_run& run, std::string* why, const std::function<void()>& before_commit = {},
                       bool own_run = false);

    // Stores a whole run in one transaction. *added is false when a run
    // with its id was stored already (nothing changes then); a run still
    // in progress under that id is completed. before_commit, when given,
    // runs inside the transaction just before it commits.
    // put_run with one more try after a reconnect; false when refused or failed.
    bool store_run(const stored_run& run, bool* added, std::string* error,
                   const std::function<void()>& before_commit = {});

    // A run in progress: its row (no end yet), then its lines as they come.
    // Each call commits, so other readers see them at once, without waiting
    // for the disk: store_run at the run's end stores them again and waits.
    bool open_run(const stored_run& run, std::string* error);
    // The same, with its writer (as set_owner) in the same statement.
    bool open_run(const stored_run& run, const run_owner& owner, int64_t now_ms, std::string* error);
    bool add_lines(const std::string& run_id, size_t first_seq, const std::vector<stored_line>& lines,
                   std::string* error);
    // Who writes the run in progress, and that it still does (now_ms: wall time).
    bool set_owner(const std::string& run_id, const run_owner& owner, int64_t now_ms, std::string* error);
    bool heartbeat(const std::string& run_id, int64_t now_ms, std::string* error);
    // Runs in progress, of one station or all.
    bool runs_in_progress(const std::optional<std::string>& station, std::vector<run_in_progress>* runs,
                          std::string* error);
    // Closes a run in progress as abandoned (its lines kept; its end: its
    // last line's time, else end_ms). False with found false when it is
    // no longer in progress.
    bool abandon_run(const std::string& run_id, int64_t end_ms, bool* closed, std::string* error);

    // Every run of the unit, newest first, with its failed and dead steps.
    bool history(const std::string& serial_number, std::vector<stored_run>* runs, std::string* error);

    // Ended runs that started in [since_ms, until_ms), of one station or all.
    bool yield_runs(int64_t since_ms, int64_t until_ms, const std::optional<std::string>& station,
                    std::vector<run_brief>* runs, std::string* error);
    // Abandoned runs that started in the window (yield leaves them out).
    bool abandoned_runs(int64_t since_ms, int64_t until_ms, const std::optional<std::string>& station,
                        int64_t* count, std::string* error);

    // Yield figures of the ended runs that started in [since_ms, until_ms),
    // of one station or all: what compute_yield gives over yield_runs, read
    // from the per-day summaries (see yield_summary.h), with the partial
    // days at either end of the window read from the runs.
    bool yield(int64_t since_ms, int64_t until_ms, const std::optional<std::string>& station, yield_report* report,
               std::string* error);
    // Makes the yield summaries again from the runs (after runs were written
    // around store_run, or to repair them).
    bool rebuild_yield_summaries(std::string* error);

    // What the station view reads.
    // Today's figures (the UTC day of now_ms) of every station with runs
    // today, by name; the 14-day charts are yield over whole days.
    bool stations_today(int64_t now_ms, std::vector<yield_figures>* by_station, std::string* error);
    // Station names that have runs, in order.
    bool stations(std::vector<std::string>* names, std::string* error);
    // Runs (rows only: no steps, no lines) started at since_ms or later, of
    // one station or all, newest first, at most limit of them.
    bool runs_since(int64_t since_ms, const std::optional<std::string>& station, int64_t limit,
                    std::vector<stored_run>* runs, std::string* error);
    // One run with its steps and lines; *found false when there is none.
    bool run_with_rows(const std::string& run_id, stored_run* run, bool* found, std::string* error) {
        return read_run(run_id, run, found, error, true);
    }
    // One run's row alone (no steps, no lines); *found false when there is none.
    bool run_row(const std::string& run_id, stored_run* run, bool* found, std::string* error) {
        return read_run(run_id, run, found, error, false);
    }
    // A run's last line (*found false when it has none).
    bool last_line(const std::string& run_id, stored_line* line, bool* found, std::string* error);
    // A run's lines from seq first_seq on, at most limit; (*seqs)[i] is the
    // seq of (*lines)[i].
    bool lines_from(const std::string& run_id, int64_t first_seq, int64_t limit, std::vector<stored_line>* lines,
                    std::vector<int64_t>* seqs, std::string* error);
    // The same for several runs: each one's row (found false when there is
    // none), then its lines from its first_seq on, at most limit of each.
    // PostgreSQL reads them in two statements, whatever their number.
    struct followed_run {
        int64_t first_seq = 0;
        bool found = false;
        stored_run row;  // without steps and lines
        std::vector<stored_line> lines;
        std::vector<int64_t> seqs;
    };
    bool follow_runs(std::map<std::string, followed_run>* runs, int64_t limit, std::string* error);

    bool totals(store_totals* t, std::string* error);
    // Rows held for one run id: runs, steps, lines.
    bool run_rows(const std::string& run_id, int64_t* runs, int64_t* steps, int64_t* lines, std::string* error);

    sql_db& db() { return *db_; }

private:
    explicit line_store(std::unique_ptr<sql_db> db) : db_(std::move(db)) {}
    bool set_up_schema(std::string* error);
    bool check_schema(std::string* error);
    bool read_run(const std::string& run_id, stored_run* run, bool* found, std::string* error, bool with_rows);
    // The stored run under run_id, read inside the open transaction.
    bool read_stored(const std::string& run_id, stored_run* run, std::string* error);
    bool insert_rows(const stored_run& run, std::string* error);
    // Adds an ended run to the yield summaries (inside its transaction).
    bool add_to_yield_summaries(const stored_run& run, std::string* error);
    bool fill_yield_summaries(std::string* error);
    // Tells the line's readers (PostgreSQL) that the run changed.
    bool notify(const std::string& run_id, std::string* error);

    std::unique_ptr<sql_db> db_;
};

// Closes the runs in progress (of one station, or all) whose program is
// gone (run_owner_gone), as abandoned. *closed gets how many; false when
// the database failed.
bool close_orphaned_runs(line_store& store, const std::optional<std::string>& station, int64_t* closed,
                         std::string* error);

#endif
