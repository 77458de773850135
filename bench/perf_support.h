// Reference figures of the emulation itself, for benchmarks to compare with.
#ifndef BENCH_PERF_SUPPORT_H
#define BENCH_PERF_SUPPORT_H

namespace bench {

struct RoundTrip {
    int rounds = 0;
    double median_us = 0;   // one write of 64 bytes plus one read of 2 bytes
    double per_second = 0;  // 1e6 / median_us
};

// The bench's bare round trip: a plain libusb bulk write of 64 bytes and a
// bulk read of 2 bytes against an emulated endpoint that answers at once,
// from a program in its own namespace; median over the rounds. Uses a
// calibration device of its own that is gone again afterwards.
RoundTrip bare_round_trip(int rounds = 5000);

}  // namespace bench

#endif
