// A database connection as the line store uses it: statements with bound
// parameters, rows read back as text or numbers, write transactions. Two
// implementations: an SQLite file and a PostgreSQL server. The statements
// themselves live in store_sql.h; "$1", "$2", ... mark the parameters.
#ifndef HOST_STORE_SQL_DB_H
#define HOST_STORE_SQL_DB_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct sql_value {
    enum class kind { null, integer, real, text } type = kind::null;
    int64_t i = 0;
    double d = 0;
    std::string s;
    static sql_value null() { return {}; }
    static sql_value of(int64_t v) {
        sql_value x;
        x.type = kind::integer;
        x.i = v;
        return x;
    }
    static sql_value of_real(double v) {
        sql_value x;
        x.type = kind::real;
        x.d = v;
        return x;
    }
    static sql_value of(const std::string& v) {
        sql_value x;
        x.type = kind::text;
        x.s = v;
        return x;
    }
};
using sql_params = std::vector<sql_value>;

class sql_row {
public:
    virtual ~sql_row() = default;
    virtual bool is_null(int column) const = 0;
    virtual std::string text(int column) const = 0;
    virtual int64_t integer(int column) const = 0;
    virtual double real(int column) const = 0;
};
using row_handler = std::function<void(const sql_row&)>;

class sql_db {
public:
    virtual ~sql_db() = default;
    // "sqlite" or "postgresql": picks the statements meant for one of them.
    virtual bool is_postgresql() const = 0;
    // One statement; *affected (when given) gets the rows it changed.
    virtual bool exec(const std::string& sql, const sql_params& params, std::string* error,
                      int64_t* affected = nullptr) = 0;
    virtual bool query(const std::string& sql, const sql_params& params, const row_handler& row, std::string* error) = 0;
    // The same for a result of very many rows (read in batches where that
    // is faster).
    virtual bool query_many(const std::string& sql, const sql_params& params, const row_handler& row,
                            std::string* error) {
        return query(sql, params, row, error);
    }
    // A transaction that will write (SQLite takes the write lock at once).
    virtual bool begin(std::string* error) = 0;
    virtual bool commit(std::string* error) = 0;
    virtual void rollback() = 0;
    // Whether a commit waits until it is on disk. A run's lines as they
    // arrive need not (the run's own transaction at its end stores them
    // again and waits); everything else does.
    virtual bool set_durable(bool durable, std::string* error) = 0;
    // A transaction whose commit waits until it is on disk, whatever the
    // connection's setting is (which it leaves as it is).
    virtual bool begin_durable(std::string* error) { return set_durable(true, error) && begin(error); }
    // After a failure: one try to get the connection back (a restarted server).
    virtual bool reconnect(std::string* error) = 0;
    // From any thread: a call waiting for a lock or the server returns
    // with an error soon, and so does every later one (the connection is
    // given up).
    virtual void abort_waits() = 0;
    // Whether the database file is sound (PRAGMA quick_check; a server
    // keeps its own). False with the reason.
    virtual bool check_integrity(std::string* error) {
        (void)error;
        return true;
    }

    // Watching for other connections' commits (a reader of the live line).
    // PostgreSQL: LISTEN on the store's channel, and the connection's socket
    // turns readable when a notification comes; SQLite: no descriptor, poll
    // changed() a few times a second.
    virtual bool watch_changes(std::string* error) = 0;
    virtual int change_fd() const = 0;
    // Whether something was committed since the last call (notifications
    // taken); false with *error set when the connection failed. runs (when
    // given): the runs the notifications named (PostgreSQL; at most
    // kChangedRunsMax, and *all_named false when there were more, or when
    // the database cannot name them).
    static constexpr size_t kChangedRunsMax = 256;
    virtual bool changed(std::string* error, std::vector<std::string>* runs = nullptr, bool* all_named = nullptr) = 0;
};

// Opens what target names (names_postgresql tells which): a PostgreSQL
// server for a "postgresql://" or "postgres://" URI, or for libpq's
// key=value pairs (a target that begins with a lower-case keyword and "=",
// as "host=... dbname=..."); anything else is the path of an SQLite file,
// not a symbolic link, created with its missing folders when it is missing
// (an address of another scheme is refused by the command line before it
// gets here). Time limits: a lock is waited for at most lock_wait_ms;
// connecting to a server at most that in whole seconds (2 s at least); a
// PostgreSQL statement runs at most six times lock_wait_ms, and the client
// gives it up 5 s later (its own deadline: a stopped server enforces
// nothing); a connection whose network is lost is given up by the kernel
// after lock_wait_ms + 5 s unanswered (tcp_user_timeout) or by its
// keepalives. read_only: nothing is created or changed (an SQLite file
// must exist; a PostgreSQL session refuses writes).
std::unique_ptr<sql_db> open_sql_db(const std::string& target, int lock_wait_ms, std::string* error,
                                    bool read_only = false);

// Whether open_sql_db takes target as a PostgreSQL server.
bool names_postgresql(const std::string& target);

// False in a build without the client libraries (store/no_db.cpp).
bool databases_built();

// The target as shown in messages: a password in it is hidden.
std::string shown_target(const std::string& target);

#endif
