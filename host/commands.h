// The commands of the host program, each over an opened session. They
// return the program's exit status.
#ifndef HOST_COMMANDS_H
#define HOST_COMMANDS_H

#include <string>

#include "records.h"
#include "session.h"

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNoAnswer = 2;
constexpr int kExitUsage = 64;

// Where a run goes besides its JSON record (the line's database): told when
// the run starts, after each line it adds, and at its end with the record
// written; finished returns the run's exit status, changed when the run
// could not be kept there.
class run_sink {
public:
    virtual ~run_sink() = default;
    // Before the Golden unit is asked to start: may wait a bounded time
    // for what stores the run, so that its first lines are not held up.
    virtual void before_start() {}
    virtual void started(const run_record& record) = 0;
    virtual void line_added(const run_record& record) = 0;
    // The record (and report) are written (record_path "" when the record
    // could not be): called before finished, with a second signal held.
    virtual void record_written(const run_record& record, const std::string& json, const std::string& record_path) {
        (void)record;
        (void)json;
        (void)record_path;
    }
    virtual int finished(const run_record& record, const std::string& json, const std::string& record_path,
                         int status) = 0;
};

struct run_options {
    std::string station;
    run_sink* sink = nullptr;  // none: the JSON record alone
    std::string record_dir = "records";
    std::string junit_path;  // "" for none
    std::string tool_version;
};

int command_run(host_session& s, const run_options& options);
int command_serial_read(host_session& s);
int command_serial_set(host_session& s, const std::string& text);
int command_mac(host_session& s);
int command_versions(host_session& s);
int command_hbm_start(host_session& s, const std::string& args);
int command_hbm_stop(host_session& s);
int command_gpo(host_session& s);
int command_link_mark(host_session& s);
int command_power_off(host_session& s);

// Exit status for an outcome that is not ok, after telling why.
int report_outcome(const host_session& s, outcome o);

// Writes content to dir/name through a temporary file and a rename, so a
// reader never sees half of it (dir is created when missing). With
// keep_existing, an existing file is not replaced: the name gets "-2",
// "-3", ... before its extension; without it, an existing name that is not
// a regular file is refused. The path written, or "" with a reason.
std::string write_file_atomic(const std::string& dir, const std::string& name, const std::string& content,
                              bool keep_existing, std::string* error);

#endif
