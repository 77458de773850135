#include "run_owner.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

namespace {

std::string first_line_of(const char* path, size_t max) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text(max, '\0');
    const ssize_t n = read(fd, &text[0], max);
    close(fd);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const size_t nl = text.find('\n');
    if (nl != std::string::npos) text.resize(nl);
    return text;
}

}  // namespace

std::string process_start_ticks(const std::string& pid) {
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "";
    const std::string stat = first_line_of(("/proc/" + pid + "/stat").c_str(), 1024);
    // "pid (comm) state ...": the name may hold spaces and parentheses;
    // fields are counted after its last ")".
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return "";
    size_t pos = close_paren + 2;
    for (int field = 3; field < 22 && pos != std::string::npos; ++field) {
        pos = stat.find(' ', pos);
        if (pos != std::string::npos) ++pos;
    }
    if (pos == std::string::npos) return "";
    const size_t end = stat.find(' ', pos);
    return stat.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

run_owner this_process() {
    run_owner o;
    o.host_id = first_line_of("/etc/machine-id", 64);
    if (o.host_id.empty()) {
        char name[HOST_NAME_MAX + 1] = {};
        if (gethostname(name, sizeof name - 1) == 0) o.host_id = name;
    }
    const std::string pid = std::to_string(getpid());
    o.process = first_line_of("/proc/sys/kernel/random/boot_id", 64) + ":" + pid + ":" + process_start_ticks(pid);
    return o;
}

bool run_owner_gone(const run_in_progress& run, const run_owner& self, int64_t now_ms, int64_t longest_run_ms,
                    const std::function<std::string(const std::string& pid)>& start_ticks_of) {
    if (!run.host_id.empty() && run.host_id == self.host_id) {
        const size_t a = run.process.find(':');
        const size_t b = a == std::string::npos ? std::string::npos : run.process.find(':', a + 1);
        const size_t self_a = self.process.find(':');
        if (b != std::string::npos && self_a != std::string::npos) {
            if (run.process.compare(0, a, self.process, 0, self_a) != 0) return true;  // another boot
            const std::string pid = run.process.substr(a + 1, b - a - 1);
            const std::string ticks = run.process.substr(b + 1);
            return ticks.empty() || start_ticks_of(pid) != ticks;
        }
    }
    if (run.has_heartbeat) return now_ms - run.heartbeat_ms > kHeartbeatStaleMs;
    return now_ms - run.start_ms > longest_run_ms + kHeartbeatStaleMs;
}
