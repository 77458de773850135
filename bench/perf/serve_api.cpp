// The station view's server under load, in this process:
//   /api/stations latency alone, then while four /api/yield requests run
//   without a window all the time (the database should hold many runs:
//   store_perf DB 0 makes a million);
//   resident memory under a hostile load (400 clients dripping their
//   request, 256 live pages, 8 clients sending a request that never ends)
//   and after they left.
//
//   perf_serve_api DB
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "web_client.h"
#include "web_server.h"

namespace {

using namespace web_client;

// The value is the whole process's, so it counts this program's own client connections and buffers
// along with the server's memory. For a line such as "VmRSS:   5120 kB", atol skips the blanks and
// stops at the unit, giving 5120; -1 means no such line was found.
long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Times are in milliseconds. n counts the failed requests too, and their times stay in the
// percentiles.
struct spread {
    double p50 = 0, p95 = 0, worst = 0;
    size_t n = 0, failed = 0;
};

// Sends the requests one after another, with a 20 ms pause that falls outside the timed span.
// count must be at least 1, because the percentiles index into the sorted times.
spread stations_latency(int port, int count) {
    std::vector<double> ms;
    spread s;
    for (int i = 0; i < count; ++i) {
        const auto t0 = clock_type::now();
        const answer a = request(port, "GET", "/api/stations", "", "", 10000);
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        if (a.status != 200) ++s.failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(ms.begin(), ms.end());
    s.n = ms.size();
    s.p50 = ms[ms.size() / 2];
    // With 100 samples this is index 95, with 200 it is index 190; the division rounds down, so
    // the index stays below the size.
    s.p95 = ms[ms.size() * 95 / 100];
    s.worst = ms.back();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: perf_serve_api DB\n");
        return 64;
    }
    web::serve_options o;
    o.db = argv[1];
    // Port 0 lets the system pick a free port, so the real number is read back once the server has
    // started.
    o.listen_port = 0;
    o.log_dir = "/tmp";
    web::station_server server(o);
    std::string error;
    if (!server.start(&error)) {
        fprintf(stderr, "perf_serve_api: %s\n", error.c_str());
        return 2;
    }
    const int port = server.bound_port();

    const spread alone = stations_latency(port, 100);
    printf("/api/stations alone: p50 %.1f ms p95 %.1f ms worst %.1f ms (%zu requests, %zu failed)\n", alone.p50,
           alone.p95, alone.worst, alone.n, alone.failed);
    fflush(stdout);

    std::atomic<bool> stop{false};
    std::atomic<int> yields{0}, yield_failed{0};
    std::atomic<long long> yield_ms{0};
    std::vector<std::thread> yielders;
    for (int i = 0; i < 4; ++i)
        yielders.emplace_back([&] {
            // The flag is looked at only between requests, so a yield under way when it is set
            // still finishes and is counted.
            while (!stop) {
                const auto t0 = clock_type::now();
                const answer a = request(port, "GET", "/api/yield", "", "", 60000);
                yield_ms += std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
                ++yields;
                if (a.status != 200) ++yield_failed;
            }
        });
    // Gives the yield requests time to get going before the first latency sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const spread loaded = stations_latency(port, 200);
    stop = true;
    // The threads hold references to the counters, and the totals are final only once all four
    // have ended.
    for (std::thread& t : yielders) t.join();
    printf("/api/stations while 4 yields run: p50 %.1f ms p95 %.1f ms worst %.1f ms (%zu requests, %zu failed; "
           "%d yields of %.0f ms on average, %d failed)\n",
           loaded.p50, loaded.p95, loaded.worst, loaded.n, loaded.failed, yields.load(),
           yields > 0 ? static_cast<double>(yield_ms) / yields : 0.0, yield_failed.load());
    fflush(stdout);

    // A hostile load.
    const long before = rss_kib();
    long peak = before;
    {
        // Both vectors belong to this block, so their connections are destroyed before the wait
        // and the last memory reading.
        std::vector<std::unique_ptr<conn>> drippers, pages;
        for (int i = 0; i < 400; ++i) {
            drippers.push_back(std::make_unique<conn>(port));
            // No blank line follows, so the request header stays unfinished.
            drippers.back()->send_all("GET / HTTP/1.1\r\n");
        }
        for (int i = 0; i < 256; ++i) {
            pages.push_back(std::make_unique<conn>(port));
            pages.back()->send_all("GET /events HTTP/1.1\r\n" + host_header(port) + "\r\n");
        }
        std::vector<std::thread> senders;
        for (int i = 0; i < 8; ++i)
            senders.emplace_back([port, i] {
                conn c(port);
                // Even clients never end the request line, odd ones never end a header line, as
                // the filler holds no line break.
                c.send_all(i % 2 == 0 ? "GET /" : "GET / HTTP/1.1\r\nX-Long: ");
                // Eight senders with 1 MiB each add about 8 MiB to this process's own resident
                // memory while they run.
                const std::string lot(1 << 20, 'a');
                for (int k = 0; k < 20; ++k) c.send_some(lot, 100);
            });
        const auto end = clock_type::now() + std::chrono::seconds(4);
        while (clock_type::now() < end) {
            for (auto& d : drippers) d->send_some("X", 0);
            // Sampled about every 200 ms, so a shorter spike in between can be missed.
            peak = std::max(peak, rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (std::thread& t : senders) t.join();
        peak = std::max(peak, rss_kib());
    }
    // After the next heartbeat (10 s).
    std::this_thread::sleep_for(std::chrono::seconds(12));
    const long after = rss_kib();
    printf("serve resident memory under a hostile load: before %ld kB peak %ld kB after %ld kB\n", before, peak, after);
    server.stop();
    return 0;
}
