// Idle cost of the USB daemons: CPU time (user + system) of each daemon
// process over 10 seconds of waiting with no messages, for a time limit of
// 1000 ms and for waits without limit.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "unit_inputs.h"

using namespace bench;
using namespace bench::unit_inputs;

namespace {

constexpr int kSeconds = 10;

std::string read_text(const std::string& path) { return bench::read_text_file(path); }

// The pid as the host sees it, which the /proc paths and the tick count here need; a pid from
// inside the namespace would name another process or none.
int find_in_namespace(const Process& p, const std::string& comm) { return p.host_pid_of(comm); }

long cpu_ticks(int pid) { return bench::process_cpu_ticks(pid); }

// Time on the CPU in nanoseconds of all threads (finer than the ticks);
// -1 when the process is gone.
long long cpu_ns(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (d == nullptr) return -1;
    long long sum = 0;
    // One entry per thread, so the sum covers the whole process; the check on the dot skips "."
    // and "..".
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::istringstream in(read_text(tasks + "/" + e->d_name + "/schedstat"));
        // The first field of schedstat is the thread's time on the CPU in nanoseconds; if nothing
        // can be read, ns stays 0 and the thread adds nothing.
        long long ns = 0;
        in >> ns;
        sum += ns;
    }
    closedir(d);
    return sum;
}

// A daemon to measure: args follow the program name, and a read pending on endpoint is the sign
// that it has started and waits.
struct Daemon {
    std::string name;
    std::vector<std::string> args;
    uint8_t endpoint;
};

}  // namespace

int main(int argc, char** argv) {
    init(argc, argv);
    UsbDevice& dev = add_usb_device(processor2_device());
    const long hz = sysconf(_SC_CLK_TCK);

    std::printf("Idle CPU use over %d s, no messages (goal: below 1 %% of one core)\n", kSeconds);
    for (const std::string timeout : {"1000", "0"}) {
        const std::vector<Daemon> daemons = {
            {"slv_seatswitch", {timeout, "0"}, kSeatSwitchIn},
            {"slv_haltwatch", {timeout}, kPowerIn},
        };
        // procs and pids run parallel to daemons: index i means the same daemon in all three.
        std::vector<std::unique_ptr<Process>> procs;
        std::vector<int> pids;
        for (const Daemon& d : daemons) {
            RunSpec s;
            s.argv = {program_path(d.name)};
            s.argv.insert(s.argv.end(), d.args.begin(), d.args.end());
            s.stand_ins = {{"/usr/bin/seat_switch_notification.sh", "exit 0"}};
            // 40 s for 10 s of measuring: the start-up waits take at most 2 x 5 s per daemon, 20 s
            // for both, and the settling second makes 31 s.
            s.deadline_ms = (kSeconds + 30) * 1000;
            procs.push_back(std::make_unique<Process>(s));
        }
        for (size_t i = 0; i < daemons.size(); ++i) {
            // Set inside the second wait's condition, so it is a real pid whenever up is true.
            int pid = -1;
            // Once it waits, the halt daemon's starting process has gone.
            const bool up = wait_until([&] { return dev.in_flight(daemons[i].endpoint) > 0; }, 5000) &&
                            wait_until([&] { return (pid = find_in_namespace(*procs[i], daemons[i].name)) > 0; }, 5000);
            if (!up) {
                std::printf("%s: did not come up waiting\n", daemons[i].name.c_str());
                return 1;
            }
            pids.push_back(pid);
        }
        // Keeps the work of starting up out of the measured span.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<long> ticks0;
        std::vector<long long> ns0;
        for (int pid : pids) {
            ticks0.push_back(cpu_ticks(pid));
            ns0.push_back(cpu_ns(pid));
        }
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        // The time that really passed, as sleep_for may last longer than asked.
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (size_t i = 0; i < pids.size(); ++i) {
            const long ticks = cpu_ticks(pids[i]) - ticks0[i];
            const long long ns1 = cpu_ns(pids[i]);
            // Comparing the pid also catches a daemon replaced by a new process of the same name,
            // whose counters would not continue from ns0.
            if (ns1 < 0 || ns0[i] < 0 || find_in_namespace(*procs[i], daemons[i].name) != pids[i]) {
                std::printf("%s: the daemon process was not there for the whole time\n", daemons[i].name.c_str());
                return 1;
            }
            const long long ns = ns1 - ns0[i];
            // For example, 20,000,000 ns over 10 s is 0.2 % of a core, yet only 2 ticks at 100
            // ticks a second.
            std::printf("%-15s timeout %-5s: %6.3f %% of one core (utime+stime %ld ticks of 1/%ld s; %.1f ms on CPU in %.1f s)\n",
                        daemons[i].name.c_str(), timeout.c_str(), 100.0 * static_cast<double>(ns) / 1e9 / wall,
                        ticks, hz, static_cast<double>(ns) / 1e6, wall);
        }
        std::fflush(stdout);
        // The next pass waits for reads on the same endpoints, so a daemon left from this one
        // could pass for a new one.
        for (auto& p : procs) p->stop();
    }
    return 0;
}
