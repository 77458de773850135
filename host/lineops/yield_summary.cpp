/*
 * Keeps and sums yield summaries. One half turns a unit's runs into count keys and works out how
 * those counts change when a run is added, and picks the durations around a day's median and 95th
 * percentile. The other half, yield_from_summaries, adds the rows into groups for the whole
 * window, each station and each day, then swaps in real runs for units that touch a partial day.
 * It locates each percentile by whole second first and fetches milliseconds for just those seconds
 * through a callback. Both halves must agree on day and second rounding and on run order, or the
 * sums stop matching.
 */
#include "yield_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <tuple>

// Plain division rounds toward zero, which would put the last moment before the epoch in day 0.
// Here -1 gives -(0 / kDayMs) - 1 = -1, and -86400001 gives -2. Adding 1 before negating also
// keeps INT64_MIN from overflowing.
int64_t day_number(int64_t ms) {
    return ms >= 0 ? ms / kDayMs : -((-(ms + 1)) / kDayMs) - 1;
}

// Same rounding as day_number: 1999 gives 1, and -1 gives -1 for a run whose end lies before its
// start. The millisecond rows are checked against this function later, so whoever writes the
// per-second rows has to round the same way.
int64_t duration_second(int64_t ms) {
    return ms >= 0 ? ms / 1000 : -((-(ms + 1)) / 1000) - 1;
}

// Every field takes part, as in operator==, because unit_count_changes uses the key in a map: a
// field left out would merge counts that differ only there.
bool unit_count_key::operator<(const unit_count_key& o) const {
    return std::tie(scope, station, day, unit, prev_day, next_day, passed) <
           std::tie(o.scope, o.station, o.day, o.unit, o.prev_day, o.next_day, o.passed);
}

bool unit_count_key::operator==(const unit_count_key& o) const {
    return std::tie(scope, station, day, unit, prev_day, next_day, passed) ==
           std::tie(o.scope, o.station, o.day, o.unit, o.prev_day, o.next_day, o.passed);
}

namespace {

// The run id breaks ties between equal start times. Without it std::sort could order such runs
// differently from call to call, their neighbours would change, and unit_count_changes would no
// longer cancel untouched keys.
bool earlier(const unit_run& a, const unit_run& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.run_id < b.run_id;
}

// Keys of runs (in start order) that form one sequence of a scope.
void sequence_keys(const std::vector<const unit_run*>& seq, int scope, std::vector<unit_count_key>* out) {
    // Runs on days 10, 10 and 12 give (day 10, none before, next 10), (day 10, previous 10, next
    // 12) and (day 12, previous 10, none after).
    for (size_t i = 0; i < seq.size(); ++i) {
        unit_count_key k;
        k.scope = scope;
        k.station = seq[i]->station;
        k.day = day_number(seq[i]->start_ms);
        k.unit = true;
        // The two sentinels lie beyond kOpenFirstDay and kOpenEndDay, so a unit's first and last
        // runs are still recognised as such in a window open at either end.
        k.prev_day = i > 0 ? day_number(seq[i - 1]->start_ms) : kNoEarlierDay;
        k.next_day = i + 1 < seq.size() ? day_number(seq[i + 1]->start_ms) : kNoLaterDay;
        k.passed = seq[i]->passed;
        out->push_back(std::move(k));
    }
}

}  // namespace

// Takes the runs of a single unit and does not check serial numbers; mixed units would become each
// other's neighbours. The vector is a copy, so sorting it leaves the caller's order alone.
std::vector<unit_count_key> unit_count_keys(std::vector<unit_run> runs) {
    std::sort(runs.begin(), runs.end(), earlier);
    std::vector<unit_count_key> keys;
    // Pointers into runs stay good because runs is neither sorted nor resized after this point.
    std::vector<const unit_run*> seq;
    for (const unit_run& r : runs) seq.push_back(&r);
    sequence_keys(seq, kScopeLine, &keys);
    // A run can have different neighbours in its station than on the line. With runs at A on day
    // 1, B on day 2 and A on day 3, the first has next day 2 in line scope but 3 in station scope.
    // Walking runs in sorted order keeps each station's list sorted too.
    std::map<std::string, std::vector<const unit_run*>> by_station;
    for (const unit_run& r : runs) by_station[r.station].push_back(&r);
    for (const auto& s : by_station) sequence_keys(s.second, kScopeStation, &keys);
    return keys;
}

std::vector<unit_count_key> loose_run_keys(const std::string& station, int64_t start_ms, bool passed) {
    std::vector<unit_count_key> keys;
    // unit, prev_day and next_day keep their defaults, so add_count counts the run and stops
    // before it looks at neighbours.
    for (int scope : {kScopeLine, kScopeStation}) {
        unit_count_key k;
        k.scope = scope;
        k.station = station;
        k.day = day_number(start_ms);
        k.passed = passed;
        keys.push_back(std::move(k));
    }
    return keys;
}

// A new run also rewrites the keys of the runs beside it. If a unit has one run on day 10 and gets
// one on day 12 at the same station, each scope loses (10, none, none) and gains (10, none, 12)
// and (12, 10, none). The added run must not already be in others, or it counts twice.
std::vector<std::pair<unit_count_key, int64_t>> unit_count_changes(const std::vector<unit_run>& others,
                                                                   const unit_run& added) {
    std::map<unit_count_key, int64_t> delta;
    // Taking away all old keys and adding all new ones avoids working out which neighbours moved;
    // unchanged keys come back to zero and are dropped below.
    for (const unit_count_key& k : unit_count_keys(others)) --delta[k];
    std::vector<unit_run> all = others;
    all.push_back(added);
    for (const unit_count_key& k : unit_count_keys(std::move(all))) ++delta[k];
    std::vector<std::pair<unit_count_key, int64_t>> out;
    for (auto& d : delta)
        if (d.second != 0) out.emplace_back(d.first, d.second);
    return out;
}

// Gives the durations at the ranks, not the interpolated figure, which is computed when a report
// is made. Scope, station and day are left for the caller to set; without runs everything stays
// zero.
day_percentiles percentiles_of(const std::vector<duration_count>& in_order) {
    day_percentiles p;
    for (const duration_count& c : in_order) p.runs += c.runs;
    if (p.runs == 0) return p;
    // Ranks count from 0. With 3 runs of 100 ms and 2 of 200 ms, rank 3 skips the first entry,
    // becomes 0 and lands on 200.
    auto at = [&](int64_t rank) {
        for (const duration_count& c : in_order) {
            if (rank < c.runs) return c.ms;
            rank -= c.runs;
        }
        return int64_t{0};
    };
    const int64_t n = p.runs;
    auto ranks = [&](double q, int64_t* lo, int64_t* hi) {
        // For 4 runs the median position is 1.5, so ranks 1 and 2 are taken. The upper rank stays
        // at the lower one when there is no next run, as with a single run.
        const int64_t r = static_cast<int64_t>(q * static_cast<double>(n - 1));
        *lo = at(r);
        *hi = at(r + 1 < n ? r + 1 : r);
    };
    ranks(0.5, &p.median_lo, &p.median_hi);
    ranks(0.95, &p.p95_lo, &p.p95_hi);
    return p;
}

bool percentiles_by_second(
    const std::vector<std::pair<int64_t, int64_t>>& seconds,
    const std::function<bool(int64_t second, std::vector<duration_count>* in_order, std::string* error)>& read,
    day_percentiles* out, std::string* error) {
    // *out is input as well: the caller sets which scope, station and day it is for, and these
    // must be saved before the reset wipes them.
    const int scope = out->scope;
    const std::string station = out->station;
    const int64_t day = out->day;
    *out = day_percentiles{};
    out->scope = scope;
    out->station = station;
    out->day = day;
    int64_t n = 0;
    for (const auto& b : seconds) n += b.second;
    out->runs = n;
    if (n == 0) return true;
    // The ranks often share a second, so rows are kept after the first read and read is called at
    // most once for each second.
    std::map<int64_t, std::vector<duration_count>> read_seconds;
    auto at = [&](int64_t rank, int64_t* ms) {
        int64_t before = 0;
        for (const auto& b : seconds) {
            // With 3 runs in second 1 and 5 in second 2, rank 4 falls in second 2 and becomes rank
            // 1 among its rows.
            if (rank < before + b.second) {
                auto it = read_seconds.find(b.first);
                if (it == read_seconds.end()) {
                    std::vector<duration_count> rows;
                    if (!read(b.first, &rows, error)) return false;
                    it = read_seconds.emplace(b.first, std::move(rows)).first;
                }
                int64_t r = rank - before;
                for (const duration_count& c : it->second) {
                    if (r < c.runs) {
                        *ms = c.ms;
                        return true;
                    }
                    r -= c.runs;
                }
                // The second should hold this rank but its millisecond rows ran out first, so the
                // two summaries contradict each other; leaving the loop leads to the error.
                break;
            }
            before += b.second;
        }
        *error = "the duration summaries disagree";
        return false;
    };
    auto ranks = [&](double q, int64_t* lo, int64_t* hi) {
        const int64_t r = static_cast<int64_t>(q * static_cast<double>(n - 1));
        return at(r, lo) && at(r + 1 < n ? r + 1 : r, hi);
    };
    return ranks(0.5, &out->median_lo, &out->median_hi) && ranks(0.95, &out->p95_lo, &out->p95_hi);
}

// The start rounds up and the end rounds down, so only days wholly inside remain. From noon of day
// 1 to 06:00 of day 4 gives [2, 4), days 2 and 3. A window inside day 1 gives first 2 and end 1,
// hence false, though both outputs have been written.
bool whole_days(int64_t since_ms, int64_t until_ms, int64_t* first_day, int64_t* end_day) {
    if (since_ms == INT64_MIN) {
        *first_day = kOpenFirstDay;
    } else {
        const int64_t d = day_number(since_ms);
        *first_day = d * kDayMs == since_ms ? d : d + 1;
    }
    *end_day = until_ms == INT64_MAX ? kOpenEndDay : day_number(until_ms);
    return *first_day < *end_day;
}

namespace {

// Running totals of one report group. first_day and end_day must be set before any row is added,
// since add_count and correct_unit judge first and last runs by them. The where fields tell whose
// millisecond rows to ask for; day groups leave them unset because their percentiles come ready
// from day_durations.
struct group_acc {
    int64_t runs = 0, units = 0, first_pass = 0, final_pass = 0, retested = 0;
    std::map<int64_t, int64_t> seconds;  // runs per whole second of duration
    // These runs are counted in seconds too, so the number that came from summaries is found by
    // subtracting them, as middle_runs does.
    std::vector<int64_t> extra_ms;       // durations of runs of the partial days
    std::map<std::string, int64_t> steps;
    bool where_line = false;  // its durations are the line's (else where_station's)
    std::string where_station;
    int64_t first_day = 0, end_day = 0;  // its whole days
};

void add_count(group_acc& g, const unit_count_row& row) {
    const unit_count_key& k = row.key;
    g.runs += row.runs;
    if (!k.unit) return;
    // A previous run is never later than the run itself, so comparing with the group's start is
    // enough. For the group [10, 13), a run on day 10 with neighbours on days 8 and 12 is first
    // but not last: one unit, and retested.
    const bool first = k.prev_day < g.first_day;
    const bool last = k.next_day >= g.end_day;
    if (first) {
        g.units += row.runs;
        if (k.passed) g.first_pass += row.runs;
        // Retests are counted at the first run alone, so a unit with five runs in the group still
        // adds one.
        if (!last) g.retested += row.runs;
    }
    if (last && k.passed) g.final_pass += row.runs;
}

// A unit's runs in the window (start order) in a group: its share as the
// summaries of the whole days gave it goes, its share from its runs comes.
void correct_unit(group_acc& g, const std::vector<const unit_run*>& w) {
    // Call it after the summary rows are added, and with all of the unit's runs in the window.
    // Take whole days [10, 13) and a unit that failed on partial day 9 and passed on day 10: the
    // rows gave one unit with a first pass and a final pass; these are removed, and it returns as
    // one retested unit with a final pass only. The run total is untouched, since add_edge_run
    // handles it.
    const size_t n = w.size();
    auto in_whole_days = [&](const unit_run* r) {
        const int64_t d = day_number(r->start_ms);
        return d >= g.first_day && d < g.end_day;
    };
    for (size_t i = 0; i < n; ++i) {
        if (!in_whole_days(w[i])) continue;
        // w ends at the window's edges, so i == 0 means no earlier run or one before the window.
        // Both lie before the whole days, which matches what add_count decided from prev_day.
        const bool first = i == 0 || day_number(w[i - 1]->start_ms) < g.first_day;
        const bool last = i + 1 == n || day_number(w[i + 1]->start_ms) >= g.end_day;
        if (first) {
            g.units -= 1;
            if (w[i]->passed) g.first_pass -= 1;
            if (!last) g.retested -= 1;
        }
        if (last && w[i]->passed) g.final_pass -= 1;
    }
    if (n == 0) return;
    g.units += 1;
    if (w.front()->passed) g.first_pass += 1;
    if (w.back()->passed) g.final_pass += 1;
    if (n > 1) g.retested += 1;
}

// Steps are reported for the whole window only, so station groups pass with_steps false.
void add_edge_run(group_acc& g, const run_brief& r, bool with_steps) {
    const int64_t ms = r.end_ms - r.start_ms;
    g.runs += 1;
    g.extra_ms.push_back(ms);
    g.seconds[duration_second(ms)] += 1;
    if (with_steps && !r.passed)
        for (const std::string& s : r.failing_steps) g.steps[s] += 1;
}

double rounded3(double s) { return std::round(s * 1000.0) / 1000.0; }

// As quantile() of the figures: between the values at the two ranks.
double interpolated(int64_t n, double q, int64_t lo_ms, int64_t hi_ms) {
    // With 4 runs and q 0.5 the position is 1.5, so 1000 ms and 2000 ms give 1.5 s.
    const double pos = q * static_cast<double>(n - 1);
    const size_t lo = static_cast<size_t>(pos);
    const double low = static_cast<double>(lo_ms) / 1000.0;
    const double high = static_cast<double>(hi_ms) / 1000.0;
    return rounded3(low + (high - low) * (pos - static_cast<double>(lo)));
}

// The second bucket holding rank (0-based) and the runs before it.
std::pair<int64_t, int64_t> bucket_of(const group_acc& g, int64_t rank) {
    // With 3 runs in second 0 and 5 in second 1, rank 4 gives {1, 3}. Callers pass ranks below the
    // group's run total, so the loop finds a bucket.
    int64_t before = 0;
    for (const auto& b : g.seconds) {
        if (rank < before + b.second) return {b.first, before};
        before += b.second;
    }
    return {0, before};
}

struct group_out {
    group_acc* g = nullptr;
    yield_figures* f = nullptr;
};

}  // namespace

// first_day and end_day must come from a whole_days call that returned true. The report is cleared
// first and filled step by step, so after false it may hold part of the figures and should not be
// used.
bool yield_from_summaries(const yield_summary_input& in, const duration_reader& read_durations, yield_report* report,
                          std::string* error) {
    *report = yield_report{};
    group_acc all;
    all.first_day = in.first_day;
    all.end_day = in.end_day;
    all.where_line = !in.station;
    if (in.station) all.where_station = *in.station;
    std::map<std::string, group_acc> stations;
    std::map<int64_t, group_acc> days;
    auto station_group = [&](const std::string& name) -> group_acc& {
        auto it = stations.find(name);
        if (it != stations.end()) return it->second;
        // The limits are set the moment a group is created, because add_count relies on them. Map
        // references stay valid as more groups are added.
        group_acc& g = stations[name];
        g.first_day = in.first_day;
        g.end_day = in.end_day;
        g.where_station = name;
        return g;
    };
    auto day_group = [&](int64_t day) -> group_acc& {
        auto it = days.find(day);
        if (it != days.end()) return it->second;
        group_acc& g = days[day];
        // Each day is a group of its own, so a unit run on two days is a unit on both and counts
        // as retested only on a day with two of its runs.
        g.first_day = day;
        g.end_day = day + 1;
        return g;
    };

    for (const unit_count_row& row : in.counts) {
        if (row.runs == 0) continue;
        // Without a station filter the total comes from line rows, where a unit seen at two
        // stations counts once; adding up station rows would count it twice. With a filter, the
        // station's rows are the total.
        const int want = in.station ? kScopeStation : kScopeLine;
        if (row.key.scope == kScopeStation) add_count(station_group(row.key.station), row);
        if (row.key.scope == want) {
            add_count(all, row);
            add_count(day_group(row.key.day), row);
        }
    }
    for (const day_second_row& row : in.seconds) {
        if (row.runs == 0) continue;
        all.seconds[row.second] += row.runs;
        station_group(row.station).seconds[row.second] += row.runs;
        day_group(row.day).seconds[row.second] += row.runs;
    }
    for (const day_step_row& row : in.steps)
        if (row.runs != 0) all.steps[row.name] += row.runs;

    // The partial days.
    for (const run_brief& r : in.edge_runs) {
        // Day groups get nothing here: the partial days are computed from their runs at the end.
        add_edge_run(all, r, true);
        add_edge_run(station_group(r.station), r, false);
    }
    {
        std::vector<const unit_run*> sorted;
        for (const unit_run& r : in.edge_unit_runs) sorted.push_back(&r);
        // Sorting by serial number first puts each unit's runs side by side, already in start
        // order, so one pass can hand them over unit by unit.
        std::sort(sorted.begin(), sorted.end(), [](const unit_run* a, const unit_run* b) {
            return a->serial_number != b->serial_number ? a->serial_number < b->serial_number : earlier(*a, *b);
        });
        std::vector<const unit_run*> w;
        std::map<std::string, std::vector<const unit_run*>> per_station;
        auto flush = [&]() {
            if (w.empty()) return;
            // The total is corrected with the same sequence its rows were built from: the whole
            // line's, or below, the chosen station's.
            if (!in.station) correct_unit(all, w);
            per_station.clear();
            for (const unit_run* r : w) per_station[r->station].push_back(r);
            for (const auto& s : per_station) {
                correct_unit(station_group(s.first), s.second);
                if (in.station && s.first == *in.station) correct_unit(all, s.second);
            }
            w.clear();
        };
        for (const unit_run* r : sorted) {
            if (!w.empty() && w.back()->serial_number != r->serial_number) flush();
            w.push_back(r);
        }
        // The loop flushes a unit when the next one begins, so the last unit needs its own call.
        flush();
    }

    // The groups in report order.
    std::vector<group_out> out;
    out.push_back({&all, &report->all});
    report->by_station.reserve(stations.size());
    for (auto& s : stations) {
        if (s.second.runs == 0) continue;
        report->by_station.emplace_back();
        report->by_station.back().key = s.first;
    }
    {
        // Pointers are taken only once all entries exist, because a growing vector could move
        // them. i moves on only for groups with runs, the same test that created the entries.
        size_t i = 0;
        for (auto& s : stations)
            if (s.second.runs != 0) out.push_back({&s.second, &report->by_station[i++]});
    }
    // Groups from this index on are days, which take stored percentiles; those before it need
    // millisecond reads.
    const size_t first_day_group = out.size();
    std::vector<yield_figures> day_figures;
    day_figures.reserve(days.size());
    for (auto& d : days) {
        if (d.second.runs == 0) continue;
        day_figures.emplace_back();
        day_figures.back().key = day_of(d.first * kDayMs);
    }
    {
        size_t i = 0;
        for (auto& d : days)
            if (d.second.runs != 0) out.push_back({&d.second, &day_figures[i++]});
    }

    // Counts and steps.
    for (const group_out& o : out) {
        group_acc& g = *o.g;
        yield_figures& f = *o.f;
        f.runs = g.runs;
        f.units = g.units;
        f.retested_units = g.retested;
        // A group whose runs all lack serial numbers has no units; its yields stay 0 instead of
        // dividing by zero.
        if (f.units > 0) {
            f.first_pass_yield = static_cast<double>(g.first_pass) / static_cast<double>(f.units);
            f.final_yield = static_cast<double>(g.final_pass) / static_cast<double>(f.units);
        }
    }
    for (const auto& s : all.steps)
        if (s.second != 0) report->all.failing_steps.push_back({s.first, s.second});
    std::sort(report->all.failing_steps.begin(), report->all.failing_steps.end(),
              [](const step_count& a, const step_count& b) {
                  return a.count != b.count ? a.count > b.count : a.name < b.name;
              });

    // Durations: the seconds holding each percentile's two ranks, then
    // those seconds by millisecond.
    struct need {
        size_t group;
        int64_t second;
        int64_t before;  // runs in shorter seconds
    };
    std::vector<need> needs;
    std::vector<duration_request> requests;
    std::vector<std::vector<size_t>> request_of;  // per need: indices in requests
    std::map<std::pair<std::string, int64_t>, size_t> request_at;
    // Runs of this second that came from the summaries. If 5 runs fall in it and 2 are from
    // partial days, 3 remain to be read; at 0 the second needs no request.
    auto middle_runs = [](const group_acc& g, int64_t second) {
        const auto it = g.seconds.find(second);
        int64_t n = it == g.seconds.end() ? 0 : it->second;
        for (int64_t ms : g.extra_ms) n -= duration_second(ms) == second;
        return n;
    };
    // One station's second, read once for every group that needs it (the
    // whole line's second is its stations' seconds).
    auto request = [&](const std::string& station, int64_t second) {
        const auto key = std::make_pair(station, second);
        const auto it = request_at.find(key);
        if (it != request_at.end()) return it->second;
        request_at[key] = requests.size();
        requests.push_back({station, second});
        return requests.size() - 1;
    };
    // Returns an index into needs, reusing the entry when two ranks of a group share a second.
    // needs and request_of must grow together, since the same index is used for both.
    auto need_of = [&](size_t gi, int64_t rank) {
        const auto b = bucket_of(*out[gi].g, rank);
        for (size_t i = 0; i < needs.size(); ++i)
            if (needs[i].group == gi && needs[i].second == b.first) return i;
        needs.push_back({gi, b.first, b.second});
        const group_acc& g = *out[gi].g;
        std::vector<size_t> r;
        if (!g.where_line) {
            if (middle_runs(g, b.first) > 0) r.push_back(request(g.where_station, b.first));
        } else {
            for (const auto& st : stations)
                if (middle_runs(st.second, b.first) > 0) r.push_back(request(st.first, b.first));
        }
        request_of.push_back(std::move(r));
        return needs.size() - 1;
    };
    struct percentile_at {
        double pos = 0;
        int64_t lo = 0;
        size_t need_lo = 0, need_hi = 0;
        int64_t hi_rank = 0;
    };
    std::vector<std::vector<percentile_at>> at(out.size());
    std::map<int64_t, const day_percentiles*> kept;
    for (const day_percentiles& d : in.day_durations)
        if (d.scope == (in.station ? kScopeStation : kScopeLine) && (!in.station || d.station == *in.station))
            kept[d.day] = &d;
    for (size_t gi = 0; gi < out.size(); ++gi) {
        int64_t n = 0;
        for (const auto& b : out[gi].g->seconds) n += b.second;
        if (n == 0) continue;
        if (gi >= first_day_group) {
            const int64_t day = out[gi].g->first_day;
            const auto k = kept.find(day);
            // The stored percentiles belong to a certain number of runs; if the per-second rows
            // count another number, the ranks would be wrong, so the report fails.
            if (k == kept.end() || k->second->runs != n) {
                *error = "the duration summaries disagree (day " + day_of(day * kDayMs) + ")";
                return false;
            }
            const day_percentiles& d = *k->second;
            out[gi].f->duration_median_s = interpolated(n, 0.5, d.median_lo, d.median_hi);
            out[gi].f->duration_p95_s = interpolated(n, 0.95, d.p95_lo, d.p95_hi);
            continue;
        }
        // This order matters: entry 0 is read back as the median and entry 1 as the 95th
        // percentile.
        for (double q : {0.5, 0.95}) {
            percentile_at p;
            p.pos = q * static_cast<double>(n - 1);
            p.lo = static_cast<int64_t>(p.pos);
            // For 20 runs the 95th percentile position is 18.05, between ranks 18 and 19. With one
            // run both ranks are 0.
            p.hi_rank = p.lo + 1 < n ? p.lo + 1 : p.lo;
            p.need_lo = need_of(gi, p.lo);
            p.need_hi = need_of(gi, p.hi_rank);
            at[gi].push_back(p);
        }
    }
    std::vector<std::vector<duration_count>> fetched;
    // All seconds are asked for in one call. If the needed seconds hold only partial-day runs
    // there are no requests, the reader is not called, and the empty answer still matches in size.
    if (!requests.empty() && !read_durations(requests, &fetched, error)) return false;
    if (fetched.size() != requests.size()) {
        *error = "the duration summaries gave no answer";
        return false;
    }
    const std::string disagree = "the duration summaries disagree";
    // Each needed second as (ms, runs, runs before) in order of ms.
    std::vector<std::vector<duration_count>> seconds_ms(needs.size());
    for (size_t i = 0; i < needs.size(); ++i) {
        const group_acc& g = *out[needs[i].group].g;
        const int64_t in_summaries = g.seconds.at(needs[i].second);
        // The map merges equal durations from several stations and the partial days, and puts them
        // in order of ms, which the running total below needs.
        std::map<int64_t, int64_t> ms;
        for (size_t r : request_of[i])
            for (const duration_count& c : fetched[r]) ms[c.ms] += c.runs;
        for (int64_t x : g.extra_ms)
            if (duration_second(x) == needs[i].second) ms[x] += 1;
        int64_t total = 0;
        for (const auto& m : ms) {
            if (duration_second(m.first) != needs[i].second) {
                *error = disagree;
                return false;
            }
            seconds_ms[i].push_back({m.first, m.second, total});
            total += m.second;
        }
        // The total must equal the second's count exactly; a surplus or a gap would shift the
        // ranks and give a wrong duration without notice.
        if (total != in_summaries) {
            *error = disagree + " (" + std::to_string(total) + " runs by millisecond, " +
                     std::to_string(in_summaries) + " by second)";
            return false;
        }
    }
    bool found_all = true;
    // With 5 runs in shorter seconds, rank 7 becomes 2. If 2 runs took 12100 ms and 3 took 12300
    // ms, the second entry starts at 2, so the answer is 12300. A miss sets found_all, checked
    // once after the loop.
    auto value_at = [&](size_t ni, int64_t rank) {
        const int64_t r = rank - needs[ni].before;
        for (const duration_count& c : seconds_ms[ni])
            if (r >= c.before && r < c.before + c.runs) return c.ms;
        found_all = false;
        return int64_t{0};
    };
    for (size_t gi = 0; gi < first_day_group; ++gi) {
        // A group without durations got no positions above and keeps 0 for both figures.
        if (at[gi].empty()) continue;
        double v[2];
        for (size_t k = 0; k < 2; ++k) {
            const percentile_at& p = at[gi][k];
            const double low = static_cast<double>(value_at(p.need_lo, p.lo)) / 1000.0;
            const double high = static_cast<double>(value_at(p.need_hi, p.hi_rank)) / 1000.0;
            v[k] = rounded3(low + (high - low) * (p.pos - static_cast<double>(static_cast<size_t>(p.lo))));
        }
        out[gi].f->duration_median_s = v[0];
        out[gi].f->duration_p95_s = v[1];
    }
    if (!found_all) {
        *error = disagree;
        return false;
    }

    // The partial days are days of their own: the first before the whole
    // days, the last after them.
    if (!in.edge_runs.empty()) {
        // Partial-day runs lie outside the whole days, so comparing with first_day alone tells the
        // two ends apart. Joining before, whole days and after keeps by_day in date order.
        std::vector<run_brief> before, after;
        for (const run_brief& r : in.edge_runs)
            (day_number(r.start_ms) < in.first_day ? before : after).push_back(r);
        std::vector<yield_figures> first = compute_yield(std::move(before)).by_day;
        std::vector<yield_figures> last = compute_yield(std::move(after)).by_day;
        first.insert(first.end(), std::make_move_iterator(day_figures.begin()),
                     std::make_move_iterator(day_figures.end()));
        first.insert(first.end(), std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
        day_figures = std::move(first);
    }
    report->by_day = std::move(day_figures);
    return true;
}
