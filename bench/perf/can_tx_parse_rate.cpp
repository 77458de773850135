// Benchmark: parse rate of the message description parser on a file of one
// million lines (a mix of message lines with and without delays, and a few
// comments), in MB/s. Goal: at least 50 MB/s.
//
//   can_tx_parse_rate [lines] [runs]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <algorithm>

#include "parser.h"

int main(int argc, char** argv) {
    long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    // The median and worst figures below need at least one rate.
    if (runs < 1) runs = 1;

    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/can_tx_parse_rate_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    FILE* out = fdopen(fd, "w");
    for (long i = 0; i < lines; ++i) {
        if (i % 50 == 0) {
            std::fprintf(out, "# block %ld\n", i / 50);
        } else if (i % 3 == 0) {
            std::fprintf(out, "m e 0x%08lX 8 0xF0 0x1F 0x7D 0x80 0xFC 0xFF 0xFF 0x%02lX %ld\n",
                         i & 0x1FFFFFFF, i & 0xFF, i % 1000);
        } else if (i % 3 == 1) {
            std::fprintf(out, "r s %ld 4 1 2 3 %ld\r\n", i & 0x3FFFFFF, i & 0xFF);
        } else {
            std::fprintf(out, "m\te 0x%lx 2 010 0x%lx 2\n", i & 0xFFFF, i & 0x7F);
        }
    }
    // Taken before fclose, while the stream is still open; it counts buffered output too and is
    // the size each rate is computed from.
    long bytes = std::ftell(out);
    std::fclose(out);

    std::vector<double> rates;
    size_t records = 0;
    for (int r = 0; r < runs; ++r) {
        // A new parser for each run, built before the clock starts, so only Messages() is timed.
        parser p(path);
        auto start = std::chrono::steady_clock::now();
        CAN_MSG_TX_LIST* list = p.Messages();
        auto end = std::chrono::steady_clock::now();
        if (list == nullptr) {
            std::fprintf(stderr, "read failed: %d\n", p.nGetLastError());
            unlink(path);
            return 1;
        }
        records = list->size();
        double seconds = std::chrono::duration<double>(end - start).count();
        // For example, 40000000 bytes in 0.5 s is 80 MB/s.
        double rate = bytes / seconds / 1e6;
        std::printf("run %d: %.3f s, %.1f MB/s\n", r + 1, seconds, rate);
        rates.push_back(rate);
    }
    unlink(path);
    // Ascending order puts the worst rate first. The median is at size / 2: index 2 for 5 runs,
    // and also for 4, where it is the upper of the middle two.
    std::sort(rates.begin(), rates.end());
    std::printf("parse rate: %ld lines, %.1f MB, %zu records: median %.1f MB/s, worst %.1f MB/s (goal >= 50 MB/s)\n",
                lines, bytes / 1e6, records, rates[rates.size() / 2], rates.front());
    return 0;
}
