/*
 * Moves a run from the thread that reads it to the database through a queue guarded by one mutex.
 * started, lines and finished wrap their data in a change and push it; write_changes, on its own
 * thread, swaps the whole queue out and writes to the store with the mutex released. The first
 * failure recorded gives the database up, after which changes are dropped. Callers use start once,
 * push a run's changes in order, then wait for the outcome or abandon it. The state is shared by
 * pointer, so a detached thread can outlive the writer.
 */
#include "run_writer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>

#include <pthread.h>

#include "line_store.h"
#include "spool.h"
#include "util.h"

namespace {

struct change {
    enum class kind { started, lines, finished } type = kind::lines;
    stored_run run;  // head (started), whole run (finished)
    run_owner owner;  // started
    size_t first_seq = 0;
    std::vector<stored_line> lines;
};

}  // namespace

// mu guards the fields from queue down; target, spool_dir and lock_wait_ms are set before the
// thread starts and only read afterwards.
struct run_writer::state {
    std::string target, spool_dir;
    int lock_wait_ms = kStoreLockWaitMs;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<change> queue;
    bool aborted = false;
    bool closing = false;         // no more runs: the thread ends when the queue is empty
    bool opened = false;          // the database was opened, or could not be
    bool ended = false;           // the thread left
    // With asked 2 and answered 1 the second run is still pending, and stored speaks of the first.
    int64_t asked = 0;            // runs finished (pushed)
    int64_t answered = 0;         // of them, whose outcome is known
    bool stored = false;          // the last one's
    std::string failure;          // why the database was given up for the run
    line_store* store = nullptr;  // while open (abort_waits reaches it)

    // Keeps the first reason, so that a later error does not hide the cause.
    void give_up(const std::string& why) {
        std::lock_guard<std::mutex> lock(mu);
        if (failure.empty()) failure = why;
    }
    bool given_up() {
        std::lock_guard<std::mutex> lock(mu);
        return !failure.empty() || aborted;
    }
    // A reason recorded here also makes given_up true, so later runs on this writer are answered
    // as not stored without touching the database.
    void answer(bool ok, const std::string& why) {
        std::lock_guard<std::mutex> lock(mu);
        ++answered;
        stored = ok;
        if (!ok && failure.empty()) failure = why;
        cv.notify_all();
    }
};

namespace {

void write_changes(const std::shared_ptr<run_writer::state>& st) {
    // Signals are the reading thread's.
    sigset_t block;
    // The mask belongs to this thread alone; the signals go to a thread that leaves them
    // unblocked.
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);

    std::string error;
    std::unique_ptr<line_store> store = line_store::open(st->target, &error, st->lock_wait_ms);
    {
        std::lock_guard<std::mutex> lock(st->mu);
        // A failed open leaves store null; the error recorded here makes given_up true, which
        // keeps the code below from using it.
        if (!store && st->failure.empty()) st->failure = error;
        st->store = store.get();
        // abandon may have come while the open was still going on and found no store to interrupt,
        // so its request is carried out here.
        if (store && st->aborted) store->db().abort_waits();
        st->opened = true;
        st->cv.notify_all();
    }
    std::string run_id;
    bool run_open = false;
    bool tidied = false;  // what earlier runs left was looked at (once per connection)
    int64_t last_heartbeat = monotonic_ms();
    int64_t last_write = monotonic_ms();
    for (;;) {
        std::deque<change> batch;
        {
            std::unique_lock<std::mutex> lock(st->mu);
            // Wakes at least every 5 s even without changes, so that an idle run gets its
            // heartbeat: after a write at 0 s, the wake at 5 s does nothing and the one at 10 s
            // beats, well inside the 60 s after which a run is taken as gone.
            st->cv.wait_for(lock, std::chrono::milliseconds(kHeartbeatMs / 2),
                            [&] { return !st->queue.empty() || st->aborted || st->closing; });
            // Closing lets the queue empty first; aborting leaves queued runs unanswered, and wait
            // learns of that from ended.
            if (st->aborted || (st->closing && st->queue.empty())) break;
            batch.swap(st->queue);
        }
        if (batch.empty()) {
            if (run_open && !st->given_up() && monotonic_ms() - last_write >= kHeartbeatMs) {
                if (!store->heartbeat(run_id, wall_clock_ms(), &error)) st->give_up(error);
                last_write = last_heartbeat = monotonic_ms();
            }
            continue;
        }
        for (size_t i = 0; i < batch.size(); ++i) {
            change& c = batch[i];
            const bool done = c.type == change::kind::finished;
            // Cleared before the given_up check, so no heartbeat follows a finished run whatever
            // its outcome.
            if (done) run_open = false;
            if (st->given_up()) {
                // A finished run is answered even when nothing is written, or wait would sit until
                // its deadline. The empty reason leaves the first failure in place.
                if (done) st->answer(false, "");
                continue;
            }
            error.clear();
            switch (c.type) {
            case change::kind::started: {
                run_id = c.run.run_id;
                if (!store->open_run(c.run, c.owner, wall_clock_ms(), &error)) {
                    st->give_up(error);
                    break;
                }
                run_open = true;
                last_heartbeat = monotonic_ms();
                if (tidied) break;
                tidied = true;
                // What an earlier run left: runs whose program is gone, and
                // records waiting in the spool.
                int64_t closed = 0;
                if (!close_orphaned_runs(*store, c.run.station, &closed, &error)) {
                    st->give_up(error);
                    break;
                }
                // The run just opened is skipped, as its own changes are still coming. The stop
                // test lets abandon end a long drain between two records.
                const drain_result d = drain_spool(*store, st->spool_dir, run_id, [&] { return st->given_up(); });
                if (d.failed) st->give_up(d.error);
                break;
            }
            case change::kind::lines: {
                // Lines that follow each other go in one call.
                while (i + 1 < batch.size() && batch[i + 1].type == change::kind::lines &&
                       batch[i + 1].first_seq == c.first_seq + c.lines.size()) {
                    // After first_seq 10 with 3 lines, a change starting at 13 joins and one
                    // starting at 14 gets its own call. c grows with each join, so the number
                    // expected next moves along.
                    for (stored_line& l : batch[i + 1].lines) c.lines.push_back(std::move(l));
                    ++i;
                }
                if (!run_open) break;  // its run's head was not stored
                if (!store->add_lines(run_id, c.first_seq, c.lines, &error)) st->give_up(error);
                // Under steady lines the batch is never empty and the idle heartbeat above is not
                // reached, so it is sent from here.
                if (!st->given_up() && monotonic_ms() - last_heartbeat >= kHeartbeatMs / 2) {
                    if (!store->heartbeat(run_id, wall_clock_ms(), &error)) st->give_up(error);
                    last_heartbeat = monotonic_ms();
                }
                last_write = monotonic_ms();
                break;
            }
            case change::kind::finished: {
                const put_result r = store->put_run(c.run, &error, {}, c.run.run_id == run_id);
                if (r != put_result::added && r != put_result::already_stored) {
                    st->answer(false, error);
                    break;
                }
                // Stored whole: every step and line of it is there.
                int64_t runs = 0, steps = 0, lines = 0;
                // Counts the rows back instead of relying on the put alone: a run of 12 steps and
                // 340 lines must show exactly 1, 12 and 340.
                if (!store->run_rows(c.run.run_id, &runs, &steps, &lines, &error)) {
                    st->answer(false, error);
                    break;
                }
                const bool whole = runs == 1 && steps == static_cast<int64_t>(c.run.steps.size()) &&
                                   lines == static_cast<int64_t>(c.run.lines.size());
                st->answer(whole, whole ? "" : "the stored run lacks steps or lines");
                break;
            }
            }
        }
    }
    std::lock_guard<std::mutex> lock(st->mu);
    // The pointer is cleared and the store destroyed under mu, because abandon calls through that
    // pointer while holding the same mutex.
    st->store = nullptr;
    store.reset();
    st->ended = true;
    st->cv.notify_all();
}

}  // namespace

run_writer::run_writer(std::string target, std::string spool_dir, int lock_wait_ms)
    : st_(std::make_shared<state>()) {
    st_->target = std::move(target);
    st_->spool_dir = std::move(spool_dir);
    st_->lock_wait_ms = lock_wait_ms;
}

// Takes up to about 600 ms: 300 for the queue to empty, then 300 more in abandon.
run_writer::~run_writer() {
    if (!thread_.joinable()) return;
    {
        std::unique_lock<std::mutex> lock(st_->mu);
        st_->closing = true;
        st_->cv.notify_all();
        // An idle writer ends at once; one still storing is given up.
        if (st_->cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return st_->ended; })) {
            lock.unlock();
            thread_.join();
            return;
        }
    }
    abandon();
}

void run_writer::start() {
    if (thread_.joinable()) return;
    // The thread captures its own reference to the state and not this, which may be destroyed
    // first.
    std::shared_ptr<state> st = st_;
    thread_ = std::thread([st] { write_changes(st); });
}

namespace {

void push(run_writer::state& st, change c) {
    std::lock_guard<std::mutex> lock(st.mu);
    // A finished change passes the limit, since wait counts on an answer to it. With 4096 waiting,
    // a lines change is dropped and sets failure, and the finished one behind it is then answered
    // as not stored.
    if (c.type != change::kind::finished && st.queue.size() >= kWriterQueueMax) {
        if (st.failure.empty())
            st.failure = "the database fell behind: " + std::to_string(kWriterQueueMax) + " changes waited";
        return;
    }
    if (c.type == change::kind::finished) ++st.asked;
    st.queue.push_back(std::move(c));
    st.cv.notify_all();
}

}  // namespace

void run_writer::started(stored_run head, run_owner owner) {
    change c;
    c.type = change::kind::started;
    c.run = std::move(head);
    c.owner = std::move(owner);
    push(*st_, std::move(c));
}

void run_writer::lines(size_t first_seq, std::vector<stored_line> lines) {
    change c;
    c.type = change::kind::lines;
    c.first_seq = first_seq;
    c.lines = std::move(lines);
    push(*st_, std::move(c));
}

void run_writer::finished(stored_run run) {
    change c;
    c.type = change::kind::finished;
    c.run = std::move(run);
    push(*st_, std::move(c));
}

// opened also turns true after a failed open, so true means the attempt is over, not that the
// database can be used.
bool run_writer::wait_open(int64_t deadline_ms) {
    std::unique_lock<std::mutex> lock(st_->mu);
    const int64_t left = deadline_ms - monotonic_ms();
    if (left > 0) st_->cv.wait_for(lock, std::chrono::milliseconds(left), [&] { return st_->opened; });
    return st_->opened;
}

run_writer::end_state run_writer::wait(int64_t deadline_ms, std::string* why) {
    std::unique_lock<std::mutex> lock(st_->mu);
    for (;;) {
        // Without the asked > 0 test, 0 answered of 0 asked would pass for an outcome before any
        // run was finished.
        if (st_->answered >= st_->asked && st_->asked > 0) {
            *why = st_->failure;
            return st_->stored ? end_state::stored : end_state::not_stored;
        }
        if (st_->ended) {
            *why = st_->failure.empty() ? "the database was given up" : st_->failure;
            return end_state::not_stored;
        }
        const int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) {
            *why = st_->failure;
            return end_state::waiting;
        }
        st_->cv.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(left, 50)));
    }
}

// May be called again: after the join or detach thread_ is no longer joinable, so the destructor
// then returns at once.
void run_writer::abandon() {
    {
        std::lock_guard<std::mutex> lock(st_->mu);
        st_->aborted = true;
        if (st_->store != nullptr) st_->store->db().abort_waits();
        st_->cv.notify_all();
    }
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> lock(st_->mu);
    const bool left = st_->cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return st_->ended; });
    lock.unlock();
    // A thread still inside a connect is left to end with the program.
    if (left) thread_.join();
    else thread_.detach();
}
