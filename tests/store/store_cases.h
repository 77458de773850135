// Records of a small line for the store's tests: ten runs of five units on
// two stations around one day, whose yield figures were worked out by hand.
#ifndef TESTS_STORE_STORE_CASES_H
#define TESTS_STORE_STORE_CASES_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "line_records.h"

namespace store_cases {

struct case_run {
    std::string run_id;  // "" for a record from before run ids
    const char* serial;  // nullptr: the unit had no serial number
    std::string station;
    std::string start;
    std::string end;
    std::string status;
    std::vector<std::pair<std::string, std::string>> steps;  // name, verdict
    int lines = 3;
};

// The record's JSON as the host program writes it.
inline std::string record_text(const case_run& c) {
    using nlohmann::json;
    json steps = json::array(), lines = json::array();
    double at = 0;
    int failed = 0, dead = 0, passed = 0;
    for (const auto& s : c.steps) {
        at += 1.5;
        steps.push_back({{"name", s.first}, {"verdict", s.second}, {"line", "$SLV:" + s.first + " test " + s.second + "."},
                         {"at_s", at}, {"duration_s", 1.5}});
        (s.second == "pass" ? passed : s.second == "fail" ? failed : dead)++;
    }
    for (int i = 0; i < c.lines; ++i) lines.push_back({{"at_s", 0.25 * i}, {"raw", "$SLV:line " + std::to_string(i)}});
    const bool all_pass = c.status == "complete" && failed == 0 && dead == 0 && !c.steps.empty();
    json doc = {{"tool", "bench_check_host"},
                {"tool_version", "1.0.0"},
                {"port", "/dev/ttyUSB0"},
                {"start", c.start},
                {"end", c.end},
                {"serial_number", c.serial != nullptr ? json(c.serial) : json(nullptr)},
                {"mac", nullptr},
                {"status", c.status},
                {"interrupted", c.status == "interrupted"},
                {"steps", steps},
                {"summary", {{"steps", steps.size()}, {"passed", passed}, {"failed", failed}, {"dead", dead}}},
                {"exit_status", all_pass ? 0 : c.status == "interrupted" ? 130 : 1},
                {"lines", lines}};
    if (!c.run_id.empty()) doc["run_id"] = c.run_id;
    if (!c.station.empty()) doc["station"] = c.station;
    return doc.dump(2);
}

inline std::string uuid(int n) {
    char buf[40];
    snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// U1 fails, then passes; U2 never passes (a failed step, a dead one, a run
// that hung up); U3 is interrupted, then passes; one run without a serial
// number; U4 starts the next day at midnight, U5 a millisecond before the
// day; run 10 the last millisecond of the day.
inline std::vector<case_run> line_day() {
    const std::vector<std::pair<std::string, std::string>> pass = {{"SuperB", "pass"}, {"FTDIA", "pass"}};
    return {
        {uuid(1), "U1", "A", "2026-03-02T08:00:00.000Z", "2026-03-02T08:01:00.000Z", "complete",
         {{"SuperB", "fail"}, {"FTDIA", "pass"}}},
        {uuid(2), "U1", "A", "2026-03-02T09:00:00.000Z", "2026-03-02T09:00:50.000Z", "complete", pass},
        {uuid(3), "U2", "B", "2026-03-02T10:00:00.000Z", "2026-03-02T10:00:40.000Z", "complete",
         {{"SuperB", "pass"}, {"USB1", "fail"}}},
        {uuid(4), "U2", "B", "2026-03-02T11:00:00.000Z", "2026-03-02T11:00:30.000Z", "complete", {{"USB1", "dead"}}},
        {uuid(5), "U3", "A", "2026-03-02T12:00:00.000Z", "2026-03-02T12:00:20.000Z", "interrupted", {{"SuperB", "pass"}}},
        {"", "U3", "A", "2026-03-02T13:00:00.000Z", "2026-03-02T13:01:10.000Z", "complete", pass},
        {uuid(7), nullptr, "B", "2026-03-02T14:00:00.000Z", "2026-03-02T14:00:10.000Z", "complete",
         {{"SuperB", "fail"}}},
        {uuid(8), "U4", "A", "2026-03-03T00:00:00.000Z", "2026-03-03T00:01:20.000Z", "complete", pass},
        {uuid(9), "U5", "B", "2026-03-01T23:59:59.999Z", "2026-03-02T00:01:29.999Z", "complete", {{"CANa", "fail"}}},
        {uuid(10), "U2", "A", "2026-03-02T23:59:59.999Z", "2026-03-03T00:01:39.999Z", "hung-up",
         {{"SuperB", "pass"}, {"FTDIA", "pass"}}},
    };
}

// Yield figures of windows over line_day(), worked out by hand.
struct expected_yield {
    std::string since, until, station;  // "" for open
    int units, runs, retested;
    double first_pass, final_yield;
    std::vector<std::pair<std::string, int>> failing;
    double median, p95;
    std::vector<std::string> stations, days;
};

inline std::vector<expected_yield> yield_cases() {
    return {
        // The day: runs 1-7 and 10 (8 and 9 lie just outside).
        {"2026-03-02", "2026-03-02", "", 3, 8, 3, 0.0, 2.0 / 3, {{"SuperB", 2}, {"USB1", 2}}, 45, 89.5, {"A", "B"},
         {"2026-03-02"}},
        // Everything.
        {"", "", "", 5, 10, 3, 0.2, 0.6, {{"SuperB", 2}, {"USB1", 2}, {"CANa", 1}}, 55, 95.5, {"A", "B"},
         {"2026-03-01", "2026-03-02", "2026-03-03"}},
        // From 09:00 (taken) to 12:00 (not taken): runs 2, 3, 4.
        {"2026-03-02T09:00", "2026-03-02T12:00:00Z", "", 2, 3, 1, 0.5, 0.5, {{"USB1", 2}}, 40, 49, {"A", "B"},
         {"2026-03-02"}},
        // One station: runs 3, 4, 7, 9.
        {"", "", "B", 2, 4, 1, 0.0, 0.0, {{"USB1", 2}, {"CANa", 1}, {"SuperB", 1}}, 35, 82.5, {"B"},
         {"2026-03-01", "2026-03-02"}},
        // A window without runs.
        {"2027-01-01", "", "", 0, 0, 0, 0, 0, {}, 0, 0, {}, {}},
    };
}

// A generated line: runs of a few hundred units over five days on four
// stations, most units tested more than once, on several days and
// stations; runs without a serial number, interrupted runs, failed and dead
// steps, runs at the stroke of midnight and the last millisecond of a day,
// durations that repeat to the millisecond and one that ends before it
// starts. Start times differ; runs come in a shuffled order, not by time.
// opened[i] says whether run i is first stored as a run in progress.
constexpr int64_t kGeneratedBaseMs = 1772323200000;  // 2026-03-01 00:00 UTC
constexpr int64_t kGeneratedDays = 5;

inline std::vector<stored_run> generated_runs(int count, uint32_t seed, std::vector<bool>* opened = nullptr) {
    uint64_t state = seed * 6364136223846793005ull + 1442695040888963407ull;
    auto next = [&](uint32_t below) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>((state >> 33) % below);
    };
    const char* stations[] = {"A", "B", "C", "\xce\xa9-4"};
    const char* step_names[] = {"SuperB", "FTDIA", "CANa", "USB1", "GetMAC"};
    const int64_t span = kGeneratedDays * 86400000;
    const int64_t spacing = span / count;
    std::vector<stored_run> runs;
    for (int i = 0; i < count; ++i) {
        stored_run r;
        char id[40];
        snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(seed), i);
        r.run_id = id;
        r.has_serial = next(15) != 0;
        if (r.has_serial) r.serial_number = "G" + std::to_string(next(static_cast<uint32_t>(count / 3 + 1)));
        r.station = stations[next(4)];
        r.port = "/dev/ttyUSB0";
        r.start_ms = kGeneratedBaseMs + i * spacing + next(static_cast<uint32_t>(spacing / 2));
        if (i % 97 == 5) r.start_ms = kGeneratedBaseMs + (1 + next(kGeneratedDays - 1)) * 86400000;       // midnight
        if (i % 97 == 50) r.start_ms = kGeneratedBaseMs + (1 + next(kGeneratedDays - 1)) * 86400000 - 1;  // just before
        int64_t duration = 5000 + next(90000);
        if (next(4) == 0) duration = 1000 * (20 + next(10));  // repeated to the millisecond
        if (i == count / 2) duration = -1500;
        r.end_ms = r.start_ms + duration;
        r.status = next(12) == 0 ? "interrupted" : "complete";
        const int steps = 1 + static_cast<int>(next(3));
        for (int k = 0; k < steps; ++k) {
            const uint32_t v = next(10);
            const std::string verdict = v < 8 ? "pass" : v == 8 ? "fail" : "dead";
            const std::string name = step_names[next(5)];
            r.steps.push_back({name, verdict, "$SLV:" + name + " test " + verdict + ".", 1.0 + k, 1.0, false});
        }
        r.ended = true;
        r.exit_status = 0;
        r.passed = run_passed(r);
        runs.push_back(std::move(r));
    }
    // Unique start times (the midnight runs could meet another).
    std::sort(runs.begin(), runs.end(), [](const stored_run& a, const stored_run& b) { return a.start_ms < b.start_ms; });
    for (size_t i = 1; i < runs.size(); ++i)
        if (runs[i].start_ms <= runs[i - 1].start_ms) runs[i].start_ms = runs[i - 1].start_ms + 1;
    for (size_t i = runs.size(); i > 1; --i) std::swap(runs[i - 1], runs[next(static_cast<uint32_t>(i))]);
    if (opened != nullptr) {
        opened->clear();
        for (size_t i = 0; i < runs.size(); ++i) opened->push_back(next(5) == 0);
    }
    return runs;
}

}  // namespace store_cases

#endif
