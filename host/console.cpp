#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t received_signal = 0;
bool stream_given_up[3] = {false, false, false};
std::string given_up_reason[3];

void give_up(int fd, const std::string& reason) {
    stream_given_up[fd] = true;
    if (given_up_reason[fd].empty()) given_up_reason[fd] = reason;
}

void on_signal(int sig) {
    if (received_signal != 0) _exit(128 + sig);
    received_signal = sig;
}

int64_t clock_ms(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void write_line(int fd, const std::string& text) {
    if (stream_given_up[fd]) return;
    const std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        short revents = 0;
        const int limit_ms = pending_signal() != 0 ? 1000 : 30000;
        const int ready = wait_fd(fd, POLLOUT, limit_ms, &revents);
        if (ready == -2) {
            // Finish the line quickly, or give it up.
            if (wait_fd(fd, POLLOUT, 0, &revents) != 1) {
                give_up(fd, "blocked when a signal came");
                return;
            }
        } else if (ready != 1 || (revents & (POLLERR | POLLNVAL)) != 0) {
            give_up(fd, ready == 0 ? "blocked for " + std::to_string(limit_ms / 1000) + " s" : "gone");
            return;
        }
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            give_up(fd, strerror(errno));
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked call returns with EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal ends a run like Ctrl-C: the record so far is kept.
    sigaction(SIGHUP, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}

int pending_signal() { return received_signal; }

int wait_fd(int fd, short events, int timeout_ms, short* revents) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &old);
    if (received_signal != 0) {
        // A pending signal counts only for waits that could take long.
        if (timeout_ms > 0) {
            sigprocmask(SIG_SETMASK, &old, nullptr);
            return -2;
        }
    }
    pollfd p{fd, events, 0};
    timespec limit{};
    if (timeout_ms < 0) timeout_ms = 0;
    limit.tv_sec = timeout_ms / 1000;
    limit.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
    // The old mask lets the signals in only while ppoll waits.
    const int r = ppoll(&p, 1, &limit, &old);
    const int saved = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (r < 0) return saved == EINTR ? -2 : -1;
    if (r == 0) return 0;
    if (revents != nullptr) *revents = p.revents;
    return 1;
}

int64_t monotonic_ms() { return clock_ms(CLOCK_MONOTONIC); }
int64_t wall_clock_ms() { return clock_ms(CLOCK_REALTIME); }

void out_line(const std::string& text) { write_line(STDOUT_FILENO, text); }
void err_line(const std::string& text) { write_line(STDERR_FILENO, text); }

void note_stdout_closed() { give_up(STDOUT_FILENO, "closed at the start"); }

std::string stdout_failure() { return stream_given_up[STDOUT_FILENO] ? given_up_reason[STDOUT_FILENO] : ""; }

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool read_stdin_line(std::string* line, size_t max_bytes, int timeout_ms) {
    line->clear();
    const int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        short revents = 0;
        const int ready = wait_fd(STDIN_FILENO, POLLIN, static_cast<int>(deadline - monotonic_ms()), &revents);
        if (ready != 1) return false;
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line->empty();
        if (c == '\n') return true;
        // An endless line (standard input on /dev/zero) is not read on.
        if (line->size() >= max_bytes) return false;
        *line += c;
    }
}
