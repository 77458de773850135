// Benchmark: the bench's bare USB round trip (write 64 bytes, read 2).
#include <cstdio>
#include <cstdlib>

#include "bench.h"
#include "perf_support.h"

int main(int argc, char** argv) {
    bench::init(argc, argv);
    const int rounds = argc > 1 ? atoi(argv[1]) : 5000;
    const bench::RoundTrip rt = bench::bare_round_trip(rounds);
    if (rt.rounds == 0) return 1;
    printf("bare round trip (64-byte bulk write + 2-byte bulk read), %d rounds: median %.1f us, %.0f round trips/s\n",
           rt.rounds, rt.median_us, rt.per_second);
    return 0;
}
