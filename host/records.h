// The test record of a run: one JSON document per run, and a JUnit XML
// report (one test case per step) for dashboards. Pure: builds text; the
// caller writes it.
#ifndef HOST_RECORDS_H
#define HOST_RECORDS_H

#include <cstdint>
#include <string>

#include "run_log.h"

struct run_record {
    std::string run_id;          // a random version-4 UUID (new_run_id)
    std::string station;         // the station's name
    std::string tool;            // program name
    std::string tool_version;
    std::string port;
    int64_t start_ms = 0;        // wall clock, milliseconds since the epoch
    int64_t end_ms = 0;
    std::string serial_number;   // as the tested unit reported it ("" when unknown)
    bool serial_known = false;
    run_end end = run_end::complete;
    int signal_number = 0;       // with run_end::interrupted
    std::string awaited;         // with run_end::no_answer: what did not come
    run_log log;
    run_summary summary;
    int exit_status = 0;
};

// A fresh random version-4 UUID (from the kernel's random source).
std::string new_run_id();

// "complete", "interrupted", "no-answer", "hung-up", "flooded".
const char* run_end_word(run_end end);

// 2024-05-01T12:00:00.123Z
std::string iso_time_utc(int64_t epoch_ms);
// 20240501T120000Z
std::string compact_time_utc(int64_t epoch_ms);

// File name of a run's record: the serial number (characters other than
// letters, digits, ".", "-" and "_" become "_"; "unknown" when empty), "_",
// the start time, ".json".
std::string record_file_name(const std::string& serial_number, int64_t start_ms);

// Text for XML character data and attribute values: markup characters
// escaped, characters XML does not allow replaced by "?".
std::string xml_escape(const std::string& text);

// Brings the record's texts under the store's rules (record_rules.h):
// names cut and marked, NUL and bytes that are not UTF-8 replaced.
void apply_record_rules(run_record& record);

// The JSON record (indented, ending with a newline). False (and a reason)
// only when the JSON library refuses.
bool record_json(const run_record& record, std::string* out, std::string* error);

// The JUnit XML report.
std::string junit_xml(const run_record& record);

#endif
