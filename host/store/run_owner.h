// Who writes a run in progress: the host, and a lock file that the run's
// program holds (flock) while it goes on. The kernel lets the lock go when
// the program ends, however it ends, so any program on the host (in any
// process namespace) can tell a run whose program is gone. Runs of other
// hosts are told by their heartbeat.
#ifndef HOST_STORE_RUN_OWNER_H
#define HOST_STORE_RUN_OWNER_H

#include <cstdint>
#include <functional>
#include <string>

struct run_owner {
    std::string host_id;  // the machine's id (or its name)
    std::string lock;     // absolute path of the lock file its program holds
};

// This host's id.
std::string this_host_id();

// Takes the lock file (created when missing) and keeps it open: *fd holds
// it until closed. False with the reason.
bool hold_run_lock(const std::string& path, int* fd, std::string* error);
// Whether nobody holds the lock file (or it is missing).
bool run_lock_free(const std::string& path);

// A writer that has written nothing for this long is taken as gone (when
// its host cannot be asked: another machine's run). Writers write at least
// every kHeartbeatMs.
constexpr int64_t kHeartbeatMs = 10000;
constexpr int64_t kHeartbeatStaleMs = 60000;

// What is known of a run in progress.
struct run_in_progress {
    std::string run_id;
    std::string host_id;  // "" for a run of an older program
    std::string lock;
    bool has_heartbeat = false;
    int64_t heartbeat_ms = 0;
    int64_t start_ms = 0;
};

// Whether the run's program is gone, at wall time now_ms: on this host,
// when nobody holds its lock (lock_free); elsewhere (or without an owner),
// when it has written nothing for kHeartbeatStaleMs (an older program's
// run, without a heartbeat: when it is older than the longest run allows).
bool run_owner_gone(const run_in_progress& run, const std::string& host_id, int64_t now_ms, int64_t longest_run_ms,
                    const std::function<bool(const std::string& lock)>& lock_free);

#endif
