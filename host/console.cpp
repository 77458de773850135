#include "console.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "util.h"

namespace {

volatile sig_atomic_t received_signal = 0;
bool stream_given_up[3] = {false, false, false};
std::string given_up_reason[3];

// Standard output goes through a bounded queue and a writer thread of its
// own, so that an output nobody reads never holds up the port. Made once
// and never destroyed: the writer may still wait on it at exit.
struct out_queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    size_t bytes = 0;
    bool busy = false;         // the writer holds a line it is writing
    bool started = false;
    size_t dropped = 0;        // lines dropped since the last note
    size_t dropped_total = 0;  // lines never shown
};
constexpr size_t kOutQueueMax = 256 * 1024;

out_queue& queue() {
    static out_queue* q = new out_queue;
    return *q;
}

// Call with the queue's lock held when fd is standard output.
void give_up_locked(int fd, const std::string& reason) {
    stream_given_up[fd] = true;
    if (given_up_reason[fd].empty()) given_up_reason[fd] = reason;
}

void give_up(int fd, const std::string& reason) {
    std::lock_guard<std::mutex> lock(queue().mu);
    give_up_locked(fd, reason);
}

volatile sig_atomic_t second_held = 0;    // a second signal waits (the result is being written)
volatile sig_atomic_t second_signal = 0;  // the second signal that waits

void on_signal(int sig) {
    if (received_signal != 0) {
        if (second_held == 0) _exit(128 + sig);
        second_signal = sig;
        return;
    }
    received_signal = sig;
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

// Writes all of text to fd, waiting as long as it takes; "" or why not.
std::string write_all_blocking(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return strerror(errno);
            if ((p.revents & (POLLERR | POLLNVAL)) != 0) return "gone";
            continue;
        }
        return n == 0 ? "gone" : strerror(errno);
    }
    return "";
}

void writer_loop() {
    out_queue& q = queue();
    std::unique_lock<std::mutex> lock(q.mu);
    for (;;) {
        q.cv.wait(lock, [&] { return !q.lines.empty(); });
        std::string line = std::move(q.lines.front());
        q.lines.pop_front();
        q.bytes -= line.size();
        q.busy = true;
        lock.unlock();
        const std::string failure = write_all_blocking(STDOUT_FILENO, line);
        lock.lock();
        q.busy = false;
        if (!failure.empty()) {
            give_up_locked(STDOUT_FILENO, failure);
            q.dropped_total += q.lines.size();
            q.lines.clear();
            q.bytes = 0;
        }
        q.cv.notify_all();
    }
}

// With the queue's lock held.
void start_writer_locked() {
    out_queue& q = queue();
    if (q.started) return;
    q.started = true;
    // Signals go to the main thread, whose waits they must end.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread(writer_loop).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Waits up to limit_ms until the queue is written out; true when it is.
bool wait_written(int limit_ms) {
    out_queue& q = queue();
    std::unique_lock<std::mutex> lock(q.mu);
    return q.cv.wait_for(lock, std::chrono::milliseconds(limit_ms),
                         [&] { return stream_given_up[STDOUT_FILENO] || (q.lines.empty() && !q.busy); });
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

void hold_second_signal(bool hold) {
    second_held = hold ? 1 : 0;
    if (!hold && second_signal != 0) _exit(128 + second_signal);
}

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

void out_line(const std::string& text) {
    out_queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mu);
    if (stream_given_up[STDOUT_FILENO]) return;
    start_writer_locked();
    if (q.bytes + text.size() + 1 > kOutQueueMax) {
        ++q.dropped;
        ++q.dropped_total;
        return;
    }
    if (q.dropped > 0) {
        const std::string note = "(" + std::to_string(q.dropped) + " lines not shown: standard output was blocked)\n";
        q.lines.push_back(note);
        q.bytes += note.size();
        q.dropped = 0;
    }
    q.lines.push_back(text + "\n");
    q.bytes += text.size() + 1;
    q.cv.notify_all();
}

void err_line(const std::string& text) {
    // What standard output has so far comes first (on a shared terminal),
    // unless it is blocked.
    wait_written(200);
    write_line(STDERR_FILENO, text);
}

bool flush_output(int limit_ms) {
    if (wait_written(limit_ms)) return stdout_failure().empty();
    out_queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mu);
    give_up_locked(STDOUT_FILENO, "blocked for " + std::to_string((limit_ms + 999) / 1000) + " s");
    q.dropped_total += q.lines.size() + (q.busy ? 1 : 0);
    q.lines.clear();
    q.bytes = 0;
    return false;
}

size_t output_lines_dropped() {
    std::lock_guard<std::mutex> lock(queue().mu);
    return queue().dropped_total;
}

void note_stdout_closed() { give_up(STDOUT_FILENO, "closed at the start"); }

std::string stdout_failure() {
    std::lock_guard<std::mutex> lock(queue().mu);
    return stream_given_up[STDOUT_FILENO] ? given_up_reason[STDOUT_FILENO] : "";
}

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
