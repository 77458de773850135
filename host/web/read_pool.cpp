/*
 * Lends database connections to requests, one slot to one request at a time. with_reader claims a
 * free slot under m_, then works on it without the lock: ready opens or checks the connection, fn
 * reads, and a failure gets one more try on a renewed connection. The outcome goes to the shared
 * db_health, and the slot is freed. For SQLite, open_files is told of each open and close, so that
 * a replaced file is opened only once the old one is let go.
 */
#include "read_pool.h"

namespace web {

// Nothing is opened here; a slot's first use does that. sqlite_ reads target_ after the move,
// which works because target_ is declared before it.
read_pool::read_pool(std::string target, size_t readers, db_health* health, open_files* files)
    : target_(std::move(target)), sqlite_(!names_postgresql(target_)), health_(health), files_(files), slots_(readers) {
    files_->set_close_idle([this] { close_idle(); });
}

read_pool::~read_pool() {
    // Taken back first, because the callback holds this pool's address.
    files_->set_close_idle(nullptr);
    for (slot& s : slots_) close(s);
}

void read_pool::close(slot& s) {
    if (s.store && sqlite_) files_->closed(s.file);
    s.store.reset();
}

void read_pool::close_idle() {
    // Busy slots are left to the request that holds them. Since this takes m_, renew must be
    // called without it.
    std::lock_guard<std::mutex> lock(m_);
    for (slot& s : slots_)
        if (!s.busy) close(s);
}

bool read_pool::renew(slot& s, std::string* error) {
    // The slot's own connection goes first, or it would itself keep the old file open.
    close(s);
    if (sqlite_) {
        // Opening creates a missing file: one deleted stays deleted.
        const file_identity now = identity_of(target_);
        if (!now.exists) {
            files_->close_idle();
            *error = "the database file " + target_ + " is gone";
            return false;
        }
        if (!files_->only(now)) {
            // Another file at the path: every connection on the old one
            // lets it go first.
            files_->close_idle();
            // A reader busy on the old file is not closed by close_idle, so this can still say no;
            // the request then fails and a later one tries again.
            if (!files_->only(now)) {
                *error = "the database file " + target_ + " was replaced; opening it again";
                return false;
            }
        }
        s.file = now;
    }
    s.store = line_store::open(target_, error, kReaderWaitMs);
    if (s.store && sqlite_) files_->opened(s.file);
    // While the database is away, a reader tries again once a second.
    if (!s.store) s.retry_at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    return s.store != nullptr;
}

bool read_pool::ready(slot& s, std::string* error) {
    // A changed file is renewed at once, without regard to retry_at.
    if (s.store && sqlite_ && identity_of(target_) != s.file) return renew(s, error);
    if (s.store) return true;
    // After a failed open at 10.0 s, requests that get this slot before 11.0 s fail without trying
    // the database.
    if (std::chrono::steady_clock::now() < s.retry_at) {
        health_->available(error);
        if (error->empty()) *error = "the database is unavailable";
        return false;
    }
    return renew(s, error);
}

read_pool::outcome read_pool::with_reader(const std::function<bool(line_store&, std::string*)>& fn,
                                          std::chrono::steady_clock::time_point deadline, std::string* reason) {
    slot* s = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            for (slot& c : slots_)
                if (!c.busy) {
                    s = &c;
                    break;
                }
            if (s != nullptr) break;
            // Slots are looked at before waiting, so a free one is taken even when the deadline
            // has passed.
            if (free_.wait_until(lock, deadline) == std::cv_status::timeout) {
                *reason = "all readers of the database are busy";
                return outcome::busy;
            }
        }
        s->busy = true;
    }
    std::string error;
    // fn runs only after ready said true, so it is never given a null store.
    bool ok = ready(*s, &error) && fn(*s->store, &error);
    // A failed ready leaves no store, so it is not tried twice. After a failed fn, fn runs again
    // from its start and must reset what it collected.
    if (!ok && s->store) {
        // The connection may have broken (a server restarted, a file
        // replaced): once more on a fresh one.
        std::string again;
        const bool back = sqlite_ ? renew(*s, &again) : s->store->db().reconnect(&again);
        if (back) {
            error.clear();
            ok = fn(*s->store, &error);
        } else {
            error = again;
            close(*s);
            s->retry_at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
    }
    if (ok) health_->set(true, "");
    else health_->set(false, error);
    {
        // Changed under m_, so that a request about to wait cannot miss it.
        std::lock_guard<std::mutex> lock(m_);
        s->busy = false;
    }
    free_.notify_one();
    if (ok) return outcome::ok;
    *reason = error;
    return outcome::unavailable;
}

}  // namespace web
