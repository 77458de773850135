// The live side of the station view: the hub that hands each event to every
// open page (a bounded queue per page; a page that falls behind is dropped,
// never waited for), and the watcher that finds new runs and lines in the
// database and turns them into events.
#ifndef HOST_WEB_WEB_FEED_H
#define HOST_WEB_WEB_FEED_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
    // A page's queue holds at most this many events, and this many bytes
    // (an event's text is shared by every queue that holds it). Well above
    // what one read of the database gives at once (kLinesPerRead lines of
    // each run in progress).
    static constexpr size_t kQueueEventsMax = 4096;
    static constexpr size_t kQueueBytesMax = 16u << 20;

    struct client {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::shared_ptr<const std::string>> queue;
        size_t bytes = 0;
        bool dropped = false;
    };

    std::shared_ptr<client> join();
    void leave(const std::shared_ptr<client>& c);
    void publish(const std::string& frame);
    // Waits up to timeout_ms for the client's next events and moves them
    // into *frames (empty when the time ran out). False when the client was
    // dropped or the hub stopped.
    bool next(client& c, std::string* frames, int timeout_ms);
    void stop();
    size_t clients() const;
    // Drops one client (its page hung up).
    static void drop(client& c);

private:
    mutable std::mutex m_;
    std::vector<std::shared_ptr<client>> clients_;
    bool stopped_ = false;
};

// Watches the database for runs that start, lines that arrive and runs that
// end, and publishes them. PostgreSQL: LISTEN, woken by the socket, with a
// read every few seconds besides; SQLite: the change counter, five times a
// second.
class change_watcher {
public:
    change_watcher(std::string target, event_hub* hub) : target_(std::move(target)), hub_(hub) {}
    ~change_watcher() { stop(); }
    bool start(std::string* error);
    void stop();

    static constexpr int kSqlitePollMs = 200;
    static constexpr int kFallbackReadMs = 3000;
    // How far back (by start time) a new run is looked for.
    static constexpr int64_t kLookbackMs = 10 * 60 * 1000;

private:
    struct tracked {
        stored_run row;  // without steps and lines
        run_log log;
        int64_t next_seq = 0;
        int64_t last_ms = 0;
        bool abandoned = false;
    };
    void loop();
    // Reads what changed; publishes it when announce. True when more lines
    // wait than one read took.
    bool scan(bool announce, std::string* error);
    bool follow(tracked& t, bool announce, bool* more, std::string* error);

    std::string target_;
    event_hub* hub_;
    std::unique_ptr<line_store> store_;
    std::map<std::string, tracked> open_;
    std::map<std::string, int64_t> seen_;  // ended runs told of, by start time
    int64_t newest_start_ms_ = 0;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace web

#endif
