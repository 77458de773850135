// The line's view of test records: a run as the database keeps it, read
// from a JSON record; a unit's history; a window's yield. Pure functions
// over records and text; no I/O.
#ifndef HOST_LINEOPS_LINE_RECORDS_H
#define HOST_LINEOPS_LINE_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "record_rules.h"

struct stored_step {
    std::string name;
    std::string verdict;  // "pass", "fail", "dead"
    std::string line;
    double at_s = 0;
    double duration_s = 0;
    bool truncated = false;
};

struct stored_line {
    double at_s = 0;
    std::string raw;
    bool truncated = false;
};

struct stored_run {
    std::string run_id;
    bool has_serial = false;
    std::string serial_number;
    std::string station;
    std::string port;
    std::string status;       // "complete", "interrupted", ...; "running" while in progress
    int64_t start_ms = 0;
    int64_t end_ms = 0;       // with ended
    bool ended = false;
    int exit_status = 0;
    bool passed = false;      // run_passed, as stored
    std::vector<stored_step> steps;
    std::vector<stored_line> lines;
};

// Largest JSON record taken (a run holds at most 2000 lines of 4 KiB).
constexpr size_t kRecordBytesMax = 64u << 20;

// A run passes when it completed and every step (at least one) passed.
bool run_passed(const stored_run& run);

// Names of the steps that failed or were dead, in order.
std::vector<std::string> failing_step_names(const stored_run& run);

// A stable id for a record made before records had one: a UUID (version 8)
// derived from its serial number, start time and port.
std::string derived_run_id(const std::string& serial_number, bool has_serial, const std::string& start,
                           const std::string& port);

bool is_uuid(const std::string& text);

// Offset of the first byte that is not UTF-8, or npos.
size_t first_invalid_utf8(const std::string& text);

// "2024-05-01T12:00:00.123Z" (fraction optional) to milliseconds since the
// epoch; false when it is not such a time.
bool parse_iso_time(const std::string& text, int64_t* ms);

// A window edge: "YYYY-MM-DD" (a whole day: as --until, the day is
// included) or "YYYY-MM-DDTHH:MM[:SS][Z]". For --until, *ms is the first
// moment after the window.
bool parse_window_edge(const std::string& text, bool until, int64_t* ms);

// "2024-05-01" of a time.
std::string day_of(int64_t ms);

// A JSON record (the file's text) as a run to store. The record's station,
// or default_station when it names none; a record without run_id gets
// derived_run_id. False with the reason when the text is not a record.
bool parse_record(const std::string& text, const std::string& default_station, stored_run* run, std::string* why);

struct run_record;

// The run as the database keeps it, made from the run's own record (the
// same as parse_record gives for its JSON text). with_rows false: the head
// alone (a run in progress).
stored_run stored_from_record(const run_record& record, bool with_rows = true);

struct line_entry;

// A received line as the store keeps it while its run goes: its text as
// the record keeps it (record_text), so that the run's rows read the same
// before and after its end.
stored_line stored_line_of(const line_entry& line);

// What yield reads of a run.
struct run_brief {
    bool has_serial = false;
    std::string serial_number;
    std::string station;
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    bool passed = false;
    std::vector<std::string> failing_steps;
};

struct step_count {
    std::string name;
    int64_t count = 0;
};

struct yield_figures {
    std::string key;              // station or day in the tables; "" overall
    int64_t units = 0;            // distinct serial numbers
    int64_t runs = 0;             // every run, with or without a serial number
    int64_t retested_units = 0;   // units with more than one run
    double first_pass_yield = 0;  // of units (0 when there are none)
    double final_yield = 0;
    std::vector<step_count> failing_steps;  // over failed runs, most first (then by name)
    double duration_median_s = 0;
    double duration_p95_s = 0;
};

struct yield_report {
    yield_figures all;
    int64_t abandoned_runs = 0;  // left out: their program went away before their end
    std::vector<yield_figures> by_station;  // by name
    std::vector<yield_figures> by_day;      // by date (UTC)
};

// Figures over the given runs (the caller picks the window). Runs without
// a serial number count as runs (and their failing steps and durations
// count) but belong to no unit. Percentiles interpolate linearly between
// the sorted durations.
yield_report compute_yield(std::vector<run_brief> runs);

// --json output of yield and history.
std::string yield_json(const yield_report& report);
std::string yield_text(const yield_report& report);
std::string history_json(const std::string& serial_number, const std::vector<stored_run>& runs);
std::string history_text(const std::string& serial_number, const std::vector<stored_run>& runs);

// "97.5%" for 0.975; "-" for a figure without units.
std::string percent_text(double fraction, bool defined);

#endif
