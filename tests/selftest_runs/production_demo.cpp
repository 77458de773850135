// Demonstration: a whole production test on two emulated units. A Golden
// unit runs the Golden relay daemon, a tested unit the tested-unit daemon;
// they are wired as on the production line (SuperB, FTDIA, both CAN buses,
// Ethernet) and the tested unit has a USB stick in each host port. The
// demonstration plays the host computer on the Golden unit's console port
// FTDIB: it brings both units into test mode, asks for a test run and shows
// every status line of the run as it comes.
//   production_demo     exit status 0 when every verdict passed
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench.h"
#include "production_bench.h"

namespace {

using namespace selftest_run;

// Prints the status lines that came complete since *done, with a prefix;
// counts the verdict words.
struct LineShow {
    const char* prefix;
    size_t done = 0;
    int pass = 0;
    int fail = 0;
    int dead = 0;

    void show(const std::string& text) {
        for (;;) {
            const size_t tag = text.find("$SLV:", done);
            if (tag == std::string::npos) return;
            const size_t end = text.find("\r\n", tag);
            if (end == std::string::npos) return;
            std::string line = text.substr(tag + 5, end - tag - 5);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            printf("   %s| %s\n", prefix, line.c_str());
            fflush(stdout);
            count(line);
            done = end + 2;
        }
    }

    void count(const std::string& line) {
        if (line.find(" pass") != std::string::npos) pass++;
        if (line.find(" fail") != std::string::npos) fail++;
        if (line.find(" dead") != std::string::npos || line.find(" daed") != std::string::npos) dead++;
    }
};

}  // namespace

int main(int argc, char** argv) {
    bench::init(argc, argv);
    printf("   Two emulated units: a Golden unit (Golden relay daemon) and a tested unit\n"
           "   (tested-unit daemon), wired SuperB-SuperB, FTDIA-FTDIA, CAN a and b, Ethernet;\n"
           "   USB sticks in both host ports of the tested unit.\n");
    Production p;
    if (!p.ethernet.ok()) {
        printf("   The network namespaces for the Ethernet cable could not be made.\n");
        return 1;
    }
    RelaySession session(p);
    printf("   Starting both daemons and bringing them into test mode (requests 41 and 44)...\n");
    fflush(stdout);
    const std::string why = session.start();
    if (!why.empty()) {
        printf("   %s\n", why.c_str());
        return 1;
    }
    printf("   Both units serve (announcements 43 and 46). Host -> Golden unit: request 54, start a test run.\n");
    fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    session.host.clear();
    session.tested_console.clear();
    session.host.write(link_frame(54));
    LineShow golden{"Golden "};
    LineShow tested{"tested "};
    const std::string done = text_of(link_frame(51));
    bool finished = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(150)) {
        const std::string from_golden = text_of(session.host.received());
        golden.show(from_golden);
        tested.show(text_of(session.tested_console.received()));
        if (from_golden.find(done) != std::string::npos) {
            finished = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!finished) {
        printf("   The Golden unit did not finish its run (no notification 51).\n");
        return 1;
    }
    printf("   Golden unit -> host: notification 51, test run finished after %.1f s.\n", seconds);
    printf("   Verdicts: %d pass, %d fail, %d dead.\n", golden.pass, golden.fail, golden.dead);
    return golden.fail == 0 && golden.dead == 0 && golden.pass > 0 ? 0 : 1;
}
