// A fresh database on the throwaway PostgreSQL server that ctest starts for
// the store's tests (SOLVANE_TEST_PG_STATE names its state folder), dropped
// at the end.
#ifndef TESTS_STORE_STORE_PG_H
#define TESTS_STORE_STORE_PG_H

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "host_support.h"
#include "sql_db.h"

namespace store_pg {

using host_support::read_file;

inline std::string pg_state() {
    const char* s = getenv("SOLVANE_TEST_PG_STATE");
    return s != nullptr ? s : "";
}

inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// A fresh database of the throwaway PostgreSQL server, dropped at the end.
struct pg_database {
    std::string name, target, error;
    pg_database() {
        const std::string state = pg_state();
        if (state.empty()) {
            error = "SOLVANE_TEST_PG_STATE is not set: run through ctest (the store_pg fixture starts the server)";
            return;
        }
        const std::string dir = trimmed(read_file(state + "/dir"));
        const std::string admin = trimmed(read_file(state + "/url"));
        static int counter = 0;
        name = "t_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        std::unique_ptr<sql_db> db = open_sql_db(admin, 10000, &error);
        // The name is made of letters and digits here: an identifier, which
        // cannot be a bound parameter.
        if (!db || !db->exec("CREATE DATABASE " + name, {}, &error)) return;
        target = "postgresql://postgres@/" + name + "?host=" + dir + "&port=5432";
    }
    ~pg_database() {
        if (target.empty()) return;
        std::string e;
        std::unique_ptr<sql_db> db = open_sql_db(trimmed(read_file(pg_state() + "/url")), 10000, &e);
        if (db) db->exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)", {}, &e);
    }
};

}  // namespace store_pg

#endif
