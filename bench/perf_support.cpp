/*
 * Measures the emulation's own cost: it registers a calibration device whose IN endpoint answers
 * each write, runs a separate client program against it, unplugs the device and turns the median
 * that the client prints into a RoundTrip.
 */
#include "perf_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench.h"

namespace bench {

RoundTrip bare_round_trip(int rounds) {
    DeviceSpec spec;
    spec.product = 0x7FFF;  // no function of the unit uses this identity
    spec.bcd_device = 0x99;
    spec.interfaces.push_back({0, {{0x02, EpType::Bulk, 64}, {0x82, EpType::Bulk, 64}}});
    UsbDevice& dev = add_usb_device(spec);
    dev.set_out_handler([](UsbDevice& d, uint8_t, const Bytes&) { d.queue_in(0x82, {0x01, 0x00}); });
    RunSpec run_spec;
    run_spec.argv = {program_path("usb_roundtrip_client"), std::to_string(rounds)};
    run_spec.deadline_ms = 600000;
    const RunResult r = run(run_spec);
    dev.unplug();
    // rounds stays 0 unless the client exits with 0 and its line parses, and callers take 0 as
    // failure.
    RoundTrip result;
    double median = 0;
    if (r.exited && r.status == 0 && sscanf(r.out.c_str(), "median_us %lf", &median) == 1) {
        result.rounds = rounds;
        result.median_us = median;
        result.per_second = median > 0 ? 1e6 / median : 0;
    } else {
        fprintf(stderr, "bench: round-trip client failed: %s%s\n", r.out.c_str(), r.err.c_str());
    }
    return result;
}

}  // namespace bench
