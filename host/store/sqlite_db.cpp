// The SQLite connection: one file, WAL journal (readers never wait for a
// writer), a busy time-out for the write lock, statements kept prepared.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sqlite_db.h"
#include "store_sql.h"
#include "util.h"

namespace {

// "$1" becomes "?1": the statements are written once for both databases.
std::string sqlite_text(const std::string& sql) {
    // Just the "$" changes, so "VALUES ($1, $12)" becomes "VALUES (?1, ?12)" and the length stays
    // the same. The test on i + 1 also ends the loop at once for an empty text. A "$" before a
    // digit inside a quoted literal would change too, so such values belong in parameters.
    std::string out = sql;
    for (size_t i = 0; i + 1 < out.size(); ++i)
        if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
    return out;
}

// A view of the row the statement stands on, not a copy: the next step or the reset makes its
// values invalid, so a row handler takes what it needs before it returns.
class sqlite_row : public sql_row {
public:
    explicit sqlite_row(sqlite3_stmt* st) : st_(st) {}
    bool is_null(int c) const override { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
    std::string text(int c) const override {
        // The text is fetched before its length is asked for, since the fetch may convert the
        // value to UTF-8 and change the byte count. A null reads as an empty string; is_null tells
        // the two apart.
        const unsigned char* p = sqlite3_column_text(st_, c);
        return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, c));
    }
    int64_t integer(int c) const override { return sqlite3_column_int64(st_, c); }
    double real(int c) const override { return sqlite3_column_double(st_, c); }

private:
    sqlite3_stmt* st_;
};

class sqlite_db : public sql_db {
public:
    sqlite_db(sqlite3* db, std::string path, int lock_wait_ms) : db_(db), path_(std::move(path)), lock_wait_ms_(lock_wait_ms) {
        // SQLite keeps this pointer for the life of the connection, so the object must stay at its
        // address.
        sqlite3_busy_handler(db_, &sqlite_db::on_busy, this);
    }
    ~sqlite_db() override {
        // The statements go first: sqlite3_close_v2 keeps a connection alive for as long as a
        // statement of it remains.
        for (auto& s : statements_) sqlite3_finalize(s.second);
        sqlite3_close_v2(db_);
    }
    bool is_postgresql() const override { return false; }

    // Rows a statement returns are stepped over and dropped. The count in *affected means
    // something after INSERT, UPDATE or DELETE; after other statements SQLite still reports the
    // count of the last such change.
    bool exec(const std::string& sql, const sql_params& params, std::string* error, int64_t* affected = nullptr) override {
        sqlite3_stmt* st = prepared(sql, params, error);
        if (st == nullptr) return false;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        const bool ok = rc == SQLITE_DONE;
        if (!ok) *error = message();
        if (ok && affected != nullptr) *affected = sqlite3_changes64(db_);
        sqlite3_reset(st);
        return ok;
    }

    // The handler must not run the same SQL text on this connection: it would get this very
    // statement from the cache and rebind it in the middle of the loop.
    bool query(const std::string& sql, const sql_params& params, const row_handler& row, std::string* error) override {
        sqlite3_stmt* st = prepared(sql, params, error);
        if (st == nullptr) return false;
        sqlite_row r(st);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(r);
        const bool ok = rc == SQLITE_DONE;
        if (!ok) *error = message();
        // Without the reset a statement stopped by an error stays open and can hold its read
        // snapshot, and new values could not be bound to it.
        sqlite3_reset(st);
        return ok;
    }

    // Taking the write lock here puts the waiting at the start. A transaction that read first and
    // asked for the lock later could be turned away without a wait, when another writer had
    // committed in between.
    bool begin(std::string* error) override { return exec("BEGIN IMMEDIATE", {}, error, nullptr); }
    bool commit(std::string* error) override { return exec("COMMIT", {}, error, nullptr); }
    void rollback() override {
        std::string ignored;
        // After some errors (a full disk, say) SQLite has rolled back by itself; a ROLLBACK
        // outside a transaction would be an error of its own.
        if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK", {}, &ignored, nullptr);
    }
    // To be called between transactions, as begin_durable does: SQLite refuses to change this
    // setting inside one.
    bool set_durable(bool durable, std::string* error) override {
        if (durable == durable_) return true;
        // WAL with NORMAL: a commit is seen at once and kept whole, but
        // only a checkpoint waits for the disk.
        if (!exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", {}, error, nullptr)) return false;
        durable_ = durable;
        return true;
    }
    bool reconnect(std::string* error) override {
        *error = message();
        return false;
    }
    void abort_waits() override {
        aborted_ = true;
        sqlite3_interrupt(db_);
    }
    bool check_integrity(std::string* error) override {
        std::string first;
        size_t rows = 0;
        // The limit of 1 stops the check at the first problem. A sound file gives one row, "ok";
        // other text becomes the reason, kept on one line and cut to 200 bytes.
        if (!query("PRAGMA quick_check(1)", {},
                   [&](const sql_row& r) {
                       if (rows++ == 0) first = r.text(0);
                   },
                   error))
            return false;
        if (first == "ok") return true;
        for (char& c : first)
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        *error = first.empty() ? "it fails PRAGMA quick_check" : "it fails PRAGMA quick_check (" + first.substr(0, 200) + ")";
        return false;
    }

    bool watch_changes(std::string* error) override {
        // This call sets the number later calls compare with. Its result is ignored because false
        // can mean "no change" as well as a failure; the error text, cleared by changed(), tells
        // which.
        changed(error);
        return error->empty();
    }
    int change_fd() const override { return -1; }
    bool changed(std::string* error, std::vector<std::string>* runs = nullptr, bool* all_named = nullptr) override {
        if (runs != nullptr) runs->clear();
        if (all_named != nullptr) *all_named = false;
        int64_t version = 0;
        error->clear();
        if (!query(store_sql::kDataVersionSqlite, {}, [&](const sql_row& r) { version = r.integer(0); }, error))
            return false;
        // Numbers are compared for being different, not larger: 4, then 6, then 6 gives true, then
        // false. Several changes between two calls give a single true.
        const bool differs = version != data_version_;
        data_version_ = version;
        return differs;
    }

private:
    // The write lock waited for: a few milliseconds between tries, until the
    // time limit or abort_waits.
    static int on_busy(void* self_ptr, int count) {
        auto* self = static_cast<sqlite_db*>(self_ptr);
        const int64_t now = monotonic_ms();
        // SQLite counts from 0 for each new wait, so the limit starts afresh there. Returning 0
        // gives up and the statement fails as busy; returning 1 tries again, after 1 ms for the
        // first 20 tries and 10 ms from then on.
        if (count == 0) self->busy_since_ = now;
        if (self->aborted_ || now - self->busy_since_ >= self->lock_wait_ms_) return 0;
        usleep(count < 20 ? 1000 : 10000);
        return 1;
    }

    std::string message() const {
        const int code = sqlite3_extended_errcode(db_);
        std::string m = sqlite3_errmsg(db_);
        // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and
        // 517 & 0xFF is 5, SQLITE_BUSY.
        if ((code & 0xFF) == SQLITE_BUSY) m += " (locked by another writer past the time limit)";
        return m;
    }

    sqlite3_stmt* prepared(const std::string& sql, const sql_params& params, std::string* error) {
        // One statement is kept per SQL text until the connection closes, so values belong in
        // params: text with values written into it would add an entry for each value. The
        // connection owns the statement; callers reset it and never finalize it.
        sqlite3_stmt*& st = statements_[sql];
        if (st == nullptr) {
            const std::string text = sqlite_text(sql);
            if (sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                   nullptr) != SQLITE_OK) {
                *error = message();
                sqlite3_finalize(st);
                statements_.erase(sql);
                return nullptr;
            }
        }
        // Bindings outlive a reset; a shorter parameter list would otherwise run with values of
        // the call before. Parameters left unbound are null.
        sqlite3_clear_bindings(st);
        for (size_t i = 0; i < params.size(); ++i) {
            const int n = static_cast<int>(i + 1);
            const sql_value& v = params[i];
            int rc = SQLITE_OK;
            switch (v.type) {
            case sql_value::kind::null: rc = sqlite3_bind_null(st, n); break;
            case sql_value::kind::integer: rc = sqlite3_bind_int64(st, n, v.i); break;
            case sql_value::kind::real: rc = sqlite3_bind_double(st, n, v.d); break;
            case sql_value::kind::text:
                // SQLITE_TRANSIENT makes SQLite copy the bytes, as the cached statement outlives
                // the caller's params.
                rc = sqlite3_bind_text64(st, n, v.s.data(), v.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
            if (rc != SQLITE_OK) {
                *error = message();
                return nullptr;
            }
        }
        return st;
    }

    sqlite3* db_;
    std::string path_;
    int lock_wait_ms_;
    int64_t busy_since_ = 0;
    // Set by abort_waits from another thread while on_busy reads it, hence atomic; nothing sets it
    // back.
    std::atomic<bool> aborted_{false};
    // Must match the synchronous=FULL that open_sqlite_db sets: set_durable skips the statement
    // when the value seems unchanged.
    bool durable_ = true;
    int64_t data_version_ = -1;
    std::map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace

bool databases_built() { return true; }

std::unique_ptr<sql_db> open_sqlite_db(const std::string& path, int lock_wait_ms, std::string* error, bool read_only) {
    if (path.empty()) {
        *error = "no database file named";
        return nullptr;
    }
    if (read_only) {
        // A query creates nothing: a missing file is said, not made.
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            *error = errno == ENOENT ? std::string("no such file (a query creates no database)") : strerror(errno);
            return nullptr;
        }
    } else if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
        // "line.db" and "/line.db" name no folder to make; "records/line.db" gives "records".
        if (!make_dirs(path.substr(0, slash), error)) return nullptr;  // its folders, made as needed
    }
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's own locking of the connection: one thread at a time may use it,
    // apart from the interrupt in abort_waits.
    const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        *error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // A failed open can still hand back a handle, which holds the message and must be closed;
        // closing a null one does nothing.
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    // From here the object owns db, so the early returns below close it. Its busy handler is also
    // in place before the first statement, which may have to wait for a lock.
    std::unique_ptr<sql_db> out(new sqlite_db(db, path, lock_wait_ms));
    if (read_only) {
        // The first statement tells a file that is not a database.
        if (!out->query("PRAGMA schema_version", {}, [](const sql_row&) {}, error)) return nullptr;
        return out;
    }
    // WAL: readers see the last commit while a writer works, and writers
    // of several processes take turns. The first statement also tells a
    // file that is not a database.
    bool wal = false;
    // The statement answers with the mode now in force and may succeed without switching, so the
    // answer itself is checked.
    if (!out->query("PRAGMA journal_mode=WAL", {}, [&](const sql_row& r) { wal = r.text(0) == "wal"; }, error))
        return nullptr;
    if (!wal) {
        *error = "cannot switch the database to WAL mode";
        return nullptr;
    }
    // SQLite does not keep either setting in the file, so they are made on every writing
    // connection.
    if (!out->exec("PRAGMA foreign_keys=ON", {}, error) || !out->exec("PRAGMA synchronous=FULL", {}, error))
        return nullptr;
    return out;
}
