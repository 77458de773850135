// The PostgreSQL connection (libpq): parameters sent as text beside the
// statement, never pasted into it; waits for locks and statements bounded.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include "pg_db.h"
#include "store_sql.h"
#include "util.h"

namespace {

// One row of a libpq result, borrowed rather than copied: it is good only until read_rows clears
// the result, so a handler must copy out what it wants to keep.
class pg_row : public sql_row {
public:
    pg_row(const PGresult* res, int row) : res_(res), row_(row) {}
    bool is_null(int c) const override { return PQgetisnull(res_, row_, c) != 0; }
    // The result arrives in text format, and libpq gives an empty string for a null. A null
    // therefore reads as "" here and as 0 in integer and real; only is_null tells it apart from a
    // real empty string or zero.
    std::string text(int c) const override {
        return std::string(PQgetvalue(res_, row_, c), static_cast<size_t>(PQgetlength(res_, row_, c)));
    }
    int64_t integer(int c) const override { return std::strtoll(PQgetvalue(res_, row_, c), nullptr, 10); }
    double real(int c) const override { return std::strtod(PQgetvalue(res_, row_, c), nullptr); }

private:
    const PGresult* res_;
    int row_;
};

// The first line of libpq's message (the rest explains it at length).
std::string one_line(const char* message) {
    // Example: "FATAL:  the database system is starting up" and a newline loses the newline, then
    // one of its two spaces, then the seven characters "FATAL: ". The prefix is compared with one
    // space, so the spaces must be collapsed first.
    std::string m = message != nullptr ? message : "";
    m = m.substr(0, m.find('\n'));
    for (char& c : m)
        if (c == '\t' || c == '\r') c = ' ';
    while (!m.empty() && m.back() == ' ') m.pop_back();
    // The search starts again at p, not after it, so a run of three or more spaces shrinks to one
    // as well.
    for (size_t p = m.find("  "); p != std::string::npos; p = m.find("  ", p)) m.erase(p, 1);
    if (m.compare(0, 7, "FATAL: ") == 0) m = m.substr(7);
    if (m.compare(0, 7, "ERROR: ") == 0) m = m.substr(7);
    while (!m.empty() && m.front() == ' ') m.erase(0, 1);
    return m.empty() ? "the server did not answer" : m;
}

// Returns a connection the caller owns, already non-blocking, or null with the reason in *error.
PGconn* connect_to(const std::string& conninfo, int lock_wait_ms, std::string* error) {
    // Milliseconds are rounded up to whole seconds, and never below two: 10000 gives 10, 10500
    // gives 11, 200 gives 2.
    const std::string timeout = std::to_string(std::max(2, (lock_wait_ms + 999) / 1000));
    // A TCP connection whose server went quiet is given up by the kernel
    // (keepalives, tcp_user_timeout) as well as by each call's deadline.
    const std::string user_timeout = std::to_string(lock_wait_ms + 5000);
    // dbname comes first and the last argument of PQconnectdbParams is 1, so conninfo may be a
    // whole connection string or URI. For a repeated key libpq keeps the later value, so the
    // timeouts and application name listed after it win over the ones in conninfo.
    const char* keys[] = {"dbname", "connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                          "tcp_user_timeout", "application_name", nullptr};
    const char* values[] = {conninfo.c_str(), timeout.c_str(), "10", "5", "2", user_timeout.c_str(),
                            "bench_check_host", nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (conn == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    // A failed attempt still returns an object that must be finished, and its message lives inside
    // it, so the text is copied out before PQfinish.
    if (PQstatus(conn) != CONNECTION_OK) {
        *error = one_line(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    // The server's notices ("terminating connection ...") are not the program's output.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    // Sending must not block either, or the deadline and abort_waits would have no hold on a large
    // statement; wait_result does the flushing.
    PQsetnonblocking(conn, 1);
    return conn;
}

// One session, used by one thread at a time; abort_waits is the call made for another thread.
// Every statement goes through send, then wait_result before each PQgetResult until that returns
// null, since libpq takes no new statement earlier. When sending or waiting fails, give_up drops
// the connection, and further calls are refused until reconnect.
class pg_db : public sql_db {
public:
    // Takes over conn, which the destructor finishes. The caller must still run settings before
    // using the session, as open_pg_db and reconnect do.
    pg_db(PGconn* conn, std::string conninfo, int lock_wait_ms, bool read_only)
        : conn_(conn), conninfo_(std::move(conninfo)), lock_wait_ms_(lock_wait_ms), read_only_(read_only) {
        remember_cancel();
    }
    ~pg_db() override {
        std::lock_guard<std::mutex> lock(cancel_mu_);
        if (cancel_ != nullptr) PQfreeCancel(cancel_);
        if (conn_ != nullptr) PQfinish(conn_);
    }
    bool is_postgresql() const override { return true; }

    bool settings(std::string* error) {
        // A lock or a statement waits at most lock_wait_ms; a quiet server
        // is given up on by the keepalives.
        const std::string ms = std::to_string(lock_wait_ms_);
        // set_config is used because SET takes no parameters; its false makes the value last for
        // the session, not just the transaction. With a wait of 10000 ms, a lock waits 10 s and a
        // statement 60 s. send allows 65 s, so the server's own timeout normally comes first, and
        // that costs the statement but not the connection.
        return exec("SELECT set_config('lock_timeout', $1, false), set_config('statement_timeout', $2, false)",
                    {sql_value::of(ms), sql_value::of(std::to_string(lock_wait_ms_ * 6))}, error) &&
               exec("SET client_min_messages = warning", {}, error) &&
               (!read_only_ || exec("SET default_transaction_read_only = on", {}, error));
    }

    bool exec(const std::string& sql, const sql_params& params, std::string* error, int64_t* affected = nullptr) override {
        if (!send(sql, params, error)) return false;
        bool ok = true;
        bool any = false;
        // A text of several statements gives several results. After an error the rest are still
        // read and cleared, so that the connection is free for the next call; the first error is
        // the one reported.
        for (;;) {
            // On false the connection is already gone, so nothing is left to drain.
            if (!wait_result(error)) return false;
            PGresult* res = PQgetResult(conn_);
            if (res == nullptr) break;
            any = true;
            const ExecStatusType st = PQresultStatus(res);
            if (ok && st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
                ok = false;
                *error = failure(res);
            } else if (ok && affected != nullptr) {
                *affected = std::strtoll(PQcmdTuples(res), nullptr, 10);
            }
            PQclear(res);
        }
        if (ok && !any) {
            ok = false;
            *error = one_line(PQerrorMessage(conn_));
        }
        return ok;
    }

    bool query(const std::string& sql, const sql_params& params, const row_handler& row, std::string* error) override {
        return read_rows(sql, params, row, error, true);
    }

    // A cursor read 20,000 rows at a time, inside a transaction of its own
    // (or the one open).
    bool query_many(const std::string& sql, const sql_params& params, const row_handler& row,
                    std::string* error) override {
        if (!usable(error)) return false;
        // A cursor lives only inside a transaction. If the caller has one open, it is used and its
        // commit or rollback stays with the caller, also after a failure here.
        const bool own = PQtransactionStatus(conn_) == PQTRANS_IDLE;
        if (own && !begin(error)) return false;
        // Planned for reading every row, not for the first ones fast.
        bool ok = exec("SET LOCAL cursor_tuple_fraction = 1.0", {}, error) &&
                  exec("DECLARE many_rows NO SCROLL CURSOR FOR " + sql, params, error);
        while (ok) {
            int rows = 0;
            // The batch size is bounded, so each one is taken whole. 45,000 rows take four
            // fetches: 20,000, 20,000, 5,000 and an empty one that ends the loop. Each fetch is a
            // statement with its own deadline.
            ok = read_rows("FETCH 20000 FROM many_rows", {},
                           [&](const sql_row& r) {
                               row(r);
                               ++rows;
                           },
                           error, false);
            if (rows == 0) break;
        }
        ok = ok && exec("CLOSE many_rows", {}, error);
        if (own) {
            if (ok) ok = commit(error);
            else rollback();
        }
        return ok;
    }

    bool begin(std::string* error) override { return exec("BEGIN", {}, error, nullptr); }
    bool commit(std::string* error) override { return exec("COMMIT", {}, error, nullptr); }
    void rollback() override {
        // On a lost connection there is nothing to send: the server rolls back an open transaction
        // when its session ends.
        if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) return;
        std::string ignored;
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) exec("ROLLBACK", {}, &ignored, nullptr);
    }
    // With synchronous_commit off, a commit returns before its log record is on disk. A server
    // crash can then lose the last commits, but leaves the database consistent.
    bool set_durable(bool durable, std::string* error) override {
        if (durable == durable_) return true;
        if (!exec(durable ? "SET synchronous_commit = on" : "SET synchronous_commit = off", {}, error, nullptr))
            return false;
        durable_ = durable;
        return true;
    }
    // SET LOCAL ends with the transaction, so just this one commit waits for the disk. The two
    // statements can share one text because there are no parameters, and exec reads the results of
    // both.
    bool begin_durable(std::string* error) override {
        if (durable_) return begin(error);
        // One round trip: the session keeps committing without waiting.
        return exec("BEGIN; SET LOCAL synchronous_commit = on", {}, error, nullptr);
    }
    bool reconnect(std::string* error) override {
        // Giving up is final: aborted_ is never set back, so this object makes no new connection
        // afterwards.
        if (aborted_) {
            *error = "given up";
            return false;
        }
        durable_ = true;  // a new session starts with the server's setting
        if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return true;
        PGconn* fresh = connect_to(conninfo_, lock_wait_ms_, error);
        if (fresh == nullptr) return false;
        {
            // The old connection is replaced under the lock because abort_waits may be reading
            // conn_ from another thread. It is finished only once the new one stands.
            std::lock_guard<std::mutex> lock(cancel_mu_);
            if (conn_ != nullptr) PQfinish(conn_);
            conn_ = fresh;
        }
        remember_cancel();
        // A new session has none of the old one's timeouts or its read-only default, so they are
        // set again. If abort_waits came during the connect, this is where it is noticed, as send
        // refuses.
        return settings(error);
    }

    // The flag is set before the lock is taken, so wait_result sees it on its next round whatever
    // happens below. The socket is shut down but not closed: closing is left to the thread using
    // the connection, which could otherwise be polling a descriptor number already given to
    // something else.
    void abort_waits() override {
        aborted_ = true;
        std::lock_guard<std::mutex> lock(cancel_mu_);
        if (cancel_ != nullptr) {
            char buf[256];
            PQcancel(cancel_, buf, sizeof buf);
        }
        // The waiting call's poll sees the socket end at once.
        if (conn_ != nullptr && PQsocket(conn_) >= 0) shutdown(PQsocket(conn_), SHUT_RDWR);
    }

    // Listening belongs to the PostgreSQL session, so it has to be asked for again after reconnect
    // has made a new one.
    bool watch_changes(std::string* error) override { return exec(store_sql::kListenPg, {}, error); }
    // The descriptor to poll for reading before calling changed. It can differ after a reconnect,
    // so it should be fetched again rather than kept.
    int change_fd() const override { return conn_ != nullptr ? PQsocket(conn_) : -1; }
    // Takes what has arrived without waiting. False has two meanings: with an empty *error nothing
    // changed, otherwise the call failed. When all_named comes back false, the list in runs is
    // incomplete and the caller must take it that any run may have changed.
    bool changed(std::string* error, std::vector<std::string>* runs = nullptr, bool* all_named = nullptr) override {
        if (runs != nullptr) runs->clear();
        if (all_named != nullptr) *all_named = true;
        if (!usable(error)) return false;
        if (PQconsumeInput(conn_) != 1) {
            *error = one_line(PQerrorMessage(conn_));
            return false;
        }
        bool any = false;
        // Notices for a, b and a again give the list a, b. One with no id, or a new id when the
        // list is full, clears all_named; the remaining notices are still taken and freed, so none
        // shows up in the next call.
        while (PGnotify* n = PQnotifies(conn_)) {
            any = true;
            if (runs != nullptr && all_named != nullptr && *all_named) {
                const std::string id = n->extra != nullptr ? n->extra : "";
                if (std::find(runs->begin(), runs->end(), id) != runs->end()) {
                } else if (runs->size() < kChangedRunsMax && !id.empty()) {
                    runs->push_back(id);
                } else {
                    *all_named = false;
                }
            }
            PQfreemem(n);
        }
        error->clear();
        return any;
    }

private:
    // Rows handed on one by one. row_by_row: libpq makes a result of each
    // row (memory stays flat however many come); else the result is taken
    // whole, which costs much less per row (for a bounded one: a cursor's
    // batch).
    bool read_rows(const std::string& sql, const sql_params& params, const row_handler& row, std::string* error,
                   bool row_by_row) {
        // The handler must not run a statement on this same object: the current one is unfinished
        // until PQgetResult returns null, so libpq would refuse, and send answers a refusal by
        // dropping the connection.
        if (!send(sql, params, error)) return false;
        if (row_by_row && PQsetSingleRowMode(conn_) != 1) {
            *error = one_line(PQerrorMessage(conn_));
            give_up();
            return false;
        }
        bool ok = true;
        for (;;) {
            if (!wait_result(error)) return false;
            PGresult* res = PQgetResult(conn_);
            if (res == nullptr) break;
            const ExecStatusType st = PQresultStatus(res);
            if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
                const int n = PQntuples(res);
                // In row-by-row mode an error can come after some rows were handed on, so a caller
                // must discard what it gathered when the result is false. The closing result of
                // that mode holds no rows and passes through here harmlessly.
                for (int i = 0; ok && i < n; ++i) row(pg_row(res, i));
            } else if (st != PGRES_COMMAND_OK && ok) {
                ok = false;
                *error = failure(res);
            }
            PQclear(res);
        }
        return ok;
    }

    std::string failure(const PGresult* res) const {
        const char* m = res != nullptr ? PQresultErrorMessage(res) : nullptr;
        return one_line(m != nullptr && *m != '\0' ? m : PQerrorMessage(conn_));
    }

    // Fills the arrays libpq reads. They are members so that the strings outlive this call, and
    // each send overwrites them.
    bool prepare_params(const sql_params& params) {
        texts_.clear();
        values_.clear();
        lengths_.clear();
        for (const sql_value& v : params) {
            switch (v.type) {
            // An empty placeholder keeps the positions in texts_ equal to those in params; the
            // null itself is sent as a null pointer below.
            case sql_value::kind::null: texts_.emplace_back(); break;
            case sql_value::kind::integer: texts_.push_back(std::to_string(v.i)); break;
            case sql_value::kind::real: {
                char buf[40];
                // Seventeen significant digits bring any finite double back exactly: 0.1 goes out
                // as 0.10000000000000001 and is read as the same value.
                snprintf(buf, sizeof buf, "%.17g", v.d);
                texts_.push_back(buf);
                break;
            }
            case sql_value::kind::text: texts_.push_back(v.s); break;
            }
        }
        // Pointers are taken only after texts_ is complete, because growing the vector can move
        // its strings and leave earlier pointers dangling.
        for (size_t i = 0; i < params.size(); ++i) {
            values_.push_back(params[i].type == sql_value::kind::null ? nullptr : texts_[i].c_str());
            lengths_.push_back(static_cast<int>(texts_[i].size()));
        }
        return true;
    }

    bool usable(std::string* error) const {
        if (aborted_) {
            *error = "given up";
            return false;
        }
        if (conn_ == nullptr) {
            *error = "no connection to the server";
            return false;
        }
        return true;
    }

    // The cancel handle is made ahead of time, since abort_waits needs one while another thread is
    // busy with the connection. It belongs to one connection and so is renewed with it.
    void remember_cancel() {
        std::lock_guard<std::mutex> lock(cancel_mu_);
        if (cancel_ != nullptr) PQfreeCancel(cancel_);
        cancel_ = conn_ != nullptr ? PQgetCancel(conn_) : nullptr;
    }

    // The connection is dropped (a later reconnect makes a new one).
    void give_up() {
        std::lock_guard<std::mutex> lock(cancel_mu_);
        if (cancel_ != nullptr) {
            char buf[256];
            // Asks the server to stop the statement, which might otherwise run on and hold its
            // locks after the client has left.
            PQcancel(cancel_, buf, sizeof buf);
            PQfreeCancel(cancel_);
            cancel_ = nullptr;
        }
        if (conn_ != nullptr) PQfinish(conn_);
        conn_ = nullptr;
    }

    bool send(const std::string& sql, const sql_params& params, std::string* error) {
        if (!usable(error)) return false;
        prepare_params(params);
        // One deadline covers the whole statement: all its results, and the time the row handler
        // takes between them. A wait of 10000 ms gives 65000 ms.
        deadline_ = monotonic_ms() + static_cast<int64_t>(lock_wait_ms_) * 6 + 5000;
        // Without parameters, the simple protocol: a fixed text of several
        // statements goes in one round trip.
        const int sent = params.empty() ? PQsendQuery(conn_, sql.c_str())
                                        : PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()),
                                                            nullptr, values_.data(), lengths_.data(), nullptr, 0);
        if (sent != 1) {
            *error = one_line(PQerrorMessage(conn_));
            give_up();
            return false;
        }
        return true;
    }

    // Sends what is queued and reads until a result is whole, by the call's
    // deadline; a server that does not answer by then is given up.
    bool wait_result(std::string* error) {
        for (;;) {
            if (aborted_) {
                *error = "given up";
                give_up();
                return false;
            }
            const int flushed = PQflush(conn_);
            // Input is read even while output is still queued; otherwise both sides could stand
            // with full buffers, each waiting for the other to read.
            if (flushed < 0 || PQconsumeInput(conn_) != 1) {
                *error = one_line(PQerrorMessage(conn_));
                give_up();
                return false;
            }
            // Only now can PQgetResult be called without blocking. This comes before the deadline
            // test, so an answer that has already arrived is still used when time has just run
            // out.
            if (flushed == 0 && PQisBusy(conn_) == 0) return true;
            const int64_t left = deadline_ - monotonic_ms();
            if (left <= 0) {
                *error = "the server did not answer within " + std::to_string((lock_wait_ms_ * 6 + 5000) / 1000) + " s";
                give_up();
                return false;
            }
            // POLLOUT is asked for only while data is unsent: an idle socket is nearly always
            // writable, and the loop would spin.
            pollfd p{PQsocket(conn_), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
            // At most 200 ms at a time, so aborted_ is noticed soon even if nothing wakes the
            // socket. The result of poll is not needed, as each round checks everything again.
            poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 200)));
        }
    }

    PGconn* conn_;
    std::string conninfo_;
    int lock_wait_ms_;
    bool read_only_;
    bool durable_ = true;
    int64_t deadline_ = 0;
    std::atomic<bool> aborted_{false};
    std::mutex cancel_mu_;  // conn_ and cancel_ as abort_waits reads them
    PGcancel* cancel_ = nullptr;
    std::vector<std::string> texts_;
    std::vector<const char*> values_;
    std::vector<int> lengths_;
};

}  // namespace

std::unique_ptr<sql_db> open_pg_db(const std::string& conninfo, int lock_wait_ms, std::string* error,
                                   bool read_only) {
    PGconn* conn = connect_to(conninfo, lock_wait_ms, error);
    if (conn == nullptr) return nullptr;
    auto db = std::make_unique<pg_db>(conn, conninfo, lock_wait_ms, read_only);
    // The connection already belongs to db, so returning here closes it.
    if (!db->settings(error)) return nullptr;
    return db;
}
