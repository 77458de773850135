// Idle cost of bench_check's daemons in service: CPU time (user + system,
// all threads) of the tested-unit daemon and of the Golden relay over 10
// seconds without requests, after each has entered test mode on an
// emulated unit.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "guards.h"
#include "solvane.h"

using namespace bench;

namespace {

constexpr int kSeconds = 10;

Bytes frame_of(uint8_t code, const uint8_t* data, uint8_t n) {
    message_record rec;
    make_request(LINK_ADDRESS, code, n, data, &rec);
    uint8_t frame[FRAME_MAX];
    uint8_t kind = 0;
    prepare_frame(&rec, frame, &kind);
    return Bytes(frame, frame + frame_length(frame));
}

// Time on the CPU in nanoseconds of all threads; -1 when the process is gone.
long long cpu_ns(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (d == nullptr) return -1;
    long long sum = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::istringstream in(read_text_file(tasks + "/" + e->d_name + "/schedstat"));
        long long ns = 0;
        in >> ns;
        sum += ns;
    }
    closedir(d);
    return sum;
}

struct Daemon {
    const char* program;
    uint8_t request;  // test-mode request
    const uint8_t* guard;
    uint8_t ready;    // ready announcement
};

}  // namespace

int main(int argc, char** argv) {
    init(argc, argv);
    const long hz = sysconf(_SC_CLK_TCK);
    std::printf("bench_check daemons in service, idle for %d s (goal: below 1 %% of one core)\n", kSeconds);
    const Daemon daemons[] = {
        {"bench_check_tested", 41, guard_a, 43},
        {"bench_check_relay", 44, guard_b, 46},
    };
    for (const Daemon& d : daemons) {
        SolvaneUnit unit;
        HostEnd console = host_end(unit.ftdib());
        std::unique_ptr<Process> p = unit.start({d.program}, (kSeconds + 60) * 1000);
        if (!p->started()) {
            std::printf("%s: no namespace\n", d.program);
            return 1;
        }
        const Bytes request = frame_of(d.request, d.guard, GUARD_SIZE);
        const Bytes answer = frame_of(static_cast<uint8_t>(d.request + 1), nullptr, 0);
        bool answered = false;
        for (int i = 0; i < 20 && !answered; ++i) {
            console.write(request);
            answered = console.wait_for(answer, 1000);
        }
        if (!answered || !console.wait_for(frame_of(d.ready, nullptr, 0), 10000)) {
            std::printf("%s: did not enter test mode\n", d.program);
            return 1;
        }
        const int pid = p->host_pid_of(std::string(d.program).substr(0, 15));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long ticks0 = process_cpu_ticks(pid);
        const long long ns0 = cpu_ns(pid);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const long ticks = process_cpu_ticks(pid) - ticks0;
        const long long ns1 = cpu_ns(pid);
        if (pid <= 0 || ns0 < 0 || ns1 < 0) {
            std::printf("%s: the daemon was not there for the whole time\n", d.program);
            return 1;
        }
        const long long ns = ns1 - ns0;
        std::printf("%-19s: %6.3f %% of one core (utime+stime %ld ticks of 1/%ld s; %.1f ms on CPU in %.1f s)\n",
                    d.program, 100.0 * static_cast<double>(ns) / 1e9 / wall, ticks, hz,
                    static_cast<double>(ns) / 1e6, wall);
        std::fflush(stdout);
        p->stop();
    }
    return 0;
}
