// Helpers shared by the tests of bench_check runs.
#ifndef TESTS_SELFTEST_RUNS_SELFTEST_RUN_COMMON_H
#define TESTS_SELFTEST_RUNS_SELFTEST_RUN_COMMON_H

#include <cstdio>
#include <string>

#include "canbus.h"

namespace selftest_run {

// Test message T1, T2 or T3 as it goes on the bus.
inline bench::Bytes test_frame(int n) {
    return bench::can_frame(0x11111110u + static_cast<uint32_t>(n), bench::Bytes(8, static_cast<uint8_t>(n)));
}

// The line the tool prints for a received frame.
inline std::string message_line(const bench::Bytes& frame) {
    const bench::CanFields f = bench::can_fields(frame);
    char text[32];
    snprintf(text, sizeof text, "  %c 0x%08x %d ", (f.flags & 0x80) ? 'e' : 's', f.id, f.len);
    std::string line = text;
    for (uint8_t b : f.data) {
        snprintf(text, sizeof text, "0x%02x ", b);
        line += text;
    }
    return line + "\n";
}

}  // namespace selftest_run

#endif
