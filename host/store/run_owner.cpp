/*
 * Tells whether the program writing a run is still there. That program takes an exclusive flock
 * and keeps the descriptor open; a checker on the same host probes the lock. For other runs only
 * times can be compared.
 */
#include "run_owner.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

std::string this_host_id() {
    std::string id;
    const int fd = open("/etc/machine-id", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[64];
        const ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        if (n > 0) id.assign(buf, static_cast<size_t>(n));
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    }
    // Without a readable machine id the host name serves; if both fail the id stays empty and
    // matches no run.
    if (id.empty()) {
        char name[HOST_NAME_MAX + 1] = {};
        if (gethostname(name, sizeof name - 1) == 0) id = name;
    }
    return id;
}

bool hold_run_lock(const std::string& path, int* fd, std::string* error) {
    *fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (*fd < 0) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    if (flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        *error = "cannot lock " + path + ": " + strerror(errno);
        close(*fd);
        *fd = -1;
        return false;
    }
    return true;
}

bool run_lock_free(const std::string& path) {
    // A missing file counts as free, any other open failure as held.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT;
    const bool free = flock(fd, LOCK_SH | LOCK_NB) == 0;
    close(fd);
    return free;
}

bool run_owner_gone(const run_in_progress& run, const std::string& host_id, int64_t now_ms, int64_t longest_run_ms,
                    const std::function<bool(const std::string& lock)>& lock_free) {
    // A relative lock path would resolve against the checker's own folder, so only absolute ones
    // are probed.
    if (!run.host_id.empty() && run.host_id == host_id && !run.lock.empty() && run.lock[0] == '/')
        return lock_free(run.lock);
    // A heartbeat 60000 ms old still counts as alive; 60001 does not.
    if (run.has_heartbeat) return now_ms - run.heartbeat_ms > kHeartbeatStaleMs;
    return now_ms - run.start_ms > longest_run_ms + kHeartbeatStaleMs;
}
