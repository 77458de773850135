// Benchmark: brisk_can_tx on the emulated unit.
//  1. Schedule accuracy: 1000 messages 2 ms apart sent once on channel 0; the
//     time from the first to the last frame on the emulated bus beside the
//     ideal 1.998 s (goal: within 5 ms).
//  2. Stop latency: SIGINT during a 60 s delay; the time until the main
//     thread starts closing the channel and until the program has ended
//     (goal: within 100 ms). Closing waits for the library's receive thread
//     to finish its current read.
//
//   can_tx_schedule [runs]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "canbus.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    bench::init(argc, argv);
    int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    if (runs < 1) runs = 1;

    bench::UsbDevice& dev = bench::add_usb_device(bench::application_device(1));
    bench::CanBus bus;
    bench::CanBridge bridge(dev);
    const int channel = bridge.attach(0x07, bus, "channel0");

    std::mutex mu;
    std::vector<Clock::time_point> times;
    bus.add_node("clock", [&](const bench::Bytes&, int from) {
        if (from != channel) return;
        std::lock_guard<std::mutex> lock(mu);
        times.push_back(Clock::now());
    });

    char pattern[] = "/tmp/cantx_sched.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = pattern;
    {
        std::ofstream out(dir + "/schedule.txt");
        for (int i = 0; i < 1000; ++i) out << "m e " << (0x100 + i) << " 1 " << (i & 0xFF) << " 2\n";
        std::ofstream longdelay(dir + "/long.txt");
        longdelay << "m e 1 0 60000\n";
    }

    const double ideal_ms = 1998.0;
    std::vector<double> errors;
    for (int r = 0; r < runs; ++r) {
        {
            std::lock_guard<std::mutex> lock(mu);
            times.clear();
        }
        bench::RunSpec spec;
        spec.argv = {bench::program_path("brisk_can_tx"), "-0", "schedule.txt", "-q"};
        spec.cwd = dir;
        spec.deadline_ms = 60000;
        bench::RunResult result = bench::run(spec);
        std::lock_guard<std::mutex> lock(mu);
        if (!result.exited || result.status != 0 || times.size() != 1000) {
            std::printf("schedule run %d: failed (status %d, %zu frames)\n", r + 1, result.status, times.size());
            continue;
        }
        double span = ms_between(times.front(), times.back());
        double worst_gap = 0;
        for (size_t i = 1; i < times.size(); ++i) worst_gap = std::max(worst_gap, ms_between(times[i - 1], times[i]));
        errors.push_back(span - ideal_ms);
        std::printf("schedule run %d: first to last frame %.3f ms (ideal %.3f ms, off by %+.3f ms), longest gap %.3f ms\n",
                    r + 1, span, ideal_ms, span - ideal_ms, worst_gap);
    }
    if (!errors.empty()) {
        double worst = 0;
        for (double e : errors) worst = std::max(worst, std::abs(e));
        std::printf("schedule accuracy: worst |error| %.3f ms over %zu runs (goal within 5 ms)\n", worst, errors.size());
    }

    std::vector<double> latencies;
    std::vector<double> wake_latencies;
    for (int r = 0; r < runs; ++r) {
        bench::RunSpec spec;
        spec.argv = {bench::program_path("brisk_can_tx"), "-0", "long.txt"};
        spec.cwd = dir;
        spec.deadline_ms = 70000;
        bench::Process p(spec);
        if (!p.wait_for_out("endpoint 7", 10000)) {
            std::printf("stop run %d: program did not open the channel\n", r + 1);
            continue;
        }
        // Signal at different points of the receive thread's read.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + (r * 73) % 211));
        Clock::time_point start = Clock::now();
        p.signal(SIGINT);
        // The main thread wakes and starts closing the channel ...
        bench::wait_until([&] { return p.err().find("WAITING for thread") != std::string::npos; }, 10000);
        double woken = ms_between(start, Clock::now());
        // ... the receive thread ends, the program prints its last line ...
        p.wait_for_out("finished (0)", 10000);
        double finished = ms_between(start, Clock::now());
        // ... and the process (and its namespace) is gone.
        bool ended = p.wait(10000);
        double latency = ms_between(start, Clock::now());
        bench::RunResult result = p.result();
        std::printf("stop run %d: SIGINT to closing %.1f ms, to last line %.1f ms, to end %.1f ms (%s, status %d)\n",
                    r + 1, woken, finished, latency, ended ? "ended" : "still running", result.status);
        if (ended) {
            latencies.push_back(latency);
            wake_latencies.push_back(woken);
        }
    }
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        std::sort(wake_latencies.begin(), wake_latencies.end());
        std::printf("stop latency: to closing median %.1f ms, worst %.1f ms; to end median %.1f ms, worst %.1f ms "
                    "(goal within 100 ms)\n",
                    wake_latencies[wake_latencies.size() / 2], wake_latencies.back(), latencies[latencies.size() / 2],
                    latencies.back());
    }

    std::string cmd = "rm -rf '" + dir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
