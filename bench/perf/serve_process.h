// The benchmarks' serve: waits for its first line and reads the port it
// listens on and its process id (on the host) from it.
#ifndef BENCH_PERF_SERVE_PROCESS_H
#define BENCH_PERF_SERVE_PROCESS_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench.h"

inline bool serve_listening(bench::Process& serve, int* port, int* pid) {
    if (!serve.wait_for_out("\n", 30000)) {
        fprintf(stderr, "serve did not start: %s%s\n", serve.out().c_str(), serve.err().c_str());
        return false;
    }
    const std::string first = serve.out();
    const size_t colon = first.find(':', first.find("127.0.0.1"));
    *port = colon == std::string::npos ? 0 : atoi(first.c_str() + colon + 1);
    // The command name is cut to 15 characters.
    *pid = serve.host_pid_of(std::string("bench_check_host").substr(0, 15));
    if (*port <= 0 || *pid <= 0) {
        fprintf(stderr, "no port or process: %s\n", first.c_str());
        return false;
    }
    return true;
}

#endif
