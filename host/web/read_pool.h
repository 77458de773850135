// The station view's readers: a few connections to the line's database, so
// that a slow request never holds up another. A connection that broke is
// got back (once per request, at most once a second while the database is
// away); an SQLite file replaced under the server is opened again, one
// deleted is said to be unavailable.
#ifndef HOST_WEB_READ_POOL_H
#define HOST_WEB_READ_POOL_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "line_store.h"
#include "web_feed.h"

namespace web {

class read_pool {
public:
    // How long a reader waits for a lock or a server.
    static constexpr int kReaderWaitMs = 4000;

    read_pool(std::string target, size_t readers, db_health* health, open_files* files);
    ~read_pool();

    enum class outcome {
        ok,           // fn ran and said true
        unavailable,  // the database cannot be read (*reason says why)
        busy,         // no reader came free before the deadline
    };
    // Runs fn with a reader. fn says false (with *error) when the database
    // failed; the reader is then got back and fn run once more.
    outcome with_reader(const std::function<bool(line_store&, std::string*)>& fn,
                        std::chrono::steady_clock::time_point deadline, std::string* reason);

private:
    struct slot {
        std::unique_ptr<line_store> store;
        file_identity file;
        std::chrono::steady_clock::time_point retry_at{};
        bool busy = false;
    };
    // Makes the slot's reader usable (opened, the file it has still the
    // path's); false with *error when it cannot be.
    bool ready(slot& s, std::string* error);
    bool renew(slot& s, std::string* error);
    void close(slot& s);
    void close_idle();

    const std::string target_;
    const bool sqlite_;
    db_health* health_;
    open_files* files_;
    std::mutex m_;
    std::condition_variable free_;
    std::vector<slot> slots_;
};

}  // namespace web

#endif
