// Latency of the tested-unit daemon in service: request 35 written on
// SuperB until its answer 36 has come back, beside a bare pseudo-terminal
// round trip through the same bench (a program on another unit that echoes
// what its port receives, waiting in poll()), measured alternately in the
// same run. Median and 99th percentile.
//
//   selftest_latency [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "frame.h"
#include "guards.h"
#include "solvane.h"

using namespace bench;

namespace {

Bytes frame_of(uint8_t code, const uint8_t* data, uint8_t n) {
    message_record rec;
    make_request(LINK_ADDRESS, code, n, data, &rec);
    uint8_t frame[FRAME_MAX];
    uint8_t kind = 0;
    prepare_frame(&rec, frame, &kind);
    return Bytes(frame, frame + frame_length(frame));
}

// One round trip in microseconds, or -1 when the answer did not come.
double round_trip(HostEnd& end, const Bytes& out, const Bytes& back) {
    end.clear();
    const auto t0 = std::chrono::steady_clock::now();
    end.write(out);
    if (!end.wait_for(back, 2000)) return -1;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

struct Figures {
    double median;
    double p99;
};

Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
    init(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;

    // The tested unit in service, the test's end on its SuperB.
    SolvaneUnit tested;
    HostEnd console = host_end(tested.ftdib());
    HostEnd superb = host_end(tested.superb());
    std::unique_ptr<Process> daemon = tested.start({"bench_check_tested"}, 600000);
    const Bytes enter = frame_of(41, guard_a, GUARD_SIZE);
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
        console.write(enter);
        answered = console.wait_for(frame_of(42, nullptr, 0), 1000);
    }
    if (!daemon->started() || !answered || !console.wait_for(frame_of(43, nullptr, 0), 10000)) {
        std::printf("the tested-unit daemon did not enter test mode\n");
        return 1;
    }

    // The reference: an echo on another unit's SuperB.
    SolvaneUnit other;
    HostEnd echo_end = host_end(other.superb());
    std::unique_ptr<Process> echo = other.start({program_path("selftest_pty_echo"), "/dev/ttyS1"}, 600000);
    const Bytes request = frame_of(35, nullptr, 0);
    const Bytes answer = frame_of(36, nullptr, 0);
    bool echoing = false;
    for (int i = 0; i < 50 && !echoing; ++i) echoing = round_trip(echo_end, request, request) >= 0;
    if (!echo->started() || !echoing) {
        std::printf("the echo program did not answer\n");
        return 1;
    }

    std::vector<double> service;
    std::vector<double> bare;
    for (int i = 0; i < 50; ++i) {  // warm-up
        round_trip(superb, request, answer);
        round_trip(echo_end, request, request);
    }
    for (int i = 0; i < rounds; ++i) {
        const double s = round_trip(superb, request, answer);
        const double b = round_trip(echo_end, request, request);
        if (s < 0 || b < 0) {
            std::printf("round %d: no answer (%s)\n", i, s < 0 ? "request 35" : "echo");
            return 1;
        }
        service.push_back(s);
        bare.push_back(b);
    }
    const Figures fs = figures(service);
    const Figures fb = figures(bare);
    std::printf("%d rounds each, alternately (goal: median at most 2 ms and within 1.5 x the bare round trip)\n",
                rounds);
    std::printf("request 35 -> answer 36, tested-unit daemon: median %8.1f us, p99 %8.1f us\n", fs.median, fs.p99);
    std::printf("bare pty write and echo             : median %8.1f us, p99 %8.1f us\n", fb.median, fb.p99);
    std::printf("ratio of the medians: %.2f\n", fs.median / fb.median);
    daemon->stop();
    echo->stop();
    return 0;
}
