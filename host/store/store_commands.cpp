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
#include "sqlite_db.h"

namespace {

const std::string kProgram = "bench_check_host";

std::unique_ptr<line_store> open_or_tell(const std::string& target) {
    std::string error;
    std::unique_ptr<line_store> store = line_store::open(target, &error);
    if (!store) err_line(kProgram + ": cannot use the database " + display_text(shown_target(target)) + ": " + error);
    return store;
}

// Machine-read output goes straight to standard output, whole.
bool print_text(const std::string& text) {
    flush_output(5000);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err_line(kProgram + ": standard output: " + strerror(errno));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads a record file: a regular file of at most kRecordBytesMax bytes.
bool read_record_file(const std::string& path, std::string* text, std::string* why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (!ok) *why = strerror(errno);
    else if (!S_ISREG(st.st_mode)) ok = false, *why = "not a regular file";
    else if (static_cast<uint64_t>(st.st_size) > kRecordBytesMax)
        ok = false, *why = "larger than " + std::to_string(kRecordBytesMax >> 20) + " MiB";
    if (ok) {
        text->clear();
        char buf[65536];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                *why = strerror(errno);
                break;
            }
            if (n == 0) break;
            text->append(buf, static_cast<size_t>(n));
            if (text->size() > kRecordBytesMax) {
                ok = false;
                *why = "larger than " + std::to_string(kRecordBytesMax >> 20) + " MiB";
                break;
            }
        }
    }
    close(fd);
    return ok;
}

bool ends_with_json(const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

}  // namespace

void prepare_for_large_reads() {
    // A window of a million runs takes a few large arrays: freed ones are
    // reused rather than mapped (and faulted in) afresh.
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

std::string default_db_target() {
    const char* env = getenv("BENCH_CHECK_DB");
    return env != nullptr && *env != '\0' ? env : "records/line.db";
}

std::string default_station() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
    return name;
}

run_sink* database_sink(db_run_sink* sink) { return databases_built() ? sink : nullptr; }

void db_run_sink::connect() {
    std::string error;
    if (!store_) store_ = line_store::open(target_, &error);
    if (!store_) failure_ = error;
}

void db_run_sink::started(const run_record& record) {
    if (!failure_.empty()) return;  // tried again at the end
    std::string error;
    if (!store_) store_ = line_store::open(target_, &error);
    stored_run head;
    head.run_id = record.run_id;
    head.has_serial = record.serial_known;
    head.serial_number = record.serial_number;
    head.station = record.station;
    head.port = record.port;
    head.start_ms = record.start_ms;
    if (!store_ || !store_->open_run(head, &error)) failure_ = error;
}

void db_run_sink::line_added(const run_record& record) {
    if (!failure_.empty() || !store_ || lines_stored_ >= record.log.lines.size()) return;
    std::vector<stored_line> fresh;
    for (size_t i = lines_stored_; i < record.log.lines.size(); ++i) {
        const line_entry& l = record.log.lines[i];
        std::string raw = valid_utf8(l.raw);
        std::replace(raw.begin(), raw.end(), '\0', '?');
        fresh.push_back({l.at_s, raw, l.truncated});
    }
    std::string error;
    if (store_->add_lines(record.run_id, lines_stored_, fresh, &error)) lines_stored_ = record.log.lines.size();
    else failure_ = error;
}

int db_run_sink::finished(const run_record& record, const std::string& json, const std::string& record_path,
                          int status) {
    (void)record;
    std::string error = failure_;
    stored_run run;
    bool stored = false;
    if (!parse_record(json, record.station, &run, &error)) {
        error = "the record cannot be read back: " + error;
    } else {
        if (!store_) store_ = line_store::open(target_, &error);
        bool added = false;
        stored = store_ && store_->store_run(run, &added, &error);
    }
    if (stored) return status;
    const std::string where = kProgram + ": the run was not stored in the database " +
                              display_text(shown_target(target_)) + " (" + display_text(error) + ")";
    if (record_path.empty()) {
        // Nothing keeps the run: that failure was told already and gave the status.
        err_line(where + "; its JSON record could not be written either");
        return status;
    }
    err_line(where + "; the JSON record " + display_text(record_path) + " keeps it: store it later with " + kProgram +
             " import " + display_text(record_path));
    // The unit is tested but not traceable yet; an interrupted run keeps its signal status.
    return status >= 128 ? status : kExitNotStored;
}

int command_import(const std::string& target, const std::string& station, const std::vector<std::string>& paths) {
    std::unique_ptr<line_store> store = open_or_tell(target);
    if (!store) return kExitNoAnswer;
    // Folders give every *.json in them, in name order.
    std::vector<std::string> files;
    int refused = 0, added = 0, already = 0;
    auto refuse = [&](const std::string& path, const std::string& why) {
        err_line("refused: " + display_text(path) + ": " + display_text(why));
        ++refused;
    };
    for (const std::string& p : paths) {
        struct stat st {};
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
            std::sort(names.begin(), names.end());
            const std::string dir = p.back() == '/' ? p : p + "/";
            for (const std::string& n : names) files.push_back(dir + n);
        } else {
            files.push_back(p);
        }
    }
    for (const std::string& f : files) {
        if (pending_signal() != 0) break;
        std::string text, why;
        stored_run run;
        if (!read_record_file(f, &text, &why) || !parse_record(text, station, &run, &why)) {
            refuse(f, why);
            continue;
        }
        text.clear();
        text.shrink_to_fit();
        bool is_new = false;
        if (!store->store_run(run, &is_new, &why)) {
            err_line(kProgram + ": " + display_text(f) + " was not stored: " + display_text(why));
            out_line("Imported " + std::to_string(added) + " new, " + std::to_string(already) + " already stored, " +
                     std::to_string(refused) + " refused; stopped there.");
            return kExitNotStored;
        }
        ++(is_new ? added : already);
    }
    out_line(std::to_string(added) + " new, " + std::to_string(already) + " already stored, " +
             std::to_string(refused) + " refused.");
    if (pending_signal() != 0) return 128 + pending_signal();
    return refused > 0 ? kExitFailed : kExitOk;
}

bool history_output(line_store& store, const std::string& serial_number, bool json, std::string* text, size_t* count,
                    std::string* error) {
    std::vector<stored_run> runs;
    if (!store.history(serial_number, &runs, error)) return false;
    *count = runs.size();
    *text = json ? history_json(serial_number, runs) : history_text(serial_number, runs);
    return true;
}

int command_history(const std::string& target, const std::string& serial_number, bool json) {
    std::unique_ptr<line_store> store = open_or_tell(target);
    if (!store) return kExitNoAnswer;
    std::string text, error;
    size_t runs = 0;
    if (!history_output(*store, serial_number, json, &text, &runs, &error)) {
        err_line(kProgram + ": reading the database failed: " + error);
        return kExitNoAnswer;
    }
    const bool printed = print_text(text);
    if (runs == 0) {
        if (!json) err_line(kProgram + ": no run of serial number " + display_text(serial_number) + " is stored");
        return kExitFailed;
    }
    return printed ? kExitOk : kExitFailed;
}

namespace {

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
    return true;
}

}  // namespace

int yield_output(line_store& store, const yield_options& options, std::string* text, std::string* error) {
    int64_t since = 0, until = 0;
    if (!window_of(options, &since, &until, error)) return kExitUsage;
    yield_report report;
    if (!store.yield(since, until, options.station, &report, error)) return kExitNoAnswer;
    *text = options.json ? yield_json(report) : yield_text(report);
    return kExitOk;
}

int command_yield(const std::string& target, const yield_options& options) {
    int64_t since = 0, until = 0;
    std::string error;
    if (!window_of(options, &since, &until, &error)) {
        err_line(kProgram + ": " + error);
        return kExitUsage;
    }
    std::unique_ptr<line_store> store = open_or_tell(target);
    if (!store) return kExitNoAnswer;
    prepare_for_large_reads();
    std::string text;
    if (yield_output(*store, options, &text, &error) != kExitOk) {
        err_line(kProgram + ": reading the database failed: " + error);
        return kExitNoAnswer;
    }
    return print_text(text) ? kExitOk : kExitFailed;
}
