// Who writes a run in progress: the host, and the process on that host's
// boot (its id and start time, which no later process shares). Kept with
// the run so that a run whose program is gone can be told from one that
// still goes on.
#ifndef HOST_STORE_RUN_OWNER_H
#define HOST_STORE_RUN_OWNER_H

#include <cstdint>
#include <functional>
#include <string>

struct run_owner {
    std::string host_id;  // the machine's id (or its name)
    std::string process;  // "BOOT_ID:PID:START_TICKS"
};

// This process.
run_owner this_process();

// A writer that has written nothing for this long is taken as gone (when
// its host cannot be asked: another machine's run). Writers write at least
// every kHeartbeatMs.
constexpr int64_t kHeartbeatMs = 10000;
constexpr int64_t kHeartbeatStaleMs = 60000;

// What is known of a run in progress.
struct run_in_progress {
    std::string run_id;
    std::string host_id;   // "" for a run of an older program
    std::string process;
    bool has_heartbeat = false;
    int64_t heartbeat_ms = 0;
    int64_t start_ms = 0;
};

// Whether the run's program is gone, at wall time now_ms: on this host, when
// its process (the same id and start time) no longer runs; elsewhere (or
// without an owner), when it has written nothing for kHeartbeatStaleMs (an
// older program's run: when it is older than the longest run allows).
// start_ticks_of(pid) gives a process's start time on this host, or "" when
// there is none.
bool run_owner_gone(const run_in_progress& run, const run_owner& self, int64_t now_ms, int64_t longest_run_ms,
                    const std::function<std::string(const std::string& pid)>& start_ticks_of);

// A process's start time (field 22 of /proc/PID/stat), or "".
std::string process_start_ticks(const std::string& pid);

#endif
