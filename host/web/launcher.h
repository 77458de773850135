// The run that the station view's Start button launches: the host program
// itself, on this station's port, in a process group of its own, with its
// output in a log file and no descriptor of the server but 0-2 (a run left
// behind after the server ends holds no port or connection of it).
#ifndef HOST_WEB_LAUNCHER_H
#define HOST_WEB_LAUNCHER_H

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace web {

struct launch_settings {
    std::string program;   // what a start runs
    std::string station;   // --station
    std::string port;      // --port: the Golden unit's port
    std::string db;        // given in the environment (BENCH_CHECK_DB)
    std::string log_dir;   // the run's output goes to a file here
};

class launcher {
public:
    // A run that ends within this time of its start with a failure is a
    // start that failed: on_failed is told why.
    static constexpr int kEarlyFailureMs = 5000;
    // How much of the run's log ends the reason given then.
    static constexpr size_t kReasonTailMax = 512;

    launcher(launch_settings settings, std::function<void(const std::string& reason)> on_failed)
        : s_(std::move(settings)), on_failed_(std::move(on_failed)) {}
    ~launcher() { stop(); }

    enum class result { started, busy, refused, failed };
    // Starts a run. busy: one is in progress; refused: it cannot start here
    // (no such port); failed: the log or the process could not be made.
    // *reason says why when not started.
    result start(pid_t* pid, std::string* reason);
    // Ends a run in progress (SIGTERM to its group, SIGKILL after 10 s).
    void stop();

private:
    launch_settings s_;
    std::function<void(const std::string&)> on_failed_;
    std::mutex m_;
    pid_t child_ = 0;
    std::thread reaper_;
};

}  // namespace web

#endif
