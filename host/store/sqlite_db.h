// The two implementations of sql_db.
#ifndef HOST_STORE_SQLITE_DB_H
#define HOST_STORE_SQLITE_DB_H

#include "sql_db.h"

// False in a build without the client libraries (store/no_db.cpp).
bool databases_built();

std::unique_ptr<sql_db> open_sqlite_db(const std::string& path, int lock_wait_ms, std::string* error,
                                       bool read_only = false);
std::unique_ptr<sql_db> open_pg_db(const std::string& conninfo, int lock_wait_ms, std::string* error,
                                   bool read_only = false);

#endif
