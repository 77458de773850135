/*
 * Turns changes in the database into numbered event frames and keeps the newest ones for the
 * streams. One watcher thread, made by start() and joined by stop(), waits on a socket or a
 * timeout, looks for new runs, reads the new lines of the runs it follows and publishes what it
 * finds through the hub. The hub, run_activity, db_health and open_files each guard their state
 * with a mutex of their own. The watcher's maps and store have no lock: start() uses them before
 * the thread exists, and stop() after it has ended.
 */
#include "web_feed.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "util.h"
#include "web_logic.h"

namespace web {

namespace {

// Lines read for one run in one go.
constexpr int64_t kLinesPerRead = 500;

}  // namespace

// The callback is copied under the lock but called after it is released, so that it may call back
// into the hub, whose mutex is not recursive.
void event_hub::publish(const std::string& frame) {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(m_);
        std::string text = "id: " + std::to_string(next_id_) + "\n" + frame;
        kept_bytes_ += text.size();
        kept_.emplace_back(next_id_++, std::move(text));
        // The byte limit spares the last frame: one larger than kKeptBytesMax is still kept until
        // the next publish. evicted_upto_ rises with each frame dropped, which is how take() knows
        // that a stream missed something.
        while (kept_.size() > kKeptEventsMax || (kept_bytes_ > kKeptBytesMax && kept_.size() > 1)) {
            kept_bytes_ -= kept_.front().second.size();
            evicted_upto_ = kept_.front().first;
            kept_.pop_front();
        }
        wake = wake_;
    }
    if (wake) wake();
}

// The frame uses up an id but is not kept, which leaves a gap in the kept ids. With next_id_ at 7
// the frame gets 7 and *next is 8, so the stream goes on with whatever is published after this
// call.
std::string event_hub::single(const std::string& frame, uint64_t* next) {
    std::lock_guard<std::mutex> lock(m_);
    const uint64_t id = next_id_++;
    *next = next_id_;
    return "id: " + std::to_string(id) + "\n" + frame;
}

bool event_hub::take(uint64_t from, size_t max_bytes, std::string* out, uint64_t* next) const {
    std::lock_guard<std::mutex> lock(m_);
    *next = from;
    if (kept_.empty() || from >= next_id_) return true;
    // Frames this stream never sent are no longer kept.
    if (from <= evicted_upto_) return false;
    // Ids grow along the kept frames (with gaps: single frames' ids).
    auto it = std::lower_bound(kept_.begin(), kept_.end(), from,
                               [](const std::pair<uint64_t, std::string>& e, uint64_t id) { return e.first < id; });
    size_t taken = 0;
    // The first frame is taken whatever its size; otherwise a frame larger than max_bytes would
    // hold the stream at the same id for good.
    for (; it != kept_.end() && (taken == 0 || taken + it->second.size() <= max_bytes); ++it) {
        *out += it->second;
        taken += it->second.size();
        *next = it->first + 1;
    }
    // With everything kept taken, the ids used by single frames are skipped too: last kept id 6
    // and next_id_ 9 give 9, not 7.
    if (it == kept_.end()) *next = std::max(*next, next_id_);
    return true;
}

uint64_t event_hub::next_id() const {
    std::lock_guard<std::mutex> lock(m_);
    return next_id_;
}

void event_hub::on_publish(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(m_);
    wake_ = std::move(wake);
}

// The later time wins, so a wall clock set back does not make a run look silent for longer. New
// activity also takes back an earlier abandoned mark.
void run_activity::touch(const std::string& run_id, int64_t now) {
    std::lock_guard<std::mutex> lock(m_);
    entry& e = runs_[run_id];
    e.last_ms = std::max(e.last_ms, now);
    e.abandoned = false;
    trim();
}

void run_activity::set_abandoned(const std::string& run_id) {
    std::lock_guard<std::mutex> lock(m_);
    runs_[run_id].abandoned = true;
    trim();
}

void run_activity::forget(const std::string& run_id) {
    std::lock_guard<std::mutex> lock(m_);
    runs_.erase(run_id);
}

bool run_activity::abandoned(const stored_run& run, int64_t now) {
    if (run.ended) return false;
    std::lock_guard<std::mutex> lock(m_);
    auto it = runs_.find(run.run_id);
    if (it == runs_.end()) {
        if (now - last_activity_ms(run) > kNeverSeenSilentMs) return true;
        runs_[run.run_id].last_ms = now;
        trim();
        return false;
    }
    return it->second.abandoned || now - it->second.last_ms > abandon_after_ms_;
}

// Differs from run_state() only for runs not ended: silence is measured by this server's clock,
// not by the station's times.
std::string run_activity::state(const stored_run& run, int64_t now) {
    // A run closed because its program was gone has no verdict.
    if (run.ended && run.status == "abandoned") return "ABANDONED";
    if (run.ended) return run.passed ? "PASS" : "FAIL";
    return abandoned(run, now) ? "ABANDONED" : "RUNNING";
}

// The caller holds m_. The search goes through the whole map, but callers trim after each
// insertion, so there is rarely more than one entry to remove.
void run_activity::trim() {
    // The entries seen longest ago go first.
    while (runs_.size() > kRunsMax) {
        auto oldest = runs_.begin();
        for (auto it = runs_.begin(); it != runs_.end(); ++it)
            if (it->second.last_ms < oldest->second.last_ms) oldest = it;
        runs_.erase(oldest);
    }
}

// Setting the same state again publishes nothing. While the database is away a new reason counts
// as a change; once it is available the reason is dropped. So false "a", false "a", false "b" make
// two events.
void db_health::set(bool available, const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (available == available_ && (available || reason == reason_)) return;
        available_ = available;
        reason_ = available ? std::string() : reason;
    }
    // Done after the lock is released, since frame() takes m_ itself. The frame shows the state at
    // that moment, which may already be a later one.
    if (hub_ != nullptr) hub_->publish(frame());
}

bool db_health::available(std::string* reason) const {
    std::lock_guard<std::mutex> lock(m_);
    if (reason != nullptr) *reason = reason_;
    return available_;
}

std::string db_health::frame() const {
    std::lock_guard<std::mutex> lock(m_);
    return database_event(available_, reason_);
}

// A failed stat of whatever cause gives exists false and zeros, so two failures compare equal.
// stat follows symbolic links, so a link pointed at another file counts as a replaced file.
file_identity identity_of(const std::string& path) {
    file_identity id;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return id;
    id.exists = true;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    return id;
}

// Counts connections per file: three opened() calls for one file need three closed() calls before
// its entry goes.
void open_files::opened(const file_identity& id) {
    std::lock_guard<std::mutex> lock(m_);
    for (auto& e : open_)
        if (e.first == id) {
            ++e.second;
            return;
        }
    open_.emplace_back(id, 1);
}

void open_files::closed(const file_identity& id) {
    std::lock_guard<std::mutex> lock(m_);
    for (auto it = open_.begin(); it != open_.end(); ++it)
        if (it->first == id) {
            if (--it->second == 0) open_.erase(it);
            return;
        }
}

// Also true when no connection is open at all.
bool open_files::only(const file_identity& id) const {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& e : open_)
        if (e.first != id) return false;
    return true;
}

void open_files::set_close_idle(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(m_);
    close_idle_ = std::move(f);
}

// Called without the lock held, so that the callback can report the connections it closes through
// closed().
void open_files::close_idle() {
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> lock(m_);
        f = close_idle_;
    }
    if (f) f();
}

// Changes are watched before the first scan, so that one arriving during the scan is still noticed
// afterwards. That scan is silent: it takes in the runs already there without events. The thread
// starts last, when all it uses is set up.
bool change_watcher::start(std::string* error) {
    sqlite_ = !names_postgresql(target_);
    store_ = line_store::open(target_, error);
    if (!store_ || !store_->db().watch_changes(error)) return false;
    if (sqlite_) {
        file_ = identity_of(target_);
        files_->opened(file_);
    }
    newest_start_ms_ = wall_clock_ms();
    // scan() returns whether lines are left, not whether it worked, so failure shows only in the
    // text and the text must start out empty.
    error->clear();
    scan(false, error);
    if (!error->empty()) return false;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        *error = "eventfd failed";
        return false;
    }
    thread_ = std::thread([this] { loop(); });
    return true;
}

// A second call, such as the destructor's after an explicit stop, finds no thread to join and does
// nothing. The flag is set before the write, so that the woken loop sees it.
void change_watcher::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    const uint64_t one = 1;
    // A failed write only delays the end: the loop checks stopping_ again when its poll times out,
    // after at most kFallbackReadMs.
    if (write(wake_fd_, &one, sizeof one) < 0) {
    }
    thread_.join();
    close(wake_fd_);
    wake_fd_ = -1;
    if (store_ && sqlite_) files_->closed(file_);
    store_.reset();
}

// For SQLite only. With the file unchanged and still open, a fresh connection takes the old one's
// place and the followed runs go on at their next_seq. With another file, the old one is let go
// first and following starts afresh.
bool change_watcher::reopen(std::string* error) {
    const file_identity now = identity_of(target_);
    if (store_ && now != file_) {
        store_.reset();
        files_->closed(file_);
    }
    if (!now.exists) {
        *error = "the database file " + target_ + " is gone";
        return false;
    }
    if (now != file_ || !store_) {
        // Every connection on the old file first lets it go.
        files_->close_idle();
        // Waits up to 20 times 100 ms for busy readers to finish. This holds up the watcher
        // thread, so it gives up after about 2 s and leaves the next try to the loop.
        for (int i = 0; i < 20 && !files_->only(now); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!files_->only(now)) {
            *error = "the database file " + target_ + " was replaced; its readers are still on the old one";
            return false;
        }
    }
    std::unique_ptr<line_store> fresh = line_store::open(target_, error);
    if (!fresh || !fresh->db().watch_changes(error)) return false;
    // store_ is still set here only when the file is the same, so its count drops by one here and
    // rises by one below.
    if (store_) files_->closed(file_);
    store_ = std::move(fresh);
    files_->opened(now);
    if (now != file_) {
        // Another file: what was followed in the old one is not in it.
        for (const auto& o : open_) activity_->forget(o.first);
        open_.clear();
        seen_.clear();
        newest_start_ms_ = wall_clock_ms();
        file_ = now;
        error->clear();
        scan(false, error);
        if (!error->empty()) return false;
    }
    return true;
}

// Each way out leaves file_ and store_ fit for reopen(), which the loop calls once a second after
// a failure.
bool change_watcher::same_file(std::string* error) {
    const file_identity now = identity_of(target_);
    if (now == file_) return true;
    if (!now.exists) {
        // Let go of it: its journal goes with the last connection.
        store_.reset();
        files_->closed(file_);
        // The identity of a missing file is kept, so whatever appears at the path later counts as
        // another file, even the old one moved back.
        file_ = now;
        files_->close_idle();
        *error = "the database file " + target_ + " is gone";
        return false;
    }
    // Replaced: the pages are told, so that they read everything again.
    health_->set(false, "the database file " + target_ + " was replaced");
    if (!reopen(error)) return false;
    health_->set(true, "");
    return true;
}

// Each round either tries to repair a broken connection or looks for changes, then reads if there
// is cause, and waits only when there is nothing left to do. The times come from the steady clock,
// so setting the wall clock does not disturb them.
void change_watcher::loop() {
    using clock = std::chrono::steady_clock;
    clock::time_point next_read = clock::now() + std::chrono::milliseconds(kFallbackReadMs);
    clock::time_point next_identity = clock::now() + std::chrono::milliseconds(kIdentityCheckMs);
    clock::time_point retry_at{};
    bool broken = false;
    bool more = false;  // the last read left lines to read
    while (!stopping_) {
        std::string error;
        bool changed = false;
        // PostgreSQL names the runs it was told of: those alone are read,
        // unless the whole scan is due anyway.
        bool only_named = false;
        std::vector<std::string> named;
        if (broken) {
            // A server that went away, a file gone: once a second, try to
            // get it back.
            if (clock::now() >= retry_at) {
                // LISTEN belongs to the PostgreSQL session, so a new connection has to ask for it
                // again.
                const bool back = sqlite_ ? reopen(&error)
                                          : store_->db().reconnect(&error) && store_->db().watch_changes(&error);
                if (back) {
                    broken = false;
                    // What changed while the connection was away was not noted, so a whole scan
                    // follows at once.
                    changed = true;
                    health_->set(true, "");
                } else {
                    health_->set(false, error);
                    retry_at = clock::now() + std::chrono::seconds(1);
                }
            }
        } else {
            if (sqlite_ && clock::now() >= next_identity) {
                next_identity = clock::now() + std::chrono::milliseconds(kIdentityCheckMs);
                broken = !same_file(&error);
                // Forces a whole scan, so for SQLite one runs about once a second even when the
                // change counter stands still.
                changed = !broken;
            }
            if (!broken) {
                bool all_named = false;
                const bool noted = store_->db().changed(&error, &named, &all_named);
                only_named = noted && all_named && !changed;
                changed = noted || changed;
                broken = !error.empty();
            }
        }
        // A run in progress is looked at every second (it may turn abandoned).
        const bool due = clock::now() >= next_read;
        if (!broken && (changed || due || more)) {
            // Lines left over may belong to runs that were not named, so more calls for the whole
            // scan.
            if (only_named && !due && !more) {
                more = follow_named(named, &error);
            } else {
                more = scan(true, &error);
                // Only a whole scan moves next_read, so a steady flow of named runs cannot put it
                // off.
                next_read = clock::now() + std::chrono::milliseconds(open_.empty() ? kFallbackReadMs : 1000);
            }
            broken = !error.empty();
        }
        if (broken) {
            more = false;
            // The error is empty in rounds that merely wait for retry_at; the reason told before
            // then stands.
            if (!error.empty()) health_->set(false, error);
            if (clock::now() >= retry_at) retry_at = clock::now() + std::chrono::seconds(1);
        } else if (changed || due || more) {
            // Round once more before waiting: a notification that came
            // during the read was taken off the socket with its answers.
            continue;
        }
        // poll ignores a negative fd. A broken connection's socket is left out, as it could stay
        // readable and keep the loop spinning.
        const int fd = broken ? -1 : store_->db().change_fd();
        const int timeout = broken ? 1000 : fd >= 0 ? open_.empty() ? kFallbackReadMs : 1000 : kSqlitePollMs;
        pollfd p[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
        // The result is not needed: whatever ended the wait, the next round checks everything
        // again.
        poll(p, 2, timeout);
    }
}

bool change_watcher::scan(bool announce, std::string* error) {
    const int64_t now = wall_clock_ms();
    std::vector<stored_run> rows;
    // Bounded by now, so that a station whose clock runs ahead cannot push the window past the
    // others' runs. At 12:30 a newest start of 13:00 gives 12:20; a newest start of 12:00 gives
    // 11:50.
    const int64_t since = std::min(newest_start_ms_, now) - kLookbackMs;
    if (!store_->runs_since(since, std::nullopt, 1000, &rows, error)) return false;
    // Oldest first, so that events come in the order the runs started.
    std::reverse(rows.begin(), rows.end());
    for (const stored_run& r : rows) {
        newest_start_ms_ = std::max(newest_start_ms_, r.start_ms);
        if (open_.count(r.run_id) != 0 || seen_.count(r.run_id) != 0) continue;
        // When announcing, an ended run is still followed: it started and ended between two scans,
        // and gets its start, lines and end in order.
        if (r.ended) {
            if (!announce) {
                seen_[r.run_id] = r.start_ms;
                continue;
            }
        } else if (activity_->abandoned(r, now)) {
            // Silent since before this server watched (or told of already).
            seen_[r.run_id] = r.start_ms;
            continue;
        }
        tracked t;
        // next_seq is 0, so the run is read from its first line and its log knows which step is
        // open, even when the scan is silent.
        t.row = r;
        if (announce) hub_->publish(run_started_event(r));
        open_.emplace(r.run_id, std::move(t));
    }
    std::vector<std::string> ids;
    // The ids are copied because follow_runs() erases from open_.
    for (const auto& o : open_) ids.push_back(o.first);
    bool more = false;
    if (!follow_runs(ids, announce, &more, error)) return false;
    // Runs told of are remembered while a scan can still return them.
    for (auto it = seen_.begin(); it != seen_.end();)
        it = it->second < since - kLookbackMs ? seen_.erase(it) : std::next(it);
    return more;
}

// Named runs that are only in seen_ are passed over: their end has been told.
bool change_watcher::follow_named(const std::vector<std::string>& runs, std::string* error) {
    // A run not followed yet is a new one: the whole scan finds it.
    for (const std::string& id : runs)
        if (open_.count(id) == 0 && seen_.count(id) == 0) return scan(true, error);
    std::vector<std::string> ids;
    for (const std::string& id : runs)
        if (open_.count(id) != 0) ids.push_back(id);
    bool more = false;
    follow_runs(ids, true, &more, error);
    return more;
}

// Each id must be in open_, as at() throws otherwise. When the read fails no next_seq moves, so
// the same lines are asked for again.
bool change_watcher::follow_runs(const std::vector<std::string>& ids, bool announce, bool* more, std::string* error) {
    std::map<std::string, line_store::followed_run> reads;
    for (const std::string& id : ids) reads[id].first_seq = open_.at(id).next_seq;
    const bool ok = store_->follow_runs(&reads, kLinesPerRead, error);
    if (ok) {
        for (auto& [id, f] : reads) {
            auto it = open_.find(id);
            if (!follow(it->second, f, announce, more)) continue;
            // Remembered before it is dropped, so that the next scan does not take it for a new
            // run and announce it again.
            seen_[it->first] = it->second.row.start_ms;
            open_.erase(it);
        }
    }
    watched_ = open_.size();
    return ok;
}

// Publishes the lines first and the end after them. t.log carries the open step from one read to
// the next.
bool change_watcher::follow(tracked& t, const line_store::followed_run& f, bool announce, bool* more) {
    if (!f.found) {
        // Gone (a run stored again from its record keeps its id): forget it.
        activity_->forget(t.row.run_id);
        return true;
    }
    const std::vector<stored_line>& lines = f.lines;
    // A full read is taken to mean that more may wait; a run with exactly 500 new lines costs one
    // further read.
    const bool full = static_cast<int64_t>(lines.size()) == kLinesPerRead;
    if (full) *more = true;
    const int64_t now = wall_clock_ms();
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::vector<step_result> closed = log_line(t.log, lines[i].raw, lines[i].at_s, lines[i].truncated);
        if (announce) hub_->publish(line_event(t.row, f.seqs[i], lines[i], closed, t.log.open_step));
        t.next_seq = f.seqs[i] + 1;
    }
    if (!lines.empty()) activity_->touch(t.row.run_id, now);
    // The end is not told while lines may be left, or run-ended would overtake them.
    if (full) return false;
    // The row was read before the lines: once it said ended, every line of
    // the run was there.
    if (f.row.ended) {
        t.row = f.row;
        if (announce) hub_->publish(run_ended_event(f.row, f.row.passed ? "PASS" : "FAIL"));
        activity_->forget(f.row.run_id);
        return true;
    }
    if (lines.empty() && activity_->abandoned(t.row, now)) {
        // Told once; the run is watched no more.
        activity_->set_abandoned(t.row.run_id);
        if (announce) hub_->publish(run_ended_event(t.row, "ABANDONED"));
        return true;
    }
    return false;
}

}  // namespace web
