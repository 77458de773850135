/*
 * Launches one child run at a time and watches it from a thread of its own. start checks the port,
 * makes a log, spawns the program and leaves a reaper thread in waitpid; the reaper clears child_
 * when the run ends and reports an early failure with the log's last line. child_, guarded by m_,
 * is nonzero while a run counts as in progress, and both start and stop decide by it.
 */
#include "launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "util.h"
#include "web_feed.h"

extern char** environ;

namespace web {

namespace {

// The last line of the log's last kReasonTailMax bytes, for a reason.
std::string log_tail(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "";
    const off_t size = lseek(fd, 0, SEEK_END);
    // A log of 2000 bytes is read from offset 1488, a shorter one from 0.
    const off_t from = size > static_cast<off_t>(launcher::kReasonTailMax) ? size - launcher::kReasonTailMax : 0;
    std::string text(static_cast<size_t>(size - from), '\0');
    const ssize_t n = pread(fd, &text[0], text.size(), from);
    close(fd);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Trailing line ends are gone by now, so this newline is the one before the last line. With
    // none in the tail, all that was read is kept, even if it starts mid-line.
    const size_t nl = text.rfind('\n');
    if (nl != std::string::npos) text = text.substr(nl + 1);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text;
}

}  // namespace

launcher::result launcher::start(pid_t* pid_out, std::string* reason) {
    // Held to the end of start: the reaper needs m_ to clear child_, so even a run that ends at
    // once cannot do so before child_ is set below.
    std::lock_guard<std::mutex> lock(m_);
    if (child_ != 0) {
        *reason = "a run is in progress on " + s_.port;
        return result::busy;
    }
    // child_ is 0, so an earlier reaper is past its use of m_ and joining it under the lock cannot
    // deadlock; it may still be in on_failed_, which is waited for. Assigning to a thread that is
    // still joinable would end the program.
    if (reaper_.joinable()) reaper_.join();
    struct stat st {};
    if (stat(s_.port.c_str(), &st) != 0) {
        *reason = "no such port: " + s_.port + " (" + strerror(errno) + ")";
        return result::refused;
    }
    if (!S_ISCHR(st.st_mode)) {
        *reason = s_.port + " is not a serial port";
        return result::refused;
    }
    // A folder that exists already is fine. Only the last part of the path is made, so a missing
    // parent is a failure.
    if (mkdir(s_.log_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *reason = "cannot make the folder " + s_.log_dir + ": " + strerror(errno);
        return result::failed;
    }
    const std::string log = s_.log_dir + "/serve-run-" + std::to_string(wall_clock_ms()) + ".log";
    // O_EXCL makes a second start in the same millisecond fail instead of writing into the other
    // run's log.
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        *reason = "cannot make the run's log " + log + ": " + strerror(errno);
        return result::failed;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These actions run in the child in this order: the log must be copied to 1 and 2 before
    // everything from 3 up is closed.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
    // Nothing of the server but 0-2: not its listening socket, not a
    // client's connection, not its database.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, signals as a fresh program has them.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    // Without its flag, each attribute set above is ignored. Group 0 makes the child's pid its
    // group id, which is what lets stop signal the whole group with -pid.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The database goes in the environment, not the arguments: a
    // PostgreSQL target may hold a password, and every user can read a
    // process's arguments.
    std::vector<std::string> args = {"bench_check_host", "--station", s_.station, "--port", s_.port, "run"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn; the same
    // holds for db_env and envp.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string db_env = "BENCH_CHECK_DB=" + s_.db;
    // An inherited BENCH_CHECK_DB is left out, so that the child finds one value only.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "BENCH_CHECK_DB=", 15) != 0) envp.push_back(*e);
    envp.push_back(&db_env[0]);
    envp.push_back(nullptr);
    pid_t pid = 0;
    // The error comes back as the result, not in errno.
    const int rc = posix_spawn(&pid, s_.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(log_fd);
    if (rc != 0) {
        *reason = std::string("cannot start the run: ") + strerror(rc);
        return result::failed;
    }
    child_ = pid;
    *pid_out = pid;
    const auto started = std::chrono::steady_clock::now();
    reaper_ = std::thread([this, pid, started, log] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const auto took = std::chrono::steady_clock::now() - started;
        {
            // Cleared in a block of its own, so that on_failed_ below runs without m_.
            std::lock_guard<std::mutex> l(m_);
            child_ = 0;
        }
        // Exit status 0 and death by SIGTERM or SIGKILL, the signals stop sends, are no failures.
        // Status 3 after 800 ms is reported; the same status after 6 s is not.
        const bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0) &&
                            !(WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGKILL));
        if (failed && took < std::chrono::milliseconds(kEarlyFailureMs) && on_failed_) {
            std::string why = WIFEXITED(status) ? "the run ended at once with status " + std::to_string(WEXITSTATUS(status))
                                                : "the run was ended at once by signal " + std::to_string(WTERMSIG(status));
            const std::string tail = log_tail(log);
            if (!tail.empty()) why += ": " + tail;
            on_failed_(why);
        }
    });
    return result::started;
}

void launcher::stop() {
    pid_t pid = 0;
    {
        std::lock_guard<std::mutex> lock(m_);
        pid = child_;
    }
    if (pid != 0) {
        // The run stores itself as interrupted; one that does not end in
        // 10 s is killed.
        kill(-pid, SIGTERM);
        // 100 waits of 100 ms make the 10 s. m_ is let go during each sleep, since the reaper
        // needs it to clear child_.
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_);
                if (child_ == 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::lock_guard<std::mutex> lock(m_);
        if (child_ != 0) kill(-pid, SIGKILL);
    }
    // Done without m_ for the same reason, and also when no run is in progress: a finished reaper
    // still has to be joined before the thread object is destroyed.
    if (reaper_.joinable()) reaper_.join();
}

}  // namespace web
