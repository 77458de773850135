// The station view's server (`bench_check_host serve`) under watch:
//   - its CPU use and resident memory with 50 pages open (Server-Sent
//     Events clients of /events, reading) and no run, over IDLE seconds;
//   - line to browser latency: a stand-in relay on a pseudo-terminal sends
//     a run of numbered lines, 100 ms apart, to `bench_check_host run`,
//     which stores them in the database that serve reads; each line's time
//     from its last byte written on the serial line to its arrival at an
//     events client, and at a page in headless Chromium (EventSource, by
//     tests/browser/events_latency.mjs; skipped when node is missing).
//
//   perf_station_view [--db TARGET] [--idle SECONDS] [--lines N]
//   (default: an SQLite file in a fresh folder, 60 s, 150 lines)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "fake_relay.h"
#include "host_support.h"
#include "serve_process.h"

namespace {

using clock_type = std::chrono::steady_clock;

const int kPages = 50;

// One events client: a socket with the request sent, its body de-chunked
// when the answer is chunked.
struct EventsClient {
    int fd = -1;
    std::string head, body, raw;
    bool in_body = false, chunked = false;
    size_t chunk_left = 0;
    bool chunk_crlf = false;

    bool open(int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAccept: text/event-stream\r\n\r\n";
        return write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
    }
    // Takes what the socket has; false at its end.
    bool take() {
        char buf[16384];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        raw.append(buf, static_cast<size_t>(n));
        if (!in_body) {
            const size_t end = raw.find("\r\n\r\n");
            if (end == std::string::npos) return true;
            head = raw.substr(0, end);
            raw.erase(0, end + 4);
            in_body = true;
            std::string lower = head;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
        }
        if (!chunked) {
            body += raw;
            raw.clear();
            return true;
        }
        for (;;) {
            if (chunk_crlf) {
                if (raw.size() < 2) return true;
                raw.erase(0, 2);
                chunk_crlf = false;
            }
            if (chunk_left == 0) {
                const size_t nl = raw.find("\r\n");
                if (nl == std::string::npos) return true;
                chunk_left = strtoul(raw.substr(0, nl).c_str(), nullptr, 16);
                raw.erase(0, nl + 2);
                if (chunk_left == 0) return false;
            }
            const size_t take = std::min(chunk_left, raw.size());
            body.append(raw, 0, take);
            raw.erase(0, take);
            chunk_left -= take;
            if (chunk_left == 0) chunk_crlf = true;
            if (raw.empty()) return true;
        }
    }
};

long rss_kb(int pid) {
    const std::string s = bench::read_text_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(s.c_str() + at + 6);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// The next line of a program's output that starts with `kind` (without
// it); "" at its end or after an "error" line. The script bounds its waits.
std::string line_of(FILE* f, const std::string& kind) {
    static char buf[1 << 20];
    while (fgets(buf, sizeof buf, f) != nullptr) {
        std::string l = buf;
        if (!l.empty() && l.back() == '\n') l.pop_back();
        if (l.compare(0, kind.size(), kind) == 0) return l.substr(kind.size());
        fprintf(stderr, "events_latency.mjs: %s\n", l.c_str());
        if (l.compare(0, 6, "error ") == 0) return "";
    }
    return "";
}

bench::RunSpec host(const std::vector<std::string>& args, int deadline_ms) {
    return host_support::host_spec(args, "", deadline_ms);
}

}  // namespace

int main(int argc, char** argv) {
    bench::init(argc, argv);
    std::string db;
    int idle_s = 60, n_lines = 150;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string o = argv[i];
        if (o == "--db") db = argv[i + 1];
        else if (o == "--idle") idle_s = atoi(argv[i + 1]);
        else if (o == "--lines") n_lines = atoi(argv[i + 1]);
    }
    char tmpl[] = "/tmp/perfview.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    struct removed_at_exit {
        std::string path;
        ~removed_at_exit() {
            const std::string rm = "rm -rf '" + path + "'";
            if (system(rm.c_str()) != 0) {
            }
        }
    } scratch{dir};
    if (db.empty()) db = dir + "/line.db";
    const bool sqlite = db.rfind("postgres", 0) != 0 && db.find('=') == std::string::npos;
    printf("database: %s\n", sqlite ? "SQLite file" : "PostgreSQL server");

    bench::Process serve(host({"--db", db, "--station", "perf", "serve", "--listen", "127.0.0.1:0"}, 3600000));
    int port = 0, pid = 0;
    if (!serve_listening(serve, &port, &pid)) return 1;

    // The pages: every client is read all the time, on one thread.
    std::vector<EventsClient> pages(kPages);
    for (EventsClient& c : pages)
        if (!c.open(port)) {
            fprintf(stderr, "an events client could not connect\n");
            return 1;
        }
    std::mutex mu;
    std::map<int, clock_type::time_point> seen;  // probe number -> arrival at page 0
    size_t scanned = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> closed{0};
    std::thread reader([&] {
        std::vector<pollfd> fds;
        for (EventsClient& c : pages) fds.push_back({c.fd, POLLIN, 0});
        while (!stop) {
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            const auto now = clock_type::now();
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (!pages[i].take()) {
                    fds[i].fd = -1;
                    ++closed;
                }
                if (i != 0) {
                    pages[i].body.clear();
                    continue;
                }
                std::lock_guard<std::mutex> lock(mu);
                std::string& b = pages[0].body;
                for (size_t at; (at = b.find("probe ", scanned)) != std::string::npos;) {
                    size_t end = at + 6;
                    while (end < b.size() && isdigit(static_cast<unsigned char>(b[end]))) ++end;
                    if (end == b.size()) break;  // the number may go on in the next read
                    const int n = atoi(b.c_str() + at + 6);
                    if (end > at + 6 && !seen.count(n)) seen[n] = now;
                    scanned = end;
                }
            }
        }
    });

    // Idle: every page open, no run.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long hz = sysconf(_SC_CLK_TCK);
    const long t0 = bench::process_cpu_ticks(pid);
    const auto w0 = clock_type::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    const long t1 = bench::process_cpu_ticks(pid);
    const double wall = std::chrono::duration<double>(clock_type::now() - w0).count();
    const double cpu_pct = 100.0 * static_cast<double>(t1 - t0) / static_cast<double>(hz) / wall;
    const long rss = rss_kb(pid);
    printf("serve CPU, %d pages open, no run, %.0f s: %.2f %% of one core (goal < 1 %%)\n", kPages, wall, cpu_pct);
    printf("serve resident memory, %d pages open: %ld kB\n", kPages, rss);
    printf("pages closed by the server while idle: %d\n", closed.load());

    // Latency: numbered lines 100 ms apart during a run.
    fake_options o;
    o.serial = "SLV-PERF-0000001";
    for (int i = 0; i < n_lines; ++i) o.run.push_back({100, "Latency probe " + std::to_string(i) + "\n"});
    o.run.push_back({100, "SuperB test pass.\n"});
    FakeRelay relay(o);
    if (!relay.ok()) {
        fprintf(stderr, "no pseudo-terminal for the relay\n");
        return 1;
    }
    // The page in Chromium, started without the emulation's preload.
    const std::string first = serve.out();
    const std::string base = first.substr(first.find("http://"), first.find('\n') - first.find("http://"));
    FILE* chromium = popen(("exec env -u LD_PRELOAD -u UMOCKDEV_DIR -u BENCH_PRELOADED node '" EVENTS_LATENCY_SCRIPT
                            "' '" + base + "' 2>&1").c_str(),
                           "r");
    const bool chromium_ready = chromium != nullptr && line_of(chromium, "ready") == "";
    if (!chromium_ready) fprintf(stderr, "the Chromium page did not start: its figure is left out\n");
    const auto system_minus_steady = std::chrono::system_clock::now().time_since_epoch() -
                                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                         clock_type::now().time_since_epoch());
    const bench::RunResult r =
        bench::run(host({"--db", db, "--station", "perf", "--port", relay.path(), "run", "--record-dir", dir}, 300000));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    reader.join();
    const std::vector<clock_type::time_point> sent = relay.line_times();
    std::vector<double> ms;
    {
        std::lock_guard<std::mutex> lock(mu);
        for (int i = 0; i < n_lines && i < static_cast<int>(sent.size()); ++i) {
            auto it = seen.find(i);
            if (it != seen.end()) ms.push_back(std::chrono::duration<double, std::milli>(it->second - sent[i]).count());
        }
    }
    // Arrivals at the Chromium page, in ms since the epoch, by probe number.
    std::vector<double> page_ms;
    if (chromium_ready) {
        const std::string seen_json = line_of(chromium, "seen ");
        for (size_t at = 0; (at = seen_json.find('"', at)) != std::string::npos;) {
            const int n = atoi(seen_json.c_str() + at + 1);
            const size_t colon = seen_json.find(':', at);
            if (colon == std::string::npos) break;
            const double t = atof(seen_json.c_str() + colon + 1);
            at = colon + 1;
            if (n < 0 || n >= n_lines || n >= static_cast<int>(sent.size())) continue;
            const double sent_ms = std::chrono::duration<double, std::milli>(
                                       std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                           sent[static_cast<size_t>(n)].time_since_epoch()) +
                                       system_minus_steady)
                                       .count();
            page_ms.push_back(t - sent_ms);
        }
    }
    if (chromium != nullptr) pclose(chromium);
    printf("run ended with status %d\n", r.status);
    printf("line to page latency: p50 %.1f ms, p95 %.1f ms, max %.1f ms (%zu of %d lines seen; goal p95 <= 300 ms)\n",
           percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1.0), ms.size(), n_lines);
    if (chromium_ready)
        printf("line to Chromium page latency: p50 %.1f ms, p95 %.1f ms, max %.1f ms (%zu of %d lines seen; goal p95 <= "
               "300 ms)\n",
               percentile(page_ms, 0.5), percentile(page_ms, 0.95), percentile(page_ms, 1.0), page_ms.size(), n_lines);

    serve.signal(SIGTERM);
    serve.wait(10000);
    for (EventsClient& c : pages)
        if (c.fd >= 0) close(c.fd);
    // Pages the server closed while idle make the figures meaningless.
    return ms.size() == static_cast<size_t>(n_lines) && closed == 0 ? 0 : 1;
}
