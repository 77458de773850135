// Stores a run beside its reading: a thread of its own takes the run's
// changes from a bounded queue and writes them to the line's database, so
// that the port is read, lines timed and verdicts decided without ever
// waiting for the database. A database that fails or does not answer in
// time is given up for the rest of the run; the run goes on.
#ifndef HOST_STORE_RUN_WRITER_H
#define HOST_STORE_RUN_WRITER_H

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line_records.h"
#include "run_owner.h"

// Changes waiting at most; past them the writer has fallen too far behind
// and is given up for the run.
constexpr size_t kWriterQueueMax = 4096;

class run_writer {
public:
    // spool_dir: what waits there is stored once the run's head is.
    run_writer(std::string target, std::string spool_dir, int lock_wait_ms);
    ~run_writer();
    run_writer(const run_writer&) = delete;
    run_writer& operator=(const run_writer&) = delete;

    // Starts the thread, which opens the database.
    void start();
    // Waits until the thread has opened the database (or failed to), at
    // most until the monotonic time deadline_ms; true when it has.
    bool wait_open(int64_t deadline_ms);
    // None of these waits.
    void started(stored_run head, run_owner owner);
    void lines(size_t first_seq, std::vector<stored_line> lines);
    void finished(stored_run run);

    enum class end_state { stored, not_stored, waiting };
    // Waits until the last finished run is stored whole (or not), at most
    // until the monotonic time deadline_ms; *why says why not. (A writer
    // takes one run after another on its connection.)
    end_state wait(int64_t deadline_ms, std::string* why);
    // Gives the database up: a call waiting in it returns soon; the thread
    // is waited for a little, then left to end on its own.
    void abandon();

    struct state;

private:
    std::shared_ptr<state> st_;
    std::thread thread_;
};

#endif
