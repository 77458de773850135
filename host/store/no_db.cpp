// The database side of a build without SQLite and PostgreSQL client
// libraries: every database is refused with the reason.
#include "pg_db.h"
#include "sqlite_db.h"

namespace {

const char* const kNotBuilt =
    "this bench_check_host was built without database support (libsqlite3-dev and libpq-dev were missing)";

}  // namespace

bool databases_built() { return false; }

std::unique_ptr<sql_db> open_sqlite_db(const std::string&, int, std::string* error, bool) {
    *error = kNotBuilt;
    return nullptr;
}

std::unique_ptr<sql_db> open_pg_db(const std::string&, int, std::string* error, bool) {
    *error = kNotBuilt;
    return nullptr;
}
