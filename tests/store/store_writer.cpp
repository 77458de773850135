// Stores the run of a JSON record (argv[2]) into a database (argv[1]) and,
// inside the transaction with every row written, says "in transaction" and
// waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "line_store.h"

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    std::ifstream f(argv[2]);
    std::stringstream text;
    text << f.rdbuf();
    stored_run run;
    std::string error;
    if (!parse_record(text.str(), "writer", &run, &error)) {
        fprintf(stderr, "store_writer: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<line_store> store = line_store::open(argv[1], &error);
    if (!store) {
        fprintf(stderr, "store_writer: %s\n", error.c_str());
        return 2;
    }
    bool added = false;
    const bool ok = store->store_run(run, &added, &error, [] {
        printf("in transaction\n");
        fflush(stdout);
        for (int i = 0; i < 600; ++i) sleep(1);
    });
    fprintf(stderr, "store_writer: not killed (%s)\n", ok ? "stored" : error.c_str());
    return 3;
}
