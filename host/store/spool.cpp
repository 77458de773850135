/*
 * Keeps records that could not be stored in a folder until a database takes them. A waiting run is
 * a .json record with a .why note beside it; spool_record puts it there, drain_spool offers it to
 * the store, and unspool removes it once stored. Records that cannot be read or that the store
 * refuses move to the refused subfolder with a .reason note. The folder is the only state, and
 * several programs may work in it at once, so files may appear or vanish between steps.
 */
#include "spool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"

namespace {

// The name must be longer than the tail, so a bare ".json" does not match and a run id cut from a
// name is never empty.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> names_ending(const std::string& dir, const std::string& tail) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && ends_with(e->d_name, tail)) names.push_back(e->d_name);
    closedir(d);
    // readdir promises no order; sorting makes lists and drains go by name.
    std::sort(names.begin(), names.end());
    return names;
}

std::string small_file(const std::string& path) {
    // O_NONBLOCK keeps a named pipe under this name from hanging the open; a symbolic link is not
    // followed and reads as empty.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return "";
    std::string text(4096, '\0');
    const ssize_t n = read(fd, &text[0], text.size());
    close(fd);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Best effort: the error is dropped, because a missing note must not fail the keeping of the
// record itself.
void note(const std::string& dir, const std::string& name, const std::string& text) {
    std::string error;
    write_file_atomic(dir, name, text + "\n", false, &error);
}

}  // namespace

std::string spool_dir_of(const std::string& record_dir) {
    return (record_dir.empty() ? std::string(".") : record_dir) + "/spool";
}

bool read_record_file(const std::string& path, std::string* text, std::string* why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    // Asked of the open descriptor, not the path, so the checks concern the very file that is
    // read.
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
            // The file may have grown since fstat, so the limit is held again while reading.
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

bool spool_record(const std::string& spool_dir, const std::string& run_id, const std::string& record_path,
                  const std::string& json, const std::string& why, std::string* error) {
    const std::string name = run_id + ".json";
    if (record_path.empty()) {
        *error = "its record could not be written";
        return false;
    }
    // The record first (one link), then why it waits; twice: another
    // program may remove the spool folder just as it empties.
    for (int attempt = 0; attempt < 2; ++attempt) {
        mkdir(spool_dir.c_str(), 0755);
        // A hard link keeps the record without copying it, but cannot cross file systems; the text
        // in json is written instead when linking fails.
        bool kept = !record_path.empty() && link(record_path.c_str(), (spool_dir + "/" + name).c_str()) == 0;
        // A record already waiting under this run id counts as kept, and only its note is renewed.
        if (!kept && errno == EEXIST) kept = true;
        if (!kept && !json.empty()) kept = !write_file_atomic(spool_dir, name, json, false, error).empty();
        if (kept) {
            note(spool_dir, run_id + ".why", why);
            return true;
        }
        if (json.empty()) *error = "no record to keep";
    }
    return false;
}

void spool_note(const std::string& spool_dir, const std::string& run_id, const std::string& why) {
    note(spool_dir, run_id + ".why", why);
}

void unspool(const std::string& spool_dir, const std::string& run_id) {
    // The record goes first: lists and drains look for .json files, so a note left alone is not
    // taken for a waiting run.
    unlink((spool_dir + "/" + run_id + ".json").c_str());
    unlink((spool_dir + "/" + run_id + ".why").c_str());
    rmdir(spool_dir.c_str());  // an empty spool leaves no folder (one that holds something stays)
}

std::vector<spool_entry> spool_list(const std::string& spool_dir, bool with_refused) {
    std::vector<spool_entry> out;
    for (int pass = 0; pass < (with_refused ? 2 : 1); ++pass) {
        const std::string dir = pass == 0 ? spool_dir : spool_dir + "/refused";
        for (const std::string& file : names_ending(dir, ".json")) {
            spool_entry e;
            e.file = file;
            e.refused = pass == 1;
            // Drops the 5 characters of ".json": "r42.json" gives "r42".
            e.run_id = file.substr(0, file.size() - 5);
            e.why = small_file(dir + "/" + e.run_id + (e.refused ? ".reason" : ".why"));
            std::string text, why;
            stored_run run;
            // A record that cannot be read or parsed is still listed, with its station, serial
            // number and start left empty. Its note takes precedence over the read error as the
            // reason.
            if (read_record_file(dir + "/" + file, &text, &why) && parse_record(text, "", &run, &why)) {
                e.station = run.station;
                e.serial_number = run.has_serial ? run.serial_number : "";
                e.start = iso_time_utc(run.start_ms);
            } else if (e.why.empty()) {
                e.why = why;
            }
            out.push_back(std::move(e));
        }
    }
    return out;
}

std::map<std::string, int64_t> spool_counts(const std::string& spool_dir) {
    std::map<std::string, int64_t> counts;
    // Records that cannot be parsed are counted under the empty station name.
    for (const spool_entry& e : spool_list(spool_dir, false)) ++counts[e.station];
    return counts;
}

drain_result drain_spool(line_store& store, const std::string& spool_dir, const std::string& skip_run_id,
                         const std::function<bool()>& stop) {
    drain_result r;
    const std::vector<std::string> files = names_ending(spool_dir, ".json");
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string run_id = files[i].substr(0, files[i].size() - 5);
        if (run_id == skip_run_id) continue;
        // After a database failure or a stop the rest is only counted. If the third of 5 files
        // fails, with the first two stored, the result is 2 stored and 3 waiting.
        if (r.failed || (stop && stop())) {
            ++r.waiting;
            continue;
        }
        const std::string path = spool_dir + "/" + files[i];
        std::string text, why;
        stored_run run;
        bool refuse = false;
        if (!read_record_file(path, &text, &why)) {
            if (errno == ENOENT) continue;  // stored by another meanwhile
            refuse = true;
        } else if (!parse_record(text, "", &run, &why)) {
            refuse = true;
        } else {
            switch (store.put_run(run, &why)) {
            case put_result::added:
            // A record stored earlier but not yet removed, as when a program ended between the two
            // steps, is cleared here and counts as stored.
            case put_result::already_stored:
                unspool(spool_dir, run_id);
                ++r.stored;
                continue;
            case put_result::refused: refuse = true; break;
            // A failure says nothing against the record, so it stays for the next drain, unlike a
            // refused one, which would be refused again and again.
            case put_result::failed:
                r.failed = true;
                r.error = why;
                ++r.waiting;
                continue;
            }
        }
        if (refuse) {
            const std::string aside = spool_dir + "/refused";
            mkdir(aside.c_str(), 0755);
            // The note is written only once the record has moved; if the move fails, the record
            // stays where it was and counts as waiting.
            if (rename(path.c_str(), (aside + "/" + files[i]).c_str()) == 0) {
                note(aside, run_id + ".reason", why);
                unlink((spool_dir + "/" + run_id + ".why").c_str());
                ++r.refused;
            } else {
                ++r.waiting;
            }
        }
    }
    return r;
}
