/*
 * Carries out the database commands (import, history, yield, spool) and feeds a running test into
 * the database. The commands open a line_store, do their work and turn the outcome into an exit
 * status, with messages kept apart from the output that programs read. For a run, db_run_sink
 * passes the start, new lines and end to its run_writer; record_written puts the JSON record in
 * the spool first, and finished takes it out once the database confirms the run. What stays there
 * is stored later by the spool command or by the function serve_upkeep returns.
 */
#include "store_commands.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "line_records.h"
#include "records.h"
#include "run_log.h"
#include "spool.h"
#include "sql_db.h"
#include "util.h"

namespace {

const std::string kProgram = "bench_check_host";

// The database as messages name it: a password hidden.
std::string db_name(const std::string& target) { return display_text(shown_target(target)); }

// Null means the reason was told already, so callers just return their status. The commands that
// only read pass open_mode::read_only.
std::unique_ptr<line_store> open_or_tell(const std::string& target, open_mode mode = open_mode::write,
                                         bool check_integrity = false) {
    std::string error;
    std::unique_ptr<line_store> store = line_store::open(target, &error, kStoreLockWaitMs, mode, check_integrity);
    if (!store) err_line(kProgram + ": cannot use the database " + db_name(target) + ": " + error);
    return store;
}

// Machine-read output goes straight to standard output, whole.
bool print_text(const std::string& text) {
    // write() below goes past the console functions, so what they may still hold is sent first to
    // keep the order.
    flush_output(5000);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write may take part of the text: with 4096 of 10000 bytes taken, the next one starts
        // at 4096. A result of 0 counts as a failure, or the loop could spin for ever.
        if (n <= 0) {
            err_line(kProgram + ": standard output: " + strerror(errno));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A word as a POSIX shell takes it: as it is when that is safe, else quoted.
std::string shell_word(const std::string& word) {
    // An empty word is not plain: it must become '' or the shell would drop the argument.
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789_@%+=:,./-") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped one and
    // opens them again: it's becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A relative path made absolute against the working folder.
std::string absolute_path(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    std::string rest = path;
    while (rest.rfind("./", 0) == 0) rest.erase(0, 2);
    // With the working folder /data, "./records/line.db" gives "/data/records/line.db"; in "/" no
    // second slash is added. Parts such as ".." stay as they are. When the working folder cannot
    // be read, the path comes back unchanged.
    return std::string(cwd) + (std::string(cwd) == "/" ? "" : "/") + rest;
}

bool ends_with_json(const std::string& name) {
    // The size test keeps the subtraction from wrapping round on short names and leaves out a file
    // named just ".json".
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

}  // namespace

void prepare_for_large_reads() {
    // A window of a million runs takes a few large arrays: freed ones are
    // reused rather than mapped (and faulted in) afresh.
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    // Free memory at the top of the heap goes back to the kernel only past this size, 512 << 20 =
    // 536870912 bytes. The setting holds for the whole process.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

std::string default_db_target() {
    const char* env = getenv("BENCH_CHECK_DB");
    // A variable that is set but empty counts as not set. The default is relative, so it depends
    // on the working folder.
    return env != nullptr && *env != '\0' ? env : "records/line.db";
}

std::string default_station() {
    // gethostname need not end a name it cuts short; the array is zeroed and its last byte never
    // offered, so the name is ended in any case.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
    return name;
}

// Null in a build without the client libraries, so the caller must be ready for a run without a
// sink.
run_sink* database_sink(db_run_sink* sink) { return databases_built() ? sink : nullptr; }

// Members are initialised in the order the class declares them, not the order written here:
// target_ must be copied before writer_ moves target away, and spool_dir_ must exist before
// writer_ is given it.
db_run_sink::db_run_sink(std::string target, std::string record_dir)
    : target_(target), spool_dir_(spool_dir_of(record_dir)), writer_(std::move(target), spool_dir_, kStoreLockWaitMs) {}

void db_run_sink::connect() { writer_.start(); }

db_run_sink::~db_run_sink() {
    if (lock_fd_ >= 0) {
        // Removed while the lock is still held: closing first would leave a moment in which the
        // file is there but nobody holds it.
        unlink(lock_path_.c_str());
        close(lock_fd_);
    }
    rmdir(spool_dir_.c_str());  // when empty
}

// Gives the database a limited time to open before the run starts. Waiting in steps of at most 50
// ms lets a signal end it soon; the outcome is not reported, and the run goes on either way.
void db_run_sink::before_start() {
    writer_.start();
    const int64_t deadline = monotonic_ms() + kStoreOpenWaitMs;
    while (pending_signal() == 0 && monotonic_ms() < deadline &&
           !writer_.wait_open(std::min(deadline, monotonic_ms() + 50))) {
    }
}

void db_run_sink::started(const run_record& record) {
    writer_.start();
    // The lock that tells the run's program still goes on (beside the
    // spool, on this host's disk).
    run_owner owner;
    owner.host_id = this_host_id();
    std::string error;
    // realpath needs the folder to exist, hence make_dirs first. The full path lets a program with
    // another working folder find the lock. If any step fails, owner.lock stays empty and the run
    // is announced without it.
    char* real = make_dirs(spool_dir_, &error) ? realpath(spool_dir_.c_str(), nullptr) : nullptr;
    if (real != nullptr) {
        lock_path_ = std::string(real) + "/" + record.run_id + ".lock";
        // realpath allocated this with malloc, as it was given no buffer.
        free(real);
        if (hold_run_lock(lock_path_, &lock_fd_, &error)) owner.lock = lock_path_;
    }
    writer_.started(stored_from_record(record, false), owner);
}

void db_run_sink::line_added(const run_record& record) {
    if (lines_sent_ >= record.log.lines.size()) return;
    std::vector<stored_line> fresh;
    for (size_t i = lines_sent_; i < record.log.lines.size(); ++i) fresh.push_back(stored_line_of(record.log.lines[i]));
    writer_.lines(lines_sent_, std::move(fresh));
    lines_sent_ = record.log.lines.size();
}

void db_run_sink::record_written(const run_record& record, const std::string& json, const std::string& record_path) {
    // Until the database confirms the run, its record waits in the spool:
    // a program killed meanwhile leaves it there for the next run.
    std::string error;
    if (record_path.empty()) return;  // told already; nothing to keep
    // finished() reads spooled_ to decide what to tell the user when the database does not confirm
    // the run.
    spooled_ = spool_record(spool_dir_, record.run_id, record_path, json,
                            "not stored yet (its run ended before the database confirmed it)", &error);
    if (!spooled_) err_line(kProgram + ": the record could not be put in the spool " + display_text(spool_dir_) + ": " +
                            display_text(error));
}

// Hands over the whole run, waits a limited time for the confirmation, and picks the exit status.
// A stored run returns status as given. One that is not stored returns kExitNotStored, except that
// a signal status such as 130 is kept, and so is the status when there is no record file at all.
int db_run_sink::finished(const run_record& record, const std::string& json, const std::string& record_path,
                          int status) {
    (void)json;
    writer_.start();
    writer_.finished(stored_from_record(record));
    std::string why;
    run_writer::end_state end = run_writer::end_state::waiting;
    const int64_t start = monotonic_ms();
    // Both limits count from start, so a signal during the wait can shorten the deadline but not
    // extend it. If the shorter limit has already passed, the loop ends at its next test.
    int64_t deadline = start + (pending_signal() != 0 ? kStoreEndWaitSignalledMs : kStoreEndWaitMs);
    while (end == run_writer::end_state::waiting && monotonic_ms() < deadline) {
        end = writer_.wait(std::min(deadline, monotonic_ms() + 50), &why);
        // Ctrl-C: the program ends now, whatever the database does.
        if (pending_signal() != 0) deadline = std::min(deadline, start + kStoreEndWaitSignalledMs);
    }
    if (end == run_writer::end_state::stored) {
        // The record leaves the spool only on this path; every other outcome keeps it there.
        unspool(spool_dir_, record.run_id);
        return status;
    }
    if (end == run_writer::end_state::waiting) {
        // Only a writer still at work is abandoned; in any other state it has ended by itself and
        // may have given its reason in why.
        writer_.abandon();
        if (why.empty()) why = pending_signal() != 0 ? "interrupted while it stored" : "the database did not answer in time";
    }
    if (why.empty()) why = "the database was given up";
    const std::string where = kProgram + ": the run was not stored in the database " +
                              display_text(shown_target(target_)) + " (" + display_text(why) + ")";
    // Without a spool entry nothing stores the run later by itself, so the user gets a command to
    // do it, if there is a record file to import.
    if (!spooled_) {
        if (record_path.empty()) {
            // Nothing keeps the run: that failure was told already and gave the status.
            err_line(where + "; its JSON record could not be written either");
            return status;
        }
        // The whole command, to be followed from any folder.
        const std::string db = names_postgresql(target_) ? shown_target(target_) : absolute_path(target_);
        // The command is meant to be pasted: a file database and the record get absolute paths,
        // quoted for the shell where needed. A server target is printed with its password hidden.
        err_line(where + "; the JSON record " + display_text(record_path) + " keeps it: store it later with " +
                 kProgram + " --db " + display_text(shell_word(db)) + " import " +
                 display_text(shell_word(absolute_path(record_path))));
    } else {
        // Replaces the provisional reason record_written left, so that the spool list shows what
        // really happened.
        spool_note(spool_dir_, record.run_id, why);
        err_line(where + "; its record waits in " + display_text(absolute_path(spool_dir_)) +
                 " and is stored by the station's next run (" + kProgram + " spool lists what waits)");
    }
    // The unit is tested but not traceable yet; an interrupted run keeps its signal status.
    return status >= 128 ? status : kExitNotStored;
}

// Collects the files first, then stores them one by one. A refused record is told and counted and
// the rest go on; a database failure stops the import, since the files after it would meet the
// same trouble.
int command_import(const std::string& target, const std::string& station, const std::vector<std::string>& paths) {
    std::unique_ptr<line_store> store = open_or_tell(target, open_mode::write, true);
    if (!store) return kExitNoAnswer;
    // Folders give every *.json in them, in name order.
    std::vector<std::string> files;
    int refused = 0, added = 0, already = 0;
    auto refuse = [&](const std::string& path, const std::string& why) {
        err_line(kProgram + ": refused: " + display_text(path) + ": " + display_text(why));
        ++refused;
    };
    for (const std::string& p : paths) {
        struct stat st {};
        // A path that stat cannot read is taken as a file here; reading it later gives the refusal
        // and its reason.
        if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            DIR* d = opendir(p.c_str());
            if (d == nullptr) {
                refuse(p, strerror(errno));
                continue;
            }
            std::vector<std::string> names;
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.' && ends_with_json(e->d_name)) names.push_back(e->d_name);
            closedir(d);
            // readdir gives names in no set order; sorting makes the order of import repeatable.
            // Folders inside a folder are not searched.
            std::sort(names.begin(), names.end());
            const std::string dir = p.back() == '/' ? p : p + "/";
            for (const std::string& n : names) files.push_back(dir + n);
        } else {
            files.push_back(p);
        }
    }
    for (const std::string& f : files) {
        // Looked at between files, so a record being stored is brought to its end first.
        if (pending_signal() != 0) break;
        std::string text, why;
        stored_run run;
        if (!read_record_file(f, &text, &why) || !parse_record(text, station, &run, &why)) {
            refuse(f, why);
            continue;
        }
        text.clear();
        // clear() alone keeps the memory; this asks for it back before the run is stored, as the
        // parsed run may be large too.
        text.shrink_to_fit();
        put_result r = store->put_run(run, &why);
        if (r == put_result::failed) {
            // A server that went away and came back: one more try.
            std::string again;
            // An SQLite connection always answers false here, so r stays failed and why keeps the
            // first reason.
            if (store->db().reconnect(&again)) r = store->put_run(run, &why);
        }
        if (r == put_result::refused) {
            refuse(f, why);
            continue;
        }
        if (r == put_result::failed) {
            err_line(kProgram + ": " + display_text(f) + " was not stored: " + display_text(why));
            out_line("Imported " + std::to_string(added) + " new, " + std::to_string(already) + " already stored, " +
                     std::to_string(refused) + " refused; stopped there.");
            return kExitNotStored;
        }
        ++(r == put_result::added ? added : already);
    }
    out_line(std::to_string(added) + " new, " + std::to_string(already) + " already stored, " +
             std::to_string(refused) + " refused.");
    // A signal outranks refusals: SIGINT, number 2, gives 130 even when some files were refused.
    if (pending_signal() != 0) return 128 + pending_signal();
    return refused > 0 ? kExitFailed : kExitOk;
}

// Reads and formats without printing, on a store the caller has opened. On failure *text and
// *count are left as they were.
bool history_output(line_store& store, const std::string& serial_number, bool json, std::string* text, size_t* count,
                    std::string* error) {
    std::vector<stored_run> runs;
    if (!store.history(serial_number, &runs, error)) return false;
    *count = runs.size();
    *text = json ? history_json(serial_number, runs) : history_text(serial_number, runs);
    return true;
}

int command_history(const std::string& target, const std::string& serial_number, bool json) {
    std::unique_ptr<line_store> store = open_or_tell(target, open_mode::read_only);
    if (!store) return kExitNoAnswer;
    std::string text, error;
    size_t runs = 0;
    if (!history_output(*store, serial_number, json, &text, &runs, &error)) {
        err_line(kProgram + ": reading the database failed: " + error);
        return kExitNoAnswer;
    }
    // The heading goes to the text form only; in front of JSON it would break the reader's
    // parsing.
    if (!json) text = "Database: " + db_name(target) + "\n" + text;
    // Printed even when no run was found, so a program reading JSON still gets a document; the
    // exit status then tells that nothing is stored.
    const bool printed = print_text(text);
    if (runs == 0) {
        if (!json)
            err_line(kProgram + ": no run of serial number " + display_text(serial_number) + " is stored in " +
                     db_name(target));
        return kExitFailed;
    }
    return printed ? kExitOk : kExitFailed;
}

namespace {

// The window takes in since and leaves out until, so equal edges would hold no run and are
// refused. A missing edge becomes INT64_MIN or INT64_MAX, which yield_header tests for when it
// words the window.
bool window_of(const yield_options& options, int64_t* since, int64_t* until, std::string* error) {
    *since = INT64_MIN;
    *until = INT64_MAX;
    if (!options.since.empty() && !parse_window_edge(options.since, false, since)) {
        *error = "--since " + display_text(options.since) + " is not a date (YYYY-MM-DD[THH:MM[:SS]])";
        return false;
    }
    if (!options.until.empty() && !parse_window_edge(options.until, true, until)) {
        *error = "--until " + display_text(options.until) + " is not a date (YYYY-MM-DD[THH:MM[:SS]])";
        return false;
    }
    if (*since >= *until) {
        *error = "--since " + display_text(options.since) + " is not before --until " + display_text(options.until);
        return false;
    }
    return true;
}

// What the text of yield starts with: the database and the window read.
std::string yield_header(const std::string& target, const yield_options& options, int64_t since, int64_t until) {
    std::string window;
    if (since == INT64_MIN && until == INT64_MAX) window = "every stored run";
    else if (until == INT64_MAX) window = "runs started from " + iso_time_utc(since) + " on";
    else if (since == INT64_MIN) window = "runs started before " + iso_time_utc(until);
    else window = "runs started from " + iso_time_utc(since) + " to before " + iso_time_utc(until);
    if (options.station) window += ", station " + display_text(*options.station);
    return "Database: " + db_name(target) + "\nWindow: " + window + "\n";
}

}  // namespace

// The status tells a bad window (kExitUsage) from a failed read (kExitNoAnswer); *text is set only
// with kExitOk.
int yield_output(line_store& store, const yield_options& options, std::string* text, std::string* error) {
    int64_t since = 0, until = 0;
    if (!window_of(options, &since, &until, error)) return kExitUsage;
    yield_report report;
    int64_t abandoned = 0;
    if (!store.yield(since, until, options.station, &report, error) ||
        !store.abandoned_runs(since, until, options.station, &abandoned, error))
        return kExitNoAnswer;
    // The abandoned runs come from a query of their own over the same window and station, and must
    // be added before the report is formatted.
    report.abandoned_runs = abandoned;
    *text = options.json ? yield_json(report) : yield_text(report);
    return kExitOk;
}

int command_yield(const std::string& target, const yield_options& options) {
    int64_t since = 0, until = 0;
    std::string error;
    // Checked before the database is opened, so a mistyped date is told as a usage error even when
    // the database cannot be reached. The edges are also needed for the heading below.
    if (!window_of(options, &since, &until, &error)) {
        err_line(kProgram + ": " + error);
        return kExitUsage;
    }
    std::unique_ptr<line_store> store = open_or_tell(target, open_mode::read_only);
    if (!store) return kExitNoAnswer;
    prepare_for_large_reads();
    std::string text;
    if (yield_output(*store, options, &text, &error) != kExitOk) {
        err_line(kProgram + ": reading the database failed: " + error);
        return kExitNoAnswer;
    }
    if (!options.json) text = yield_header(target, options, since, until) + text;
    return print_text(text) ? kExitOk : kExitFailed;
}

std::function<void()> serve_upkeep(const std::string& target, const std::string& record_dir) {
    // std::function needs a callable that can be copied, which a lambda holding a unique_ptr is
    // not. Through the shared_ptr, copies of the function use one connection, so calls must not
    // overlap.
    auto store = std::make_shared<std::unique_ptr<line_store>>();
    const std::string dir = spool_dir_of(record_dir);
    return [target, dir, store] {
        std::string error;
        // Opened on the first call and kept for later ones. A failure is not reported here; the
        // next call tries again.
        if (!*store) *store = line_store::open(target, &error);
        if (!*store) return;
        int64_t closed = 0;
        const bool ok = close_orphaned_runs(**store, std::nullopt, &closed, &error);
        const drain_result d = ok ? drain_spool(**store, dir) : drain_result{};
        // A failure drops the connection; the next round opens a new one.
        if (!ok || d.failed) store->reset();
    };
}

// Stores what waits when asked to, then lists what is left. The list is read from the folder
// alone, so without store no database is opened.
int command_spool(const std::string& target, const std::string& record_dir, bool store) {
    const std::string dir = spool_dir_of(record_dir);
    int status = kExitOk;
    if (store) {
        std::unique_ptr<line_store> db = open_or_tell(target);
        if (!db) return kExitNoAnswer;
        int64_t closed = 0;
        std::string error;
        if (!close_orphaned_runs(*db, std::nullopt, &closed, &error)) {
            err_line(kProgram + ": the database failed: " + display_text(error));
            return kExitNoAnswer;
        }
        const drain_result d = drain_spool(*db, dir, "", [] { return pending_signal() != 0; });
        out_line("Stored " + std::to_string(d.stored) + ", refused " + std::to_string(d.refused) + ", waiting " +
                 std::to_string(d.waiting) + "; runs closed as abandoned: " + std::to_string(closed) + ".");
        if (d.failed) {
            err_line(kProgram + ": the database failed: " + display_text(d.error));
            // No return here: the list below still shows which records are left and why.
            status = kExitNotStored;
        }
    }
    const std::vector<spool_entry> entries = spool_list(dir, true);
    size_t waiting = 0;
    // Refused entries are the difference: five entries with three waiting give "3 records wait in
    // ..., 2 refused:".
    for (const spool_entry& e : entries) waiting += e.refused ? 0 : 1;
    out_line(std::to_string(waiting) + (waiting == 1 ? " record waits" : " records wait") + " in " + display_text(dir) +
             (entries.size() > waiting ? ", " + std::to_string(entries.size() - waiting) + " refused" : "") +
             (entries.empty() ? "." : ":"));
    for (const spool_entry& e : entries)
        out_line(std::string(e.refused ? "  refused " : "  waiting ") + e.run_id + "  station " +
                 display_text(e.station) + "  serial " + display_text(e.serial_number.empty() ? "-" : e.serial_number) +
                 "  start " + (e.start.empty() ? "-" : e.start) + "  (" + display_text(e.why) + ")");
    if (pending_signal() != 0) return 128 + pending_signal();
    return status;
}
