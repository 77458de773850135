// The commands of the host program that work on the line's database:
// storing runs (as a run goes, and from JSON records), a unit's history,
// a window's yield. They return the program's exit status.
#ifndef HOST_STORE_STORE_COMMANDS_H
#define HOST_STORE_STORE_COMMANDS_H

#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "line_store.h"
#include "run_writer.h"

// The unit is tested but its run is not in the database (yet).
constexpr int kExitNotStored = 3;

// Sets the memory allocator up for the large arrays of a yield.
void prepare_for_large_reads();

// The default database: $BENCH_CHECK_DB, else records/line.db.
std::string default_db_target();
// The default station name: the host name.
std::string default_station();

// How long a run waits at its end for its own storing before it leaves
// it to the spool (after a signal: kStoreEndWaitSignalledMs).
constexpr int kStoreEndWaitMs = 10000;
constexpr int kStoreEndWaitSignalledMs = 500;
// A run waits at most this long for its database's connection before the
// Golden unit is asked to start (the connection is made while the serial
// number is read): lines that come before it is made wait in the queue.
constexpr int kStoreOpenWaitMs = 1000;

// Stores a run in the database as it goes (see run_sink), through a writer
// thread: once the run has started, no call of the sink waits for the
// database. A run not stored whole waits in the spool (RECORD_DIR/spool).
class db_run_sink : public run_sink {
public:
    db_run_sink(std::string target, std::string record_dir);
    ~db_run_sink() override;
    // Opens the database ahead of the run, in the writer's thread.
    void connect();
    void before_start() override;
    void started(const run_record& record) override;
    void line_added(const run_record& record) override;
    void record_written(const run_record& record, const std::string& json, const std::string& record_path) override;
    int finished(const run_record& record, const std::string& json, const std::string& record_path,
                 int status) override;

private:
    std::string target_;
    std::string spool_dir_;
    run_writer writer_;
    int lock_fd_ = -1;  // held while the run goes on (run_owner.h)
    std::string lock_path_;
    bool spooled_ = false;
    size_t lines_sent_ = 0;
};

// The sink for run, or none in a build without the database.
run_sink* database_sink(db_run_sink* sink);

int command_import(const std::string& target, const std::string& station, const std::vector<std::string>& paths);
int command_history(const std::string& target, const std::string& serial_number, bool json);

// Lists the records waiting in the spool of record_dir (and those refused),
// with why; with store, stores them first.
int command_spool(const std::string& target, const std::string& record_dir, bool store);

// What serve does every few seconds for the line: runs whose program is
// gone are closed as abandoned, and the records waiting in record_dir's
// spool are stored. Its own connection, opened again after a failure.
std::function<void()> serve_upkeep(const std::string& target, const std::string& record_dir);

struct yield_options {
    std::string since, until;            // "" for an open edge
    std::optional<std::string> station;  // one station, or all
    bool json = false;
};
int command_yield(const std::string& target, const yield_options& options);

// The output of history and yield (text or JSON, as options say), for the
// commands and for the station view alike. history_output: *runs gets how
// many runs the unit has. yield_output answers kExitOk, kExitUsage (a
// window edge that is not a date; *error says which) or kExitNoAnswer (the
// database failed).
bool history_output(line_store& store, const std::string& serial_number, bool json, std::string* text, size_t* runs,
                    std::string* error);
int yield_output(line_store& store, const yield_options& options, std::string* text, std::string* error);

#endif
