/*
 * Turns test-run records from JSON or from the host's own run_record into stored_run values, and
 * turns stored runs into yield figures and unit histories as JSON or text. parse_record checks a
 * text in layers (size, UTF-8, JSON, then field by field) and hands over a run only when all of
 * them hold; stored_from_record fills the same structure directly. compute_yield numbers the
 * units, puts the runs in start order and passes slices of that order to slice_figures, once for
 * all runs and once per station and per day. These passes share one unit_scratch, which
 * slice_figures must leave zeroed for the next. The pass flag is worked out here by run_passed, so
 * ended, status and steps have to be set before it is called.
 */
#include "line_records.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <map>
#include <unordered_map>


#include <nlohmann/json.hpp>

#include "line_reader.h"
#include "records.h"
#include "run_log.h"
#include "util.h"

using nlohmann::json;

namespace {

// FNV-1a over the bytes, with 64-bit wraparound as part of the hash. The starting value is a
// parameter so that derived_run_id can chain two different hashes of one text.
uint64_t fnv1a(const std::string& text, uint64_t seed) {
    uint64_t h = seed;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The length test comes first, so a caller may ask about positions past the end and gets false.
// parse_time leans on this to probe optional parts.
bool all_digits(const std::string& s, size_t pos, size_t n) {
    if (pos + n > s.size()) return false;
    for (size_t i = pos; i < pos + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Call it only after all_digits has accepted the same range: std::stoi throws on text without
// digits. The callers read at most four digits, so the value fits an int.
int number_at(const std::string& s, size_t pos, size_t n) { return std::stoi(s.substr(pos, n)); }

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// mo must be 1 to 12, as it indexes the table. make_ms tests the month before it calls this.
int days_in_month(int y, int mo) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return mo == 2 && leap_year(y) ? 29 : kDays[mo - 1];
}

// A calendar time (UTC): no 31 February, no second 60.
bool make_ms(int y, int mo, int d, int h, int mi, int se, int ms, int64_t* out) {
    // The order matters: the month is tested before days_in_month uses it as an index. Hours,
    // minutes and seconds have only an upper bound because they come from plain digits and cannot
    // be negative.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || se > 59) return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // timegm reads the fields as UTC, whatever the local time zone. It would quietly carry 31
    // February over into March, which is why the ranges are tested above.
    const time_t t = timegm(&tm);
    *out = static_cast<int64_t>(t) * 1000 + ms;
    return true;
}

// Reads "YYYY-MM-DD" at the start and "THH:MM[:SS[.fff]][Z]" when present.
bool parse_time(const std::string& s, bool need_time, bool need_zone, int64_t* ms, bool* date_only) {
    // The size test stands before the first direct index, so s[4] and s[7] exist when they are
    // read.
    if (!all_digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !all_digits(s, 5, 2) || s[7] != '-' ||
        !all_digits(s, 8, 2))
        return false;
    const int y = number_at(s, 0, 4), mo = number_at(s, 5, 2), d = number_at(s, 8, 2);
    *date_only = s.size() == 10;
    // A date alone means its midnight, and is refused where the caller needs a time of day.
    if (*date_only) return !need_time && make_ms(y, mo, d, 0, 0, 0, 0, ms);
    size_t p = 10;
    // The text is longer than 10 here, so s[p] exists. A space is taken in place of the "T".
    if ((s[p] != 'T' && s[p] != ' ') || !all_digits(s, p + 1, 2) || p + 3 >= s.size() || s[p + 3] != ':' ||
        !all_digits(s, p + 4, 2))
        return false;
    const int h = number_at(s, p + 1, 2), mi = number_at(s, p + 4, 2);
    p += 6;
    int se = 0, frac = 0;
    if (p < s.size() && s[p] == ':') {
        if (!all_digits(s, p + 1, 2)) return false;
        se = number_at(s, p + 1, 2);
        p += 3;
        if (p < s.size() && s[p] == '.') {
            size_t q = p + 1;
            int digits = 0;
            while (q < s.size() && s[q] >= '0' && s[q] <= '9') {
                // Digits after the third are read but dropped, not rounded: ".1239" gives 123 ms.
                if (digits < 3) frac = frac * 10 + (s[q] - '0');
                ++digits;
                ++q;
            }
            if (digits == 0) return false;
            // Short fractions are filled up to milliseconds: ".5" reads as 5 and becomes 500.
            for (int i = digits; i < 3; ++i) frac *= 10;
            p = q;
        }
    }
    // "Z" is the one zone accepted. An offset such as "+02:00" is refused, with need_zone here and
    // without it by the end-of-text test below.
    if (p < s.size() && s[p] == 'Z') ++p;
    else if (need_zone) return false;
    if (p != s.size()) return false;
    return make_ms(y, mo, d, h, mi, se, frac, ms);
}

// The pointer looks into doc and lasts only as long as doc is unchanged. A member that is JSON
// null is found, so callers can tell it from an absent one.
const json* member(const json& doc, const char* name) {
    const auto it = doc.find(name);
    return it == doc.end() ? nullptr : &*it;
}

// An absent optional field leaves *out as it was and counts as success, so defaults survive. A
// field given as null is refused as not a string.
bool text_field(const json& doc, const char* name, bool required, std::string* out, std::string* why) {
    const json* v = member(doc, name);
    if (v == nullptr) {
        if (!required) return true;
        *why = std::string("\"") + name + "\" is missing";
        return false;
    }
    if (!v->is_string()) {
        *why = std::string("\"") + name + "\" is not a string";
        return false;
    }
    *out = v->get<std::string>();
    return true;
}

// An absent number is no error and keeps the default already in *out. Integers are accepted and
// converted to double.
bool number_field(const json& doc, const char* name, double* out, std::string* why) {
    const json* v = member(doc, name);
    if (v == nullptr) return true;
    if (!v->is_number()) {
        *why = std::string("\"") + name + "\" is not a number";
        return false;
    }
    *out = v->get<double>();
    if (!std::isfinite(*out)) {
        *why = std::string("\"") + name + "\" is not a finite number";
        return false;
    }
    return true;
}

bool bool_field(const json& doc, const char* name, bool* out, std::string* why) {
    const json* v = member(doc, name);
    if (v == nullptr) return true;
    if (!v->is_boolean()) {
        *why = std::string("\"") + name + "\" is not true or false";
        return false;
    }
    *out = v->get<bool>();
    return true;
}

// Names are stored as given, but a name must fit a text column of either
// database: no NUL, bounded.
bool name_ok(const std::string& value, const char* what, std::string* why) {
    if (value.find('\0') != std::string::npos) {
        *why = std::string(what) + " holds a NUL character";
        return false;
    }
    if (value.size() > kNameBytesMax) {
        *why = std::string(what) + " is longer than " + std::to_string(kNameBytesMax) + " bytes";
        return false;
    }
    return true;
}

// A line's length as the port gave it: each U+FFFD (a byte that was not
// UTF-8) counts as the one byte it stands for.
size_t received_length(const std::string& text) {
    // U+FFFD takes three bytes in UTF-8, so 2 comes off for each: "ab" and one replacement
    // character are 5 bytes here and count as 3. The search goes on behind the three bytes just
    // counted.
    size_t n = text.size();
    for (size_t p = text.find("\xEF\xBF\xBD"); p != std::string::npos; p = text.find("\xEF\xBF\xBD", p + 3)) n -= 2;
    return n;
}

// What a record holds at most: nesting, and values in all (a run's 2000
// lines and 200 steps need far fewer); a text beyond them is refused before
// it takes memory.
constexpr int kRecordDepthMax = 6;
// The fields read below come to about 2000 x 3 for the lines and 200 x 6 for the steps, some 7200
// values, so the limit leaves ample room for extra members.
constexpr size_t kRecordValuesMax = 50000;

// Linear interpolation between the two values around q (reorders values).
double quantile(std::vector<double>& values, double q) {
    // For {1, 2, 3, 10} and q = 0.95, pos is 2.85 and lo is 2. nth_element puts 3 at index 2 with
    // nothing smaller behind it, so the least value behind it, 10, is the next in rank. The result
    // is 3 + 7 x 0.85 = 8.95. No full sort is needed.
    if (values.empty()) return 0;
    const double pos = q * static_cast<double>(values.size() - 1);
    const size_t lo = static_cast<size_t>(pos);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lo), values.end());
    const double low = values[lo];
    const double high = lo + 1 < values.size()
                            ? *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(lo) + 1, values.end())
                            : low;
    return low + (high - low) * (pos - static_cast<double>(lo));
}

double rounded3(double s) { return std::round(s * 1000.0) / 1000.0; }

// What the figures need of each run, in arrays (the runs themselves are
// large); units as numbers (-1: no serial number).
struct run_columns {
    // These arrays are indexed like the runs passed to compute_yield, not by start order. A unit's
    // number is its place in the order in which serial numbers first appear.
    std::vector<int32_t> unit;
    std::vector<uint8_t> passed;
    std::vector<double> duration_s;
    // The count of distinct serial numbers, which sets the size of unit_scratch.
    size_t units = 0;
};

// Per-unit scratch of one group: first and last run, count; reset after
// each group through the list of the units it touched.
struct unit_scratch {
    // first and last keep old values from earlier groups, so they mean something only for a unit
    // whose count is above zero.
    std::vector<uint32_t> first, last, count;
    std::vector<int32_t> touched;
    explicit unit_scratch(size_t units) : first(units), last(units), count(units, 0) {}
};

// The figures of the runs in slice (indices in start order).
yield_figures slice_figures(const std::vector<run_brief>& runs, const run_columns& c, const uint32_t* slice,
                            size_t n, bool with_steps, unit_scratch& u) {
    // A unit's first and last run in the slice decide its two yields. If unit A fails and then
    // passes while B passes once, first-pass yield is 1/2, final yield is 2/2 and one unit is
    // retested. count must be all zero on entry.
    yield_figures f;
    f.runs = static_cast<int64_t>(n);
    std::vector<double> durations;
    durations.reserve(n);
    std::unordered_map<std::string, int64_t> steps;
    for (size_t k = 0; k < n; ++k) {
        const uint32_t i = slice[k];
        durations.push_back(c.duration_s[i]);
        // Occurrences are counted, not runs: a step name that fails twice within one run adds two.
        if (with_steps && !c.passed[i])
            for (const std::string& s : runs[i].failing_steps) ++steps[s];
        const int32_t un = c.unit[i];
        // A run without a serial number has already counted towards runs, durations and failing
        // steps; it belongs to no unit and so stays out of the yields.
        if (un < 0) continue;
        // The old count of zero marks the unit's first run in this slice. Since the slice is in
        // start order, that is the earliest one, and last is simply overwritten until the end.
        if (u.count[static_cast<size_t>(un)]++ == 0) {
            u.first[static_cast<size_t>(un)] = i;
            u.touched.push_back(un);
        }
        u.last[static_cast<size_t>(un)] = i;
    }
    int64_t first_pass = 0, final_pass = 0;
    for (int32_t un : u.touched) {
        const size_t x = static_cast<size_t>(un);
        if (c.passed[u.first[x]]) ++first_pass;
        if (c.passed[u.last[x]]) ++final_pass;
        if (u.count[x] > 1) ++f.retested_units;
        // Zeroing only the touched units keeps the cost of a group in step with its own runs,
        // however many units there are in all.
        u.count[x] = 0;
    }
    f.units = static_cast<int64_t>(u.touched.size());
    u.touched.clear();
    // With no units the yields keep their defaults; readers go by units > 0 to tell that apart
    // from a real zero.
    if (f.units > 0) {
        f.first_pass_yield = static_cast<double>(first_pass) / static_cast<double>(f.units);
        f.final_yield = static_cast<double>(final_pass) / static_cast<double>(f.units);
    }
    for (const auto& s : steps) f.failing_steps.push_back({s.first, s.second});
    // The map yields the names in no fixed order, so equal counts are ordered by name to make the
    // output repeatable.
    std::sort(f.failing_steps.begin(), f.failing_steps.end(), [](const step_count& a, const step_count& b) {
        return a.count != b.count ? a.count > b.count : a.name < b.name;
    });
    // quantile reorders durations, which does no harm as the second call needs only the same set
    // of values.
    f.duration_median_s = rounded3(quantile(durations, 0.5));
    f.duration_p95_s = rounded3(quantile(durations, 0.95));
    return f;
}

// The runs of order (start order) grouped by group[i] (0 .. groups-1),
// start order kept inside each group (a counting sort); figures per group.
std::vector<yield_figures> grouped_figures(const std::vector<run_brief>& runs, const run_columns& c,
                                           const std::vector<uint32_t>& order, const std::vector<uint32_t>& group,
                                           size_t groups, unit_scratch& u) {
    // For runs 0, 1, 2 in groups 0, 1, 0 the counts, kept one place up, are {0, 2, 1}, and summing
    // gives the bounds {0, 2, 3}. sorted becomes {0, 2, 1}, and group g lies from begin[g] up to
    // begin[g + 1].
    std::vector<size_t> begin(groups + 1, 0);
    for (uint32_t i : order) ++begin[group[i] + 1];
    for (size_t g = 0; g < groups; ++g) begin[g + 1] += begin[g];
    std::vector<uint32_t> sorted(order.size());
    // The write positions are a copy, because begin is still needed unchanged to cut out the
    // groups afterwards.
    std::vector<size_t> at(begin.begin(), begin.end() - 1);
    for (uint32_t i : order) sorted[at[group[i]]++] = i;
    std::vector<yield_figures> out;
    for (size_t g = 0; g < groups; ++g)
        out.push_back(slice_figures(runs, c, sorted.data() + begin[g], begin[g + 1] - begin[g], false, u));
    return out;
}

// key_name is null for the overall figures, which have no key of their own.
json figures_json(const yield_figures& f, const char* key_name) {
    json j = json::object();
    if (key_name != nullptr) j[key_name] = f.key;
    j["units"] = f.units;
    j["runs"] = f.runs;
    j["retested_units"] = f.retested_units;
    // A yield without units is written as null, so that a reader does not take it for 0 %.
    j["first_pass_yield"] = f.units > 0 ? json(f.first_pass_yield) : json(nullptr);
    j["final_yield"] = f.units > 0 ? json(f.final_yield) : json(nullptr);
    json steps = json::array();
    for (const step_count& s : f.failing_steps) steps.push_back({{"name", s.name}, {"count", s.count}});
    j["failing_steps"] = steps;
    j["duration_s"] = {{"median", f.duration_median_s}, {"p95", f.duration_p95_s}};
    return j;
}

// Seconds as the yield tables show them: "12.3 s".
std::string table_seconds(double s) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

// Text already at the width or beyond is returned whole, so a long name pushes its row to the
// right and is not cut. The width counts bytes.
std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string table(const char* title, const std::vector<yield_figures>& rows) {
    std::string out = std::string(title) + "\n";
    // The first column is as wide as the longest key, at least 8 for a title longer than that and
    // at most 40. "By station" starts it at 8.
    size_t width = std::strlen(title) > 8 ? 8 : std::strlen(title);
    for (const yield_figures& f : rows) width = std::max(width, f.key.size());
    width = std::min<size_t>(width, 40);
    char head[160];
    // The column widths here have to match those of the row format below, or headings and figures
    // drift apart.
    snprintf(head, sizeof head, " %7s %7s %9s %11s %7s %8s %8s", "units", "runs", "retested", "first pass", "final",
             "median", "p95");
    out += "  " + padded("", width) + head + "\n";
    for (const yield_figures& f : rows) {
        char buf[160];
        snprintf(buf, sizeof buf, " %7" PRId64 " %7" PRId64 " %9" PRId64 " %11s %7s %8s %8s", f.units, f.runs,
                 f.retested_units, percent_text(f.first_pass_yield, f.units > 0).c_str(),
                 percent_text(f.final_yield, f.units > 0).c_str(), table_seconds(f.duration_median_s).c_str(),
                 table_seconds(f.duration_p95_s).c_str());
        out += "  " + padded(display_text(f.key), width) + buf + "\n";
    }
    return out;
}

}  // namespace

// A run without steps has proved nothing and does not pass. A "dead" step counts against the run
// just as a "fail" does.
bool run_passed(const stored_run& run) {
    if (!run.ended || run.status != "complete" || run.steps.empty()) return false;
    for (const stored_step& s : run.steps)
        if (s.verdict != "pass") return false;
    return true;
}

// Keeps the order of the steps and any repeated names, so repeats count separately in the figures.
std::vector<std::string> failing_step_names(const stored_run& run) {
    std::vector<std::string> names;
    for (const stored_step& s : run.steps)
        if (s.verdict != "pass") names.push_back(s.name);
    return names;
}

// The same serial number, start text and port give the same id each time, so a record read twice
// keeps its id. Serial "A1" on port "P" with a 20-character start gives "2:A1|20:...|1:P". An
// empty serial number begins "0:" and an absent one "0-", so these two differ as well.
std::string derived_run_id(const std::string& serial_number, bool has_serial, const std::string& start,
                           const std::string& port) {
    // Lengths first, so that no two different triples give one text.
    const std::string key = std::to_string(has_serial ? serial_number.size() : 0) + (has_serial ? ":" : "-") +
                            serial_number + "|" + std::to_string(start.size()) + ":" + start + "|" +
                            std::to_string(port.size()) + ":" + port;
    const uint64_t a = fnv1a(key, 14695981039346656037ull);
    // The first hash, altered by a constant, seeds the second, which gives 128 bits from one text.
    const uint64_t c = fnv1a(key, a ^ 0x9E3779B97F4A7C15ull);
    uint8_t b[16];
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<uint8_t>(a >> (56 - 8 * i));
        b[8 + i] = static_cast<uint8_t>(c >> (56 - 8 * i));
    }
    // Sets the version digit to 8, the UUID version for custom contents, and on the next line the
    // variant bits to binary 10. Six bits of the hashes are given up for this.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x80);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return uuid_text(b);
}

// Hex letters must be lower case, so one id has one spelling. Version and variant are not looked
// at.
bool is_uuid(const std::string& t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = t[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Gives the byte offset of the first bad sequence, or npos when there is none, as for an empty
// text. Plain ASCII bytes are passed over without decoding.
size_t first_invalid_utf8(const std::string& text) {
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        unsigned cp = 0;
        const size_t len = utf8_sequence(text, i, &cp);
        if (len == 0) return i;
        i += len;
    }
    return std::string::npos;
}

// Both the time of day and the "Z" are required here, so a record's time cannot be read in two
// ways.
bool parse_iso_time(const std::string& text, int64_t* ms) {
    bool date_only = false;
    return parse_time(text, true, true, ms, &date_only);
}

bool parse_window_edge(const std::string& text, bool until, int64_t* ms) {
    bool date_only = false;
    if (!parse_time(text, false, false, ms, &date_only)) return false;
    // A bare date as the upper edge has to take in that whole day, so it moves to the next
    // midnight: "2024-05-01" becomes 2024-05-02 00:00. An edge given with a time stays as it is.
    if (until && date_only) *ms += 86400000;
    return true;
}

std::string day_of(int64_t ms) {
    // Division rounds towards zero, so times before 1970 are first shifted to round down: -1 ms
    // gives second -1 and the day 1969-12-31, not 1970-01-01.
    const time_t t = static_cast<time_t>((ms >= 0 ? ms : ms - 999) / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

// The result is built in a local run and moved to *run at the very end, so *run is untouched
// whenever this returns false. *why then names the first thing found wrong.
bool parse_record(const std::string& text, const std::string& default_station, stored_run* run, std::string* why) {
    if (text.size() > kRecordBytesMax) {
        *why = "larger than " + std::to_string(kRecordBytesMax >> 20) + " MiB";
        return false;
    }
    // Tested ahead of the parser so that the message can give the byte offset of bad text.
    const size_t bad = first_invalid_utf8(text);
    if (bad != std::string::npos) {
        *why = "not valid UTF-8 (at byte " + std::to_string(bad) + ")";
        return false;
    }
    json doc;
    size_t values = 0;
    const char* beyond = nullptr;
    try {
        // The callback runs while the text is being parsed, so throwing from it stops the work at
        // the first value beyond a limit. Only single values are counted, not objects or arrays;
        // returning true keeps what was parsed.
        doc = json::parse(text, [&](int depth, json::parse_event_t event, json&) {
            if (depth > kRecordDepthMax) beyond = "nested deeper than a record";
            else if (event == json::parse_event_t::value && ++values > kRecordValuesMax)
                beyond = "more values than a record holds";
            if (beyond != nullptr) throw std::length_error(beyond);
            return true;
        });
    } catch (const json::parse_error& e) {
        // The parser counts bytes from 1; past the end, the text ended early.
        *why = "not JSON at byte " + std::to_string(e.byte) + (e.byte > text.size() ? " (the text ends there)" : "");
        return false;
    } catch (const std::exception& e) {
        *why = beyond != nullptr ? std::string("not a record: ") + beyond : std::string("not JSON");
        return false;
    }
    try {
        if (!doc.is_object()) {
            *why = "not a JSON object";
            return false;
        }
        stored_run r;
        std::string start, end;
        // The chain stops at the first field that fails, which keeps that field's message in *why.
        // Port, run_id and station may be absent.
        if (!text_field(doc, "start", true, &start, why) || !text_field(doc, "end", true, &end, why) ||
            !text_field(doc, "status", true, &r.status, why) || !text_field(doc, "port", false, &r.port, why) ||
            !text_field(doc, "run_id", false, &r.run_id, why) || !text_field(doc, "station", false, &r.station, why))
            return false;
        if (!parse_iso_time(start, &r.start_ms)) {
            *why = "\"start\" is not a time (" + start.substr(0, 40) + ")";
            return false;
        }
        if (!parse_iso_time(end, &r.end_ms)) {
            *why = "\"end\" is not a time (" + end.substr(0, 40) + ")";
            return false;
        }
        // Equal times are allowed: a run may last zero milliseconds.
        if (r.end_ms < r.start_ms) {
            *why = "\"end\" is before \"start\"";
            return false;
        }
        // "abandoned" is not in this list although a stored run can carry it: a record that is
        // read in must tell how the run itself ended.
        static const char* const kStatuses[] = {"complete", "interrupted", "no-answer", "hung-up", "flooded"};
        if (std::find_if(std::begin(kStatuses), std::end(kStatuses),
                         [&](const char* s) { return r.status == s; }) == std::end(kStatuses)) {
            *why = "\"status\" is not a run's end (" + r.status.substr(0, 40) + ")";
            return false;
        }
        const json* serial = member(doc, "serial_number");
        // The member must be there, and null is the way to say that no serial number is known. An
        // empty string counts as a serial number.
        if (serial == nullptr || !(serial->is_string() || serial->is_null())) {
            *why = "\"serial_number\" is missing or neither a string nor null";
            return false;
        }
        r.has_serial = serial->is_string();
        if (r.has_serial) r.serial_number = serial->get<std::string>();
        const json* exit_status = member(doc, "exit_status");
        if (exit_status == nullptr || !exit_status->is_number_integer()) {
            *why = "\"exit_status\" is missing or not an integer";
            return false;
        }
        const int64_t es = exit_status->get<int64_t>();
        // Tested before narrowing to int. An unsigned value too large for int64_t turns negative
        // in the conversion and is refused here too.
        if (es < 0 || es > 255) {
            *why = "\"exit_status\" is not an exit status";
            return false;
        }
        r.exit_status = static_cast<int>(es);
        if (!name_ok(r.serial_number, "\"serial_number\"", why) || !name_ok(r.station, "\"station\"", why) ||
            !name_ok(r.port, "\"port\"", why))
            return false;
        // An absent run_id is derived, while one given as empty text is an error. The id uses the
        // start as written, so "10:00Z" and "10:00:00Z" lead to different ids for the same moment.
        if (r.run_id.empty()) {
            if (member(doc, "run_id") != nullptr) {
                *why = "\"run_id\" is empty";
                return false;
            }
            r.run_id = derived_run_id(r.serial_number, r.has_serial, start, r.port);
        } else if (!is_uuid(r.run_id)) {
            *why = "\"run_id\" is not a UUID";
            return false;
        }
        // The default applies only when the member is absent; a station given as empty text stays
        // empty.
        if (member(doc, "station") == nullptr) r.station = default_station;
        const json* steps = member(doc, "steps");
        if (steps == nullptr || !steps->is_array()) {
            *why = "\"steps\" is missing or not an array";
            return false;
        }
        // The count is tested before any step is copied.
        if (steps->size() > kRunStepsMax) {
            *why = "more than " + std::to_string(kRunStepsMax) + " steps (a run holds at most that many)";
            return false;
        }
        for (const json& s : *steps) {
            stored_step st;
            if (!s.is_object()) {
                *why = "a step is not an object";
                return false;
            }
            if (!text_field(s, "name", true, &st.name, why) || !text_field(s, "verdict", true, &st.verdict, why) ||
                !text_field(s, "line", false, &st.line, why) || !number_field(s, "at_s", &st.at_s, why) ||
                !number_field(s, "duration_s", &st.duration_s, why) || !bool_field(s, "truncated", &st.truncated, why) ||
                !name_ok(st.name, "a step's name", why)) {
                *why = "step " + std::to_string(r.steps.size() + 1) + ": " + *why;
                return false;
            }
            if (st.verdict != "pass" && st.verdict != "fail" && st.verdict != "dead") {
                *why = "step " + std::to_string(r.steps.size() + 1) + ": \"verdict\" is not pass, fail or dead";
                return false;
            }
            st.line = record_text(st.line);
            // The length is taken from the text as it will be stored. The limit is the one the
            // line reader cuts at, so a line it delivered whole or cut fits.
            if (received_length(st.line) > kLineMax) {
                *why = "step " + std::to_string(r.steps.size() + 1) + ": its line is longer than " +
                       std::to_string(kLineMax) + " bytes (a run keeps at most that much of a line)";
                return false;
            }
            r.steps.push_back(std::move(st));
        }
        // Unlike steps, lines may be left out and the run then has none. A null is refused as not
        // an array.
        const json* lines = member(doc, "lines");
        if (lines != nullptr && !lines->is_array()) {
            *why = "\"lines\" is not an array";
            return false;
        }
        if (lines != nullptr && lines->size() > kRunLinesMax) {
            *why = "more than " + std::to_string(kRunLinesMax) + " lines (a run holds at most that many)";
            return false;
        }
        if (lines != nullptr)
            for (const json& l : *lines) {
                stored_line sl;
                if (!l.is_object() || !text_field(l, "raw", true, &sl.raw, why) || !number_field(l, "at_s", &sl.at_s, why) ||
                    !bool_field(l, "truncated", &sl.truncated, why)) {
                    *why = "line " + std::to_string(r.lines.size() + 1) + ": " + (l.is_object() ? *why : "not an object");
                    return false;
                }
                sl.raw = record_text(sl.raw);
                if (received_length(sl.raw) > kLineMax) {
                    *why = "line " + std::to_string(r.lines.size() + 1) + ": longer than " + std::to_string(kLineMax) +
                           " bytes (a run keeps at most that much of a line)";
                    return false;
                }
                r.lines.push_back(std::move(sl));
            }
        // ended has to be set before run_passed, which fails any run not ended. The verdict comes
        // from the steps; a pass flag in the JSON would be ignored.
        r.ended = true;
        r.passed = run_passed(r);
        *run = std::move(r);
        return true;
    } catch (const std::exception& e) {
        *why = std::string("unreadable record (") + e.what() + ")";
        return false;
    }
}

namespace {

// Seconds to the millisecond, as the JSON record writes them.
double ms_exact(double s) {
    // Adding half a millisecond away from zero before the cut rounds both signs alike: 1.2346
    // becomes 1235.1, then 1235, then 1.235, and -1.2346 becomes -1.235. The value in milliseconds
    // must fit an int64_t.
    return static_cast<double>(static_cast<int64_t>(s * 1000.0 + (s < 0 ? -0.5 : 0.5))) / 1000.0;
}

}  // namespace

stored_line stored_line_of(const line_entry& line) { return {line.at_s, record_text(line.raw), line.truncated}; }

stored_run stored_from_record(const run_record& record, bool with_rows) {
    stored_run r;
    r.run_id = record.run_id;
    r.has_serial = record.serial_known;
    if (r.has_serial) r.serial_number = record.serial_number;
    r.station = record.station;
    r.port = record.port;
    r.start_ms = record.start_ms;
    // Without rows only the identity and the start are filled in; status, end, exit status and
    // verdict keep their defaults.
    if (!with_rows) return r;
    r.status = run_end_word(record.end);
    // The record's times are whole milliseconds.
    r.end_ms = record.end_ms;
    r.exit_status = record.exit_status;
    for (const step_result& s : record.log.steps)
        r.steps.push_back({s.name, verdict_word(s.word), s.line, ms_exact(s.at_s), ms_exact(s.duration_s), s.truncated});
    for (const line_entry& l : record.log.lines) r.lines.push_back({ms_exact(l.at_s), l.raw, l.truncated});
    r.ended = true;
    r.passed = run_passed(r);
    return r;
}

// runs stays in the order given; sorting is done on indices, since moving whole runs would cost
// more.
yield_report compute_yield(std::vector<run_brief> runs) {
    const size_t n = runs.size();
    run_columns c;
    c.unit.assign(n, -1);
    c.passed.resize(n);
    c.duration_s.resize(n);
    std::unordered_map<std::string, int32_t> units;
    units.reserve(n / 2 + 1);
    std::map<std::string, uint32_t> stations;
    for (size_t i = 0; i < n; ++i) {
        const run_brief& r = runs[i];
        // The map's size before the insertion is the next free number, and a known serial number
        // gives back its old one: A, B, A become 0, 1, 0. Runs without a serial number keep -1.
        if (r.has_serial) c.unit[i] = units.try_emplace(r.serial_number, static_cast<int32_t>(units.size())).first->second;
        c.passed[i] = r.passed ? 1 : 0;
        c.duration_s[i] = static_cast<double>(r.end_ms - r.start_ms) / 1000.0;
        // Neighbouring runs often share a station, so the lookup is skipped when the name repeats.
        // The ordered map later gives the stations sorted by name.
        if (i == 0 || r.station != runs[i - 1].station) stations.try_emplace(r.station, 0);
    }
    c.units = units.size();
    // Oldest first (equal starts as given).
    struct start_key {
        int64_t start;
        uint32_t index;
    };
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    bool in_order = true;
    // Input already in start order is recognised in one pass and needs no sort.
    for (size_t i = 1; i < n && in_order; ++i) in_order = runs[i - 1].start_ms <= runs[i].start_ms;
    if (!in_order) {
        std::vector<start_key> starts(n);
        for (size_t i = 0; i < n; ++i) starts[i] = {runs[i].start_ms, static_cast<uint32_t>(i)};
        // std::sort may swap equal elements, so the index breaks ties and keeps equal starts in
        // the order given.
        std::sort(starts.begin(), starts.end(), [](const start_key& a, const start_key& b) {
            return a.start != b.start ? a.start < b.start : a.index < b.index;
        });
        for (size_t r = 0; r < n; ++r) order[r] = starts[r].index;
    }

    unit_scratch scratch(c.units);
    yield_report report;
    // Failing steps are counted only in this overall pass; the passes per station and per day
    // leave them out.
    report.all = slice_figures(runs, c, order.data(), n, true, scratch);

    // Stations by name; days (UTC) in start order.
    std::vector<std::string> names;
    // The map's value, unused until now, becomes the station's group number, equal to its place in
    // names.
    for (auto& st : stations) {
        st.second = static_cast<uint32_t>(names.size());
        names.push_back(st.first);
    }
    std::vector<uint32_t> group(n);
    // group is indexed by run, not by place in order, as grouped_figures expects.
    for (size_t i = 0; i < n; ++i)
        group[i] = i > 0 && runs[i].station == runs[i - 1].station ? group[i - 1] : stations[runs[i].station];
    std::vector<yield_figures> by_station = grouped_figures(runs, c, order, group, names.size(), scratch);
    for (size_t g = 0; g < names.size(); ++g) by_station[g].key = names[g];
    report.by_station = std::move(by_station);

    std::vector<int64_t> days;
    for (uint32_t i : order) {
        const int64_t ms = runs[i].start_ms;
        // Rounds down for times before 1970 as well: -1 ms gives day -1, where plain division
        // would give day 0 and merge two days.
        const int64_t d = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
        // In start order the runs of one day lie side by side, so a look at the last day is
        // enough. Days without runs get no row.
        if (days.empty() || days.back() != d) days.push_back(d);
        group[i] = static_cast<uint32_t>(days.size() - 1);
    }
    std::vector<yield_figures> by_day = grouped_figures(runs, c, order, group, days.size(), scratch);
    // The day number times the milliseconds of a day is that day's midnight, which day_of turns
    // back into a date.
    for (size_t g = 0; g < days.size(); ++g) by_day[g].key = day_of(days[g] * 86400000);
    report.by_day = std::move(by_day);
    return report;
}

// The fraction is 0 to 1 and is shown with one decimal: 0.98765 gives "98.8%". An undefined yield
// shows as "-".
std::string percent_text(double fraction, bool defined) {
    if (!defined) return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f%%", fraction * 100.0);
    return buf;
}

std::string yield_json(const yield_report& report) {
    json j = figures_json(report.all, nullptr);
    json stations = json::array(), days = json::array();
    for (const yield_figures& f : report.by_station) {
        json s = figures_json(f, "station");
        // The groups were computed without step counts, so their lists are empty and would read as
        // "no failures".
        s.erase("failing_steps");
        stations.push_back(s);
    }
    for (const yield_figures& f : report.by_day) {
        json d = figures_json(f, "day");
        d.erase("failing_steps");
        days.push_back(d);
    }
    j["by_station"] = stations;
    j["by_day"] = days;
    j["abandoned_runs"] = report.abandoned_runs;
    // Text that is not UTF-8 is written with replacement characters; the default handling would
    // throw and lose the whole report.
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string yield_text(const yield_report& r) {
    const yield_figures& a = r.all;
    std::string out;
    out += "Units: " + std::to_string(a.units) + "  Runs: " + std::to_string(a.runs) +
           "  Retested units: " + std::to_string(a.retested_units) + "\n";
    out += "First-pass yield: " + percent_text(a.first_pass_yield, a.units > 0) +
           "  Final yield: " + percent_text(a.final_yield, a.units > 0) + "\n";
    // Without runs there is no duration to tell.
    out += "Run duration: median " + (a.runs > 0 ? table_seconds(a.duration_median_s) : "-") + ", 95th percentile " +
           (a.runs > 0 ? table_seconds(a.duration_p95_s) : "-") + "\n";
    // Shown only when there are some, whereas yield_json writes the number in any case.
    if (r.abandoned_runs > 0)
        out += "Abandoned runs (left out): " + std::to_string(r.abandoned_runs) + "\n";
    out += "Failing steps (over failed runs):";
    if (a.failing_steps.empty()) out += " none";
    out += "\n";
    for (const step_count& s : a.failing_steps) {
        char buf[32];
        snprintf(buf, sizeof buf, "  %7" PRId64 "  ", s.count);
        out += buf + display_text(s.name) + "\n";
    }
    if (!r.by_station.empty()) out += table("By station", r.by_station);
    if (!r.by_day.empty()) out += table("By day (UTC)", r.by_day);
    return out;
}

namespace {

// A run that gives the unit a verdict: ended, and not abandoned (its
// program went away before its end).
bool judged(const stored_run& r) { return r.ended && r.status != "abandoned"; }

}  // namespace

// Steps that passed are left out. A run not ended has a null end, verdict and exit status and the
// status "running"; an abandoned one keeps its end and status but has no verdict or exit status.
std::string history_json(const std::string& serial_number, const std::vector<stored_run>& runs) {
    json list = json::array();
    for (const stored_run& r : runs) {
        json steps = json::array();
        for (const stored_step& s : r.steps)
            if (s.verdict != "pass")
                steps.push_back({{"name", s.name}, {"verdict", s.verdict}, {"line", s.line}, {"duration_s", s.duration_s}});
        list.push_back({{"run_id", r.run_id},
                        {"station", r.station},
                        {"start", iso_time_utc(r.start_ms)},
                        {"end", r.ended ? json(iso_time_utc(r.end_ms)) : json(nullptr)},
                        {"status", r.ended ? r.status : std::string("running")},
                        {"verdict", judged(r) ? json(r.passed ? "pass" : "fail") : json(nullptr)},
                        {"exit_status", judged(r) ? json(r.exit_status) : json(nullptr)},
                        {"steps", steps}});
    }
    json doc = {{"serial_number", serial_number}, {"runs", list}};
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// The heading says "newest first" but nothing is sorted here: the caller must pass the runs in
// that order.
std::string history_text(const std::string& serial_number, const std::vector<stored_run>& runs) {
    std::string out = "Serial number " + display_text(serial_number) + ": " + std::to_string(runs.size()) +
                      (runs.size() == 1 ? " run" : " runs") + ", newest first\n";
    for (const stored_run& r : runs) {
        // The order of the tests matters: a run not ended is not judged either, and would show "-"
        // if that were tested first. The padding to 7 below is the length of "RUNNING".
        const std::string verdict = !r.ended ? "RUNNING" : !judged(r) ? "-" : r.passed ? "PASS" : "FAIL";
        out += "  " + iso_time_utc(r.start_ms) + "  " + padded(verdict, 7) + " station " + display_text(r.station);
        // The status is added only where it explains something, so an abandoned run shows "-"
        // followed by "(abandoned)".
        if (r.ended && r.status != "complete") out += "  (" + r.status + ")";
        out += "\n";
        for (const stored_step& s : r.steps)
            if (s.verdict != "pass") out += "      " + padded(s.verdict, 5) + display_text(s.name) + "\n";
    }
    return out;
}
