// Helpers shared by the bench tests of both libcan builds: a unit with CAN
// buses on its channels, and the driver program that runs a scenario.
#ifndef TESTS_CAN_CAN_BENCH_COMMON_H
#define TESTS_CAN_CAN_BENCH_COMMON_H

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench.h"
#include "canbus.h"

namespace can_test {

using bench::Bytes;

inline std::string hex(const Bytes& b) {
    std::string out;
    char two[3];
    for (uint8_t v : b) {
        snprintf(two, sizeof two, "%02x", v);
        out += two;
    }
    return out;
}

// The line the driver prints for a frame its callback got on channel ch.
inline std::string rx_line(int ch, const Bytes& frame) {
    return "rx " + std::to_string(ch) + " " + hex(frame) + " len 16";
}

inline std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    }
    return out;
}

inline bool has_line(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l == line) return true;
    }
    return false;
}

// Trace output with every line number replaced by N.
inline std::string without_line_numbers(const std::string& text) {
    return std::regex_replace(text, std::regex("Line: [0-9]+"), "Line: N");
}

inline std::string trace(const std::string& message) {
    return "\nFile: can/libcan, Line: N\n\t" + message + "\n";
}

inline bench::RunSpec driver_spec(const std::vector<std::string>& script, int deadline_ms = 20000) {
    bench::RunSpec spec;
    spec.argv = {bench::program_path(CAN_DRIVER)};
    spec.argv.insert(spec.argv.end(), script.begin(), script.end());
    spec.deadline_ms = deadline_ms;
#ifdef CAN_TSAN_SUPPRESSIONS
    spec.env["TSAN_OPTIONS"] = std::string("exitcode=66 second_deadlock_stack=1 suppressions=") + CAN_TSAN_SUPPRESSIONS;
#endif
    return spec;
}

// A clean run: no sanitizer report (in the instrumented build).
inline void expect_no_sanitizer_report(const std::string& err) {
    EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;
}

inline bench::RunResult drive(const std::vector<std::string>& script, int deadline_ms = 20000) {
    bench::RunResult r = bench::run(driver_spec(script, deadline_ms));
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    expect_no_sanitizer_report(r.err);
    return r;
}

// An application device with a bus on each of its two channels.
struct Unit {
    bench::CanBus bus_a;  // channel 0 (bcdDevice 1) or 2 (bcdDevice 2): endpoints 0x07/0x87
    bench::CanBus bus_b;  // channel 1 or 3: endpoints 0x0A/0x8A
    bench::UsbDevice* dev = nullptr;
    std::unique_ptr<bench::CanBridge> bridge;
    int node_a = -1;
    int node_b = -1;

    explicit Unit(int processor) {
        dev = &bench::add_usb_device(bench::application_device(processor));
        bridge = std::make_unique<bench::CanBridge>(*dev);
        node_a = bridge->attach(0x07, bus_a);
        node_b = bridge->attach(0x0A, bus_b);
    }
    ~Unit() { bridge.reset(); }
};

// Scenarios both builds must pass.

// Channels 0 and 1 share one device handle; each writes on its own OUT
// endpoint and receives on its own IN endpoint.
inline bench::RunResult open_write_receive_close_both_channels(Unit& u) {
    bench::add_echo_node(u.bus_a);
    bench::add_echo_node(u.bus_b);
    const auto r = drive({"open 0", "open 1", "samehandle 0 1", "config 1", "write 0 0x123 1 2 3",
                          "write 1 0x456 0xff", "waitrx 0 1", "waitrx 1 1", "close 0", "close 1"});
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "open 0 -> 1")) << r.out;
    EXPECT_TRUE(has_line(r.out, "open 1 -> 1")) << r.out;
    EXPECT_TRUE(has_line(r.out, "samehandle 0 1 yes")) << r.out;
    EXPECT_NE(r.out.find("config 1 id=1 endpoint=10 handle=set"), std::string::npos) << r.out;
    EXPECT_EQ(u.bus_a.frames_from(u.node_a), (std::vector<Bytes>{bench::can_frame(0x123, {1, 2, 3})}));
    EXPECT_EQ(u.bus_b.frames_from(u.node_b), (std::vector<Bytes>{bench::can_frame(0x456, {0xff})}));
    EXPECT_EQ(lines_starting(r.out, "rx 0 "),
              (std::vector<std::string>{rx_line(0, bench::can_frame(0x123, {2, 3, 4}))}));
    EXPECT_EQ(lines_starting(r.out, "rx 1 "), (std::vector<std::string>{rx_line(1, bench::can_frame(0x456, {0x00}))}));
    EXPECT_TRUE(has_line(r.out, "close 0 -> 1")) << r.out;
    EXPECT_TRUE(has_line(r.out, "close 1 -> 1")) << r.out;
    return r;
}

// Only frames whose type byte is 1 reach the callback, whole and with length 16.
inline void only_message_frames_are_delivered(Unit& u) {
    struct Case {
        uint8_t type;
        bool delivered;
    };
    const Case cases[] = {{0, false}, {1, true}, {2, false}, {0xFF, false}, {1, true}};
    std::vector<std::string> expected;
    uint32_t id = 0x700;
    for (const Case& c : cases) {
        const Bytes frame = bench::can_frame(id++, {c.type, 0x5A}, c.type);
        u.bus_a.inject(frame);
        if (c.delivered) expected.push_back(rx_line(0, frame));
    }
    const auto r = drive({"open 0", "waitrx 0 2 5000", "sleep 300", "close 0"});
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    EXPECT_EQ(lines_starting(r.out, "rx "), expected) << r.out;
}

}  // namespace can_test

#endif
