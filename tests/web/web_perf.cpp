// The station view's cost: the server (a process of its own) with PAGES live
// pages open and no run, for SECONDS: its CPU (from /proc/PID/stat) and
// resident memory; then the delay from a line stored (as run stores it) to
// its event on an open page, p50 and p95 over LINES lines.
// web_perf [--db TARGET] [--pages 50] [--seconds 60] [--lines 200]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line_store.h"
#include "web_server.h"

namespace {

using steady = std::chrono::steady_clock;

// Opens one live page on the loopback address and returns its socket, which the caller must close,
// or -1. The answer is left unread.
int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // The Host carries the port because the server's host check refuses an address without it.
    const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection the server has closed into an error here instead of a
    // SIGPIPE that would end the program. A short send counts as a failure.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// utime + stime in clock ticks, and VmRSS in KiB.
void usage_of(pid_t pid, long long* ticks, long* rss_kib) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program's name stands in parentheses and may hold spaces or a ')' itself, so fields are
    // counted from the last ')'. Skipping it and one space lands on field 3.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    *ticks = utime + stime;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    *rss_kib = 0;
    // The number follows the six characters of "VmRSS:"; atol skips the blanks before it and stops
    // at the unit. Without such a line the result stays 0.
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) *rss_kib = std::atol(line.c_str() + 6);
}

// Wall time, as a run's start_ms needs; the measured intervals use the steady clock.
int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string db;
    int pages = 50, seconds = 60, lines = 200;
    // Options are read in pairs. A last name without a value is not looked at, and an unknown name
    // is skipped with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--db") db = argv[i + 1];
        else if (a == "--pages") pages = std::atoi(argv[i + 1]);
        else if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
        else if (a == "--lines") lines = std::atoi(argv[i + 1]);
    }
    char dir[] = "/tmp/webperf.XXXXXX";
    if (db.empty()) {
        if (mkdtemp(dir) == nullptr) return 2;
        db = std::string(dir) + "/line.db";
    }
    std::string error;
    std::unique_ptr<line_store> store = line_store::open(db, &error);
    if (!store) {
        fprintf(stderr, "web_perf: %s\n", error.c_str());
        return 2;
    }
    // The pipe brings the port from the child, which listens on port 0 and so learns its number
    // only once it has started.
    int ports[2];
    if (pipe(ports) != 0) return 2;
    const pid_t server = fork();
    if (server == 0) {
        web::serve_options o;
        o.db = db;
        o.station = "perf";
        o.listen_port = 0;
        web::station_server s(o);
        if (!s.start(&error)) {
            fprintf(stderr, "web_perf: %s\n", error.c_str());
            _exit(2);
        }
        const int port = s.bound_port();
        if (write(ports[1], &port, sizeof port) != sizeof port) _exit(2);
        // The server works on while this thread sleeps, until the parent kills the process. The
        // child leaves by _exit, so it does not run the destructor of the store it inherited from
        // the parent.
        pause();
        _exit(0);
    }
    int port = 0;
    if (read(ports[0], &port, sizeof port) != sizeof port) return 2;
    std::vector<int> fds;
    for (int i = 0; i < pages; ++i) fds.push_back(connect_to(port));
    // Gives the server time to take in the pages, so that opening them is not counted as idle
    // cost.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long long t0 = 0, t1 = 0;
    long rss = 0;
    usage_of(server, &t0, &rss);
    const auto start = steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // This second reading replaces the first RSS, so the memory printed is that at the end of the
    // period.
    usage_of(server, &t1, &rss);
    const double spent = std::chrono::duration<double>(steady::now() - start).count();
    // Ticks become seconds and then a share of the time really spent: 30 ticks at 100 a second
    // over 60 s are 0.3 s, or 0.5 %.
    const double cpu = 100.0 * static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / spent;
    printf("idle, %d pages open, %.0f s: CPU %.2f %% of a core, RSS %ld KiB\n", pages, spent, cpu, rss);

    // Latency: one page reads; lines are stored one at a time, as run does.
    const int reader = fds.empty() ? connect_to(port) : fds[0];
    std::string in;
    const std::string id = "00000000-0000-4000-8000-0000000000ff";
    stored_run head;
    head.run_id = id;
    head.has_serial = true;
    head.serial_number = "PERF";
    head.station = "perf";
    head.port = "/dev/null";
    head.start_ms = wall_ms();
    if (!store->open_run(head, &error)) return 2;
    std::vector<double> delays;
    for (int i = 0; i < lines; ++i) {
        const std::string marker = "\"seq\":" + std::to_string(i) + ",";
        // Taken before the line is stored, so the delay includes the database write.
        const auto sent = steady::now();
        if (!store->add_lines(id, static_cast<size_t>(i), {{0.1 * i, "$SLV:line " + std::to_string(i), false}},
                              &error))
            return 2;
        // An event may arrive in several pieces, so the search runs over all that was received for
        // this line. If nothing comes for 5 s the wait ends and is still counted, as 5000 ms or
        // more.
        while (in.find(marker) == std::string::npos) {
            pollfd p{reader, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            char buf[65536];
            const ssize_t n = recv(reader, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        delays.push_back(std::chrono::duration<double, std::milli>(steady::now() - sent).count());
        in.clear();
        // Lines come at uneven times from a real unit.
        std::this_thread::sleep_for(std::chrono::milliseconds(37 + (i * 53) % 150));
    }
    std::sort(delays.begin(), delays.end());
    // Needs the sorted order. The index is rounded down: for 200 lines p95 is element 189 (0.95 *
    // 199 = 189.05) and p50 is element 99.
    const auto at = [&](double q) { return delays[static_cast<size_t>(q * (delays.size() - 1))]; };
    printf("line stored to event on a page, %d lines: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n", lines, at(0.5),
           at(0.95), delays.back());
    kill(server, SIGKILL);
    // Waits until the server is really gone, so it no longer has the database open when the files
    // are removed.
    waitpid(server, nullptr, 0);
    for (int fd : fds) close(fd);
    if (dir[sizeof dir - 2] != 'X') {
        // The store is closed before its files go. SQLite may have left its -wal and -shm files
        // beside the database, and rmdir works only on an empty directory.
        store.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) unlink((db + suffix).c_str());
        rmdir(dir);
    }
    return 0;
}
