// The live side of the station view: the hub that numbers every event and
// keeps the newest ones for the streams to take (a stream that falls
// behind the kept ones is dropped, never waited for), what the server saw
// of each run by its own clock, the database's state as the pages are told
// it, and the watcher that finds new runs and lines in the database and
// turns them into events.
#ifndef HOST_WEB_WEB_FEED_H
#define HOST_WEB_WEB_FEED_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line_store.h"
#include "run_log.h"

namespace web {

class event_hub {
public:
    // The events kept for streams that have not sent them yet: at most
    // this many, and this many bytes. Well above what one read of the
    // database gives at once (kLinesPerRead lines of each run in progress).
    static constexpr size_t kKeptEventsMax = 4096;
    static constexpr size_t kKeptBytesMax = 16u << 20;

    // Publishes one frame (sse_frame's text) to every stream; it is given
    // the next id ("id: N" line). Thread-safe; calls the wake callback.
    void publish(const std::string& frame);
    // A frame for one stream alone (its opening events), with an id of its
    // own; *next: where that stream goes on in the kept events.
    std::string single(const std::string& frame, uint64_t* next);
    // The kept frames from id from on (about max_bytes; at least one
    // frame) appended to *out; *next: the id after them. False when from
    // is no longer kept: the stream fell behind.
    bool take(uint64_t from, size_t max_bytes, std::string* out, uint64_t* next) const;
    uint64_t next_id() const;
    // Called (in the publishing thread) after each publish.
    void on_publish(std::function<void()> wake);

private:
    mutable std::mutex m_;
    std::deque<std::pair<uint64_t, std::string>> kept_;
    size_t kept_bytes_ = 0;
    uint64_t next_id_ = 1;
    uint64_t evicted_upto_ = 0;  // the newest id no longer kept
    std::function<void()> wake_;
};

// What the server saw of runs in progress, by its own clock: a run is
// abandoned once nothing new of it came for abandon_after_ms, whatever the
// station's clock says.
class run_activity {
public:
    explicit run_activity(int64_t abandon_after_ms) : abandon_after_ms_(abandon_after_ms) {}
    // Something new of the run (its start, a line) seen at now.
    void touch(const std::string& run_id, int64_t now);
    // The run was told of as abandoned (once) or ended: no longer watched.
    void set_abandoned(const std::string& run_id);
    void forget(const std::string& run_id);
    // Whether the run, not ended, is abandoned at now. A run never seen is
    // taken as seen now unless the station's own times say it has been
    // silent for far longer than any clock is off (10 minutes).
    bool abandoned(const stored_run& run, int64_t now);
    // The state shown for a run: its verdict, RUNNING or ABANDONED.
    std::string state(const stored_run& run, int64_t now);
    int64_t abandon_after_ms() const { return abandon_after_ms_; }

    // Kept at most: the oldest entries go first.
    static constexpr size_t kRunsMax = 20000;
    static constexpr int64_t kNeverSeenSilentMs = 10 * 60 * 1000;

private:
    struct entry {
        int64_t last_ms = 0;
        bool abandoned = false;
    };
    void trim();
    const int64_t abandon_after_ms_;
    std::mutex m_;
    std::map<std::string, entry> runs_;
};

// The database's state as the pages are told it: a change publishes a
// database event.
class db_health {
public:
    explicit db_health(event_hub* hub) : hub_(hub) {}
    void set(bool available, const std::string& reason);
    bool available(std::string* reason) const;
    // The current state as one event frame.
    std::string frame() const;

private:
    event_hub* hub_;
    mutable std::mutex m_;
    bool available_ = true;
    std::string reason_;
};

// An SQLite file's identity (device and inode), to find it replaced or
// deleted under the server. exists is false when the path names nothing.
struct file_identity {
    bool exists = false;
    uint64_t dev = 0, ino = 0;
    bool operator==(const file_identity& o) const { return exists == o.exists && dev == o.dev && ino == o.ino; }
    bool operator!=(const file_identity& o) const { return !(*this == o); }
};
file_identity identity_of(const std::string& path);

// The server's connections open on an SQLite file, by the file's identity.
// A file replaced under the server is opened again only once no connection
// is open on the old one: SQLite finds a database's journal by its path, so
// a connection left on the old file would have the new one read through the
// old one's journal.
class open_files {
public:
    void opened(const file_identity& id);
    void closed(const file_identity& id);
    // Whether no connection is open on another file than id.
    bool only(const file_identity& id) const;
    // Closes the connections that are idle (the readers' pool sets it).
    void set_close_idle(std::function<void()> f);
    void close_idle();

private:
    mutable std::mutex m_;
    std::vector<std::pair<file_identity, int>> open_;
    std::function<void()> close_idle_;
};

// Watches the database for runs that start, lines that arrive and runs that
// end, and publishes them. PostgreSQL: LISTEN, woken by the socket, with a
// read every few seconds besides; SQLite: the change counter, five times a
// second, and the file's identity once a second (a file replaced is
// opened again; one deleted is said to be unavailable).
class change_watcher {
public:
    change_watcher(std::string target, event_hub* hub, run_activity* activity, db_health* health, open_files* files)
        : target_(std::move(target)), hub_(hub), activity_(activity), health_(health), files_(files) {}
    ~change_watcher() { stop(); }
    bool start(std::string* error);
    void stop();
    // Runs being followed (ended and abandoned ones are dropped).
    size_t watched() const { return watched_; }

    static constexpr int kSqlitePollMs = 200;
    static constexpr int kFallbackReadMs = 3000;
    static constexpr int kIdentityCheckMs = 1000;
    // How far back (by start time) a new run is looked for.
    static constexpr int64_t kLookbackMs = 10 * 60 * 1000;

private:
    struct tracked {
        stored_run row;  // without steps and lines
        run_log log;
        int64_t next_seq = 0;
    };
    void loop();
    // Reads what changed; publishes it when announce. True when more lines
    // wait than one read took.
    bool scan(bool announce, std::string* error);
    // The same for the runs named (all of them followed or told of already,
    // else the whole scan).
    bool follow_named(const std::vector<std::string>& runs, std::string* error);
    // Reads the runs followed (ids: keys of open_) and tells what is new;
    // those that ended are dropped. *more: a run had more lines than one
    // read takes.
    bool follow_runs(const std::vector<std::string>& ids, bool announce, bool* more, std::string* error);
    // What one read of a run tells; true when the run is no longer followed.
    bool follow(tracked& t, const line_store::followed_run& f, bool announce, bool* more);
    // SQLite: whether the file at the path is still the one open; reopens
    // it when it was replaced. False with *error when it is gone.
    bool same_file(std::string* error);
    bool reopen(std::string* error);

    std::string target_;
    event_hub* hub_;
    run_activity* activity_;
    db_health* health_;
    open_files* files_;
    bool sqlite_ = false;
    file_identity file_;
    std::unique_ptr<line_store> store_;
    std::map<std::string, tracked> open_;
    std::map<std::string, int64_t> seen_;  // ended or abandoned runs told of, by start time
    int64_t newest_start_ms_ = 0;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> watched_{0};
    std::thread thread_;
};

}  // namespace web

#endif
