// Yield figures from the store's running summaries instead of from every
// run of the window. Pure functions over records; the store reads the rows.
//
// What is kept, per station and UTC day, next to the runs:
//   unit counts: runs by (scope, station, day, with a unit or not, day of
//     the unit's previous run, day of its next run, passed). A run is its
//     unit's first in a group when its previous run lies before the group,
//     its last when its next run lies after; so for a group of whole days
//     [first, end) the units, first-pass and final yields and retested units
//     are sums over these rows. "Previous" and "next" are among the unit's
//     ended runs of the whole line (scope line) or of the run's own station
//     (scope station), ordered by start time, then run id.
//   failing steps: count of each failing step over failed runs.
//   durations: runs per whole second of duration, and per millisecond; the
//     first locate the percentile, the second (read for that second only)
//     give its exact value.
// A window that does not start or end at midnight: its whole days come from
// the summaries, its partial days at either end from the runs themselves,
// and units with runs in a partial day are counted from their runs in the
// window (their summary share taken out). A window without a whole day is
// computed from its runs.
#ifndef HOST_LINEOPS_YIELD_SUMMARY_H
#define HOST_LINEOPS_YIELD_SUMMARY_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "line_records.h"

constexpr int64_t kDayMs = 86400000;
// prev_day of a unit's first run, next_day of its last one.
constexpr int64_t kNoEarlierDay = -(int64_t{1} << 46);
constexpr int64_t kNoLaterDay = int64_t{1} << 46;
// A window open at one end, in days.
constexpr int64_t kOpenFirstDay = -(int64_t{1} << 45);
constexpr int64_t kOpenEndDay = int64_t{1} << 45;

constexpr int kScopeLine = 0;
constexpr int kScopeStation = 1;

// UTC day number of a time (rounded down).
int64_t day_number(int64_t ms);
// The whole second a duration falls in (rounded down).
int64_t duration_second(int64_t ms);

struct unit_count_key {
    int scope = kScopeLine;
    std::string station;
    int64_t day = 0;
    bool unit = false;  // false: a run without a serial number (prev and next 0)
    int64_t prev_day = 0;
    int64_t next_day = 0;
    bool passed = false;
    bool operator<(const unit_count_key& o) const;
    bool operator==(const unit_count_key& o) const;
};

struct unit_count_row {
    unit_count_key key;
    int64_t runs = 0;
};

// An ended run as the unit counts see it.
struct unit_run {
    std::string serial_number;
    std::string run_id;
    std::string station;
    int64_t start_ms = 0;
    bool passed = false;
};

// The keys of one unit's runs in both scopes (two per run).
std::vector<unit_count_key> unit_count_keys(std::vector<unit_run> runs);
// The keys of a run without a serial number.
std::vector<unit_count_key> loose_run_keys(const std::string& station, int64_t start_ms, bool passed);

// What adding run added to a unit whose other ended runs are others does to
// the counts: keys with +1 or -1, changes that cancel left out.
std::vector<std::pair<unit_count_key, int64_t>> unit_count_changes(const std::vector<unit_run>& others,
                                                                   const unit_run& added);

struct day_step_row {
    std::string station;
    int64_t day = 0;
    std::string name;
    int64_t runs = 0;
};

struct day_second_row {
    std::string station;
    int64_t day = 0;
    int64_t second = 0;
    int64_t runs = 0;
};

struct duration_count {
    int64_t ms = 0;
    int64_t runs = 0;
    int64_t before = 0;  // runs of the second shorter than ms
};

// The runs of one whole second of duration of one station, by millisecond,
// over the window's whole days.
struct duration_request {
    std::string station;
    int64_t second = 0;
};
// Fills (*counts)[i] (ms and runs) for request i.
using duration_reader =
    std::function<bool(const std::vector<duration_request>&, std::vector<std::vector<duration_count>>*, std::string*)>;

// A day's median and 95th percentile: the durations (ms) at the two ranks
// around each, and the runs.
struct day_percentiles {
    int scope = kScopeLine;
    std::string station;  // "" for the line
    int64_t day = 0;
    int64_t runs = 0;
    int64_t median_lo = 0, median_hi = 0, p95_lo = 0, p95_hi = 0;
};
// Of durations counted by ms, in order of ms (equal ms may repeat).
day_percentiles percentiles_of(const std::vector<duration_count>& in_order);
// The same from runs per whole second (by second, in order), reading by ms
// only the seconds that hold the ranks. False when read fails or the two
// do not agree.
bool percentiles_by_second(
    const std::vector<std::pair<int64_t, int64_t>>& seconds,
    const std::function<bool(int64_t second, std::vector<duration_count>* in_order, std::string* error)>& read,
    day_percentiles* out, std::string* error);

// The whole days of [since_ms, until_ms) (open ends: INT64_MIN, INT64_MAX)
// as [*first_day, *end_day); false when it holds none.
bool whole_days(int64_t since_ms, int64_t until_ms, int64_t* first_day, int64_t* end_day);

struct yield_summary_input {
    int64_t since_ms = 0, until_ms = 0;
    std::optional<std::string> station;
    int64_t first_day = 0, end_day = 0;  // from whole_days
    // Rows of the whole days (of the station when there is one; only scope
    // station then).
    std::vector<unit_count_row> counts;
    std::vector<day_step_row> steps;
    std::vector<day_second_row> seconds;
    std::vector<day_percentiles> day_durations;  // of scope line, or of the station
    // Runs of the partial days at either end.
    std::vector<run_brief> edge_runs;
    // Every run in the window of each unit with a run in a partial day.
    std::vector<unit_run> edge_unit_runs;
};

// The same figures as compute_yield over the window's runs. False with the
// reason when the summaries do not agree with each other.
bool yield_from_summaries(const yield_summary_input& in, const duration_reader& read_durations, yield_report* report,
                          std::string* error);

#endif
