// The PostgreSQL implementation of sql_db.
#ifndef HOST_STORE_PG_DB_H
#define HOST_STORE_PG_DB_H

#include "sql_db.h"

// Gives the caller sole ownership of the opened database, with read_only off unless passed.
std::unique_ptr<sql_db> open_pg_db(const std::string& conninfo, int lock_wait_ms, std::string* error,
                                   bool read_only = false);

#endif
