// Benchmark: the wall time of one Golden test run on the bench (request 54
// sent to the Golden relay until notification 51 came back), beside the sum
// of the waits that the tool's steps prescribe, which no implementation can
// beat, step by step.
//   golden_run [runs]   (default 1; each run after the first reuses the units)
//
// The prescribed waits of a run in which every check passes:
//   wait for the tested unit: 1 s pause;
//   every request to the tested unit (link checks on SuperB and FTDIA,
//     versions, USB1, USB2, MAC, address: 7 in all): one 1-s poll pause, as
//     the answer cannot be there at the first look right after the request;
//   CAN echo test: 4 s wait and 2 x 20 ms per channel, 2 channels;
//   ping: three echo requests one second apart, 2 s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "production_bench.h"

namespace {

using namespace selftest_run;
using Clock = std::chrono::steady_clock;

struct Step {
    const char* what;
    const char* ends_with;  // the status line that ends the step ("" : notification 51)
    double floor_s;         // prescribed waits
};

const Step kSteps[] = {
    {"start: RAM disk, date, ports, 1 s pause", "Send test data to SuperB", 1.0},
    {"SuperB link check (1 poll)", "SuperB test pass.", 1.0},
    {"FTDIA link check (1 poll)", "FTDIA test pass.", 1.0},
    {"CANa echo (4 s wait)", "CANa test pass.", 4.0},
    {"CANb echo (2 x 20 ms, 4 s wait)", "CANb test pass.", 4.04},
    {"versions (2 x 20 ms, 1 poll)", "Start USB1 port test...", 1.04},
    {"USB1 (1 poll)", "USB1 test pass!", 1.0},
    {"USB2 (1 poll)", "USB2 test pass!", 1.0},
    {"MAC (1 poll)", "MAC:", 1.0},
    {"address (1 poll) and ping (2 s)", "Ethernet port test pass.", 3.0},
    {"end: date, banner, notification 51", "", 0.0},
};

}  // namespace

int main(int argc, char** argv) {
    bench::init(argc, argv);
    const int runs = argc > 1 ? atoi(argv[1]) : 1;
    Production p;
    if (!p.ethernet.ok()) {
        fprintf(stderr, "golden_run: the network namespaces could not be made\n");
        return 1;
    }
    RelaySession session(p);
    const std::string why = session.start();
    if (!why.empty()) {
        fprintf(stderr, "golden_run: %s\n", why.c_str());
        return 1;
    }
    double floor_total = 0;
    for (const Step& s : kSteps) floor_total += s.floor_s;

    const std::string done = text_of(link_frame(51));
    for (int run = 1; run <= runs; ++run) {
        session.host.clear();
        const Clock::time_point start = Clock::now();
        session.host.write(link_frame(54));
        std::vector<double> ends;
        size_t step = 0;
        while (step < sizeof kSteps / sizeof kSteps[0] && Clock::now() - start < std::chrono::seconds(150)) {
            const std::string text = text_of(session.host.received());
            const std::string needle =
                kSteps[step].ends_with[0] == '\0' ? done : std::string("$SLV:") + kSteps[step].ends_with;
            if (text.find(needle) != std::string::npos) {
                ends.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                ++step;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (step < sizeof kSteps / sizeof kSteps[0]) {
            fprintf(stderr, "golden_run: run %d did not pass step \"%s\"; the Golden unit sent:\n%s\n", run,
                    kSteps[step].what, text_of(session.host.received()).c_str());
            return 1;
        }
        const double wall = ends.back();
        printf("Golden test run %d: %.2f s wall, prescribed waits %.2f s (%+.1f %%)\n", run, wall, floor_total,
               100.0 * (wall - floor_total) / floor_total);
        printf("  %-42s %9s %9s %9s\n", "step", "took s", "waits s", "other s");
        double previous = 0;
        for (size_t i = 0; i < ends.size(); ++i) {
            const double took = ends[i] - previous;
            printf("  %-42s %9.3f %9.3f %9.3f\n", kSteps[i].what, took, kSteps[i].floor_s, took - kSteps[i].floor_s);
            previous = ends[i];
        }
        fflush(stdout);
    }
    return 0;
}
