// Helpers shared by the tests of bench_check runs.
#ifndef TESTS_SELFTEST_RUNS_SELFTEST_RUN_COMMON_H
#define TESTS_SELFTEST_RUNS_SELFTEST_RUN_COMMON_H

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "canbus.h"
#include "frame.h"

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

// What get_sw_versions prints on the emulated units (the tool reads an
// output of more than 100 bytes only).
inline const char* kSwVersions =
    "get_sw_versions 1.2\nkernel: 4.19.0-slv\nrootfs: 2024.11\nventora: 2.3.1\nhbm: 1.7\nfw: 1.04\n"
    "bootloader: 2013.07\n";

// A message of the serial link as it goes on the wire (address 16).
inline bench::Bytes link_frame(uint8_t code, const std::vector<uint8_t>& data = {}) {
    message_record rec;
    make_request(LINK_ADDRESS, code, static_cast<uint8_t>(data.size()), data.data(), &rec);
    uint8_t frame[FRAME_MAX];
    uint8_t kind = 0;
    prepare_frame(&rec, frame, &kind);
    return bench::Bytes(frame, frame + frame_length(frame));
}

inline std::string text_of(const bench::Bytes& b) { return std::string(b.begin(), b.end()); }

// The output of "date" (as the unit's date prints it) replaced by "<date>".
inline std::string without_dates(const std::string& text) {
    static const std::regex date("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [A-Z]+ [0-9]{4}\n");
    return std::regex_replace(text, date, "<date>\n");
}

// A status line as it goes on the wire.
inline std::string slv(const std::string& text) { return "$SLV:" + text + "\r\n"; }

}  // namespace selftest_run

#endif
