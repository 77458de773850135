// Idle cost of bench_check's daemons in service: CPU time (user + system,
// all threads) of the tested-unit daemon and of the Golden relay over 10
// seconds without requests, after each has entered test mode on an
// emulated unit; then the same with a port whose far end hung up (the
// tested unit's FTDIA and the relay's FTDIB in service, and FTDIB of a
// daemon still listening for its test-mode request).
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


// Prints the daemon's CPU share over kSeconds; false when it was gone.
bool measure(const std::string& name, int pid) {
    const long hz = sysconf(_SC_CLK_TCK);
    const long ticks0 = process_cpu_ticks(pid);
    const long long ns0 = cpu_ns(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long ticks = process_cpu_ticks(pid) - ticks0;
    const long long ns1 = cpu_ns(pid);
    if (pid <= 0 || ns0 < 0 || ns1 < 0 || ticks0 < 0) {
        std::printf("%s: the daemon was not there for the whole time\n", name.c_str());
        return false;
    }
    const long long ns = ns1 - ns0;
    std::printf("%-19s: %6.3f %% of one core (utime+stime %ld ticks of 1/%ld s = %.3f %%; %.1f ms on CPU in %.1f s)\n",
                name.c_str(), 100.0 * static_cast<double>(ns) / 1e9 / wall, ticks, hz,
                100.0 * static_cast<double>(ticks) / static_cast<double>(hz) / wall, static_cast<double>(ns) / 1e6,
                wall);
    std::fflush(stdout);
    return true;
}

// Brings the daemon into test mode through its console; false when it
// did not answer.
bool enter_test_mode(HostEnd& console, const Daemon& d) {
    const Bytes request = frame_of(d.request, d.guard, GUARD_SIZE);
    const Bytes answer = frame_of(static_cast<uint8_t>(d.request + 1), nullptr, 0);
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
        console.write(request);
        answered = console.wait_for(answer, 1000);
    }
    return answered && console.wait_for(frame_of(d.ready, nullptr, 0), 10000);
}

// The daemon's process (the one that holds its console open), or -1.
int daemon_pid(Process& p, const char* program) {
    int pid = -1;
    wait_until(
        [&] {
            pid = p.host_pid_of(std::string(program).substr(0, 15));
            return pid > 0;
        },
        15000);
    return pid;
}

enum class Hangup { none, ftdia, ftdib, listening_ftdib };

}  // namespace

int main(int argc, char** argv) {
    init(argc, argv);
    std::printf("bench_check daemons in service, idle for %d s (goal: below 1 %% of one core)\n", kSeconds);
    const Daemon tested = {"bench_check_tested", 41, guard_a, 43};
    const Daemon relay = {"bench_check_relay", 44, guard_b, 46};
    struct Case {
        const Daemon& daemon;
        Hangup hangup;
        const char* name;
    };
    const Case cases[] = {
        {tested, Hangup::none, "bench_check_tested"},
        {relay, Hangup::none, "bench_check_relay"},
        {tested, Hangup::ftdia, "bench_check_tested, FTDIA hung up"},
        {relay, Hangup::ftdib, "bench_check_relay, FTDIB hung up"},
        {tested, Hangup::listening_ftdib, "listener (tested), FTDIB hung up"},
    };
    for (const Case& c : cases) {
        const Daemon& d = c.daemon;
        SolvaneUnit unit;
        HostEnd console = host_end(unit.ftdib());
        std::unique_ptr<Process> p = unit.start({d.program}, (kSeconds + 60) * 1000);
        if (!p->started()) {
            std::printf("%s: no namespace\n", d.program);
            return 1;
        }
        if (c.hangup == Hangup::listening_ftdib) {
            // The listener opens its port, waits 5 s and announces its
            // address; the line hangs up after that.
            std::this_thread::sleep_for(std::chrono::seconds(8));
            unit.ftdib().hang_up();
        } else if (!enter_test_mode(console, d)) {
            std::printf("%s: did not enter test mode\n", d.program);
            return 1;
        }
        if (c.hangup == Hangup::ftdia) unit.ftdia().hang_up();
        if (c.hangup == Hangup::ftdib) unit.ftdib().hang_up();
        const int pid = daemon_pid(*p, d.program);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!measure(c.name, pid)) return 1;
        p->stop();
    }
    return 0;
}
