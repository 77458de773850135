/*
 * Makes the text the station view sends, JSON bodies and event frames, and checks and takes apart
 * what requests and settings bring in: hosts, origins, tokens, targets. The functions share no
 * state and work from their arguments alone. A run goes through summary() or event_head() into a
 * JSON value, which dumped() turns into text; for events sse_frame() wraps that text. The parsers
 * return false on malformed input.
 */
#include "web_logic.h"

#include <nlohmann/json.hpp>

#include "record_rules.h"
#include "records.h"

namespace web {

namespace {

using json = nlohmann::json;

// A station's raw line may hold bytes that are not UTF-8; they are replaced, where the library's
// default would throw. The indent of -1 keeps the text on one line, which sse_frame() relies on.
std::string dumped(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json step_json(const std::string& name, const std::string& state, const std::string& line, double at_s,
               double duration_s, bool truncated) {
    return {{"name", name}, {"state", state}, {"line", line}, {"at_s", at_s}, {"duration_s", duration_s},
            {"truncated", truncated}};
}

// state is the caller's judgement and status the stored one, so a run that fell silent without
// ending shows ABANDONED beside "running". Missing values are null, not left out.
json summary(const stored_run& r, const std::string& state) {
    return {{"run_id", r.run_id},
            {"serial_number", r.has_serial ? json(r.serial_number) : json(nullptr)},
            {"station", r.station},
            {"port", r.port},
            {"start", iso_time_utc(r.start_ms)},
            {"end", r.ended ? json(iso_time_utc(r.end_ms)) : json(nullptr)},
            {"state", state},
            {"status", r.ended ? r.status : std::string("running")}};
}

json event_head(const stored_run& r) {
    return {{"run_id", r.run_id},
            {"station", r.station},
            {"serial_number", r.has_serial ? json(r.serial_number) : json(nullptr)}};
}

}  // namespace

// In the station's own times: the start plus the last line's offset. A start of 1000000 and a last
// line at 2.5 s give 1002500. A run handed over without its lines counts from its start.
int64_t last_activity_ms(const stored_run& run) {
    if (run.lines.empty()) return run.start_ms;
    return run.start_ms + static_cast<int64_t>(run.lines.back().at_s * 1000.0);
}

// Compares the station's times with now_ms, so a clock that is off shifts the result;
// run_activity::state() avoids that by using what the server itself saw.
std::string run_state(const stored_run& run, int64_t now_ms) {
    // A run closed because its program was gone has no verdict.
    if (run.ended && run.status == "abandoned") return "ABANDONED";
    if (run.ended) return run.passed ? "PASS" : "FAIL";
    return now_ms - last_activity_ms(run) > kAbandonedAfterMs ? "ABANDONED" : "RUNNING";
}

std::string state_word(verdict v) {
    switch (v) {
    case verdict::pass: return "PASS";
    case verdict::fail: return "FAIL";
    case verdict::dead: return "DEAD";
    case verdict::none: break;
    }
    return "";
}

// Any other stored word gives an empty state, as verdict::none does.
std::string state_word(const std::string& stored_verdict) {
    if (stored_verdict == "pass") return "PASS";
    if (stored_verdict == "fail") return "FAIL";
    if (stored_verdict == "dead") return "DEAD";
    return "";
}

// Replays the lines through a fresh log, so they must be in order and begin with the run's first.
// The names go through record_name() so that a running run shows its steps as its record will.
live_steps steps_of_lines(const std::vector<stored_line>& lines) {
    run_log log;
    live_steps out;
    for (const stored_line& l : lines)
        for (step_result& s : log_line(log, l.raw, l.at_s, l.truncated)) {
            s.name = record_name(s.name);
            out.steps.push_back(std::move(s));
        }
    out.open_step = record_name(log.open_step);
    return out;
}

std::string run_summary_json(const stored_run& run, const std::string& state) { return dumped(summary(run, state)); }

// An ended run shows its stored steps; for one in progress they are worked out from its lines,
// which must therefore be loaded.
std::string run_detail_json(const stored_run& run, const std::string& state) {
    json j = summary(run, state);
    json steps = json::array();
    std::string open_step;
    if (run.ended) {
        for (const stored_step& s : run.steps)
            steps.push_back(step_json(s.name, state_word(s.verdict), s.line, s.at_s, s.duration_s, s.truncated));
    } else {
        const live_steps live = steps_of_lines(run.lines);
        for (const step_result& s : live.steps)
            steps.push_back(step_json(s.name, state_word(s.word), s.line, s.at_s, s.duration_s, s.truncated));
        open_step = live.open_step;
    }
    json lines = json::array();
    // seq is the position in run.lines, counted from 0.
    for (size_t i = 0; i < run.lines.size(); ++i)
        lines.push_back({{"seq", i}, {"at_s", run.lines[i].at_s}, {"raw", run.lines[i].raw},
                         {"truncated", run.lines[i].truncated}});
    j["exit_status"] = run.ended ? json(run.exit_status) : json(nullptr);
    j["steps"] = steps;
    j["running_step"] = open_step.empty() ? json(nullptr) : json(open_step);
    j["lines"] = lines;
    return dumped(j);
}

std::string stations_json(const std::vector<station_view>& stations, int64_t now_ms, bool db_available,
                          const std::string& db_reason) {
    json list = json::array();
    for (const station_view& s : stations) {
        // Without units there is no yield, so both figures are null; a 0 would read as every unit
        // having failed.
        const yield_figures& t = s.today;
        json one = {{"station", s.name},
                    {"last_run", s.has_last ? summary(s.last, s.last_state) : json(nullptr)},
                    {"today",
                     {{"runs", t.runs},
                      {"units", t.units},
                      {"first_pass_yield", t.units > 0 ? json(t.first_pass_yield) : json(nullptr)},
                      {"final_yield", t.units > 0 ? json(t.final_yield) : json(nullptr)}}}};
        // A negative count means that none is known and the field is left out; 0 is sent as a real
        // count.
        if (s.spooled >= 0) one["spooled"] = s.spooled;
        list.push_back(std::move(one));
    }
    json j = {{"now_ms", now_ms},
              {"database", {{"available", db_available}, {"reason", db_reason}}},
              {"stations", list}};
    return dumped(j);
}

std::string runs_json(const std::vector<stored_run>& runs, const std::vector<std::string>& states) {
    json list = json::array();
    // A run without a matching entry in states gets an empty state.
    for (size_t i = 0; i < runs.size(); ++i) list.push_back(summary(runs[i], i < states.size() ? states[i] : ""));
    return dumped(list);
}

std::string database_event(bool available, const std::string& reason) {
    return sse_frame("database", dumped({{"available", available}, {"reason", reason}}));
}

std::string heartbeat_event(int64_t now_ms) { return sse_frame("heartbeat", dumped({{"now_ms", now_ms}})); }

std::string start_failed_event(const std::string& station, const std::string& reason) {
    return sse_frame("start-failed", dumped({{"station", station}, {"reason", reason}}));
}

std::string error_json(const std::string& error, const std::string& reason) {
    return dumped({{"error", error}, {"reason", reason}});
}

// No id here: event_hub puts the id line in front. The empty line at the end is what closes an
// event in the stream.
std::string sse_frame(const std::string& event, const std::string& data_json) {
    // The JSON text is one line: a line break in a value is escaped.
    return "event: " + event + "\ndata: " + data_json + "\n\n";
}

std::string run_started_event(const stored_run& run) {
    json j = event_head(run);
    j["start"] = iso_time_utc(run.start_ms);
    return sse_frame("run-started", dumped(j));
}

std::string line_event(const stored_run& run, int64_t seq, const stored_line& line,
                       const std::vector<step_result>& closed, const std::string& open_step) {
    json j = event_head(run);
    j["seq"] = seq;
    j["at_s"] = line.at_s;
    j["raw"] = line.raw;
    j["truncated"] = line.truncated;
    json list = json::array();
    // Step names as the run's record keeps them.
    for (const step_result& s : closed) list.push_back({{"step", record_name(s.name)}, {"state", state_word(s.word)}});
    // One line can close several steps. "closed" lists them all, while "step" and "state" give
    // only the last and are absent when none closed.
    if (!closed.empty()) {
        j["step"] = record_name(closed.back().name);
        j["state"] = state_word(closed.back().word);
    }
    j["closed"] = list;
    j["running_step"] = open_step.empty() ? json(nullptr) : json(record_name(open_step));
    return sse_frame("line", dumped(j));
}

std::string run_ended_event(const stored_run& run, const std::string& state) {
    json j = event_head(run);
    j["state"] = state;
    // An abandoned run has not ended in the database, so its status is still "running" here.
    j["status"] = run.ended ? run.status : std::string("running");
    return sse_frame("run-ended", dumped(j));
}

// Works character by character, so the ampersands it writes are not escaped again. With both kinds
// of quote covered, the result also fits inside a quoted attribute.
std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Goes through the whole common length even after a difference, so the time taken does not tell
// how many leading characters were right. Two empty tokens do not match: with no token set,
// nothing is accepted.
bool same_token(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0 && !a.empty();
}

// Splits at the last colon, so an IPv6 address needs brackets: "[::1]:8080" gives "::1" and 8080,
// while "::1:8080" is refused. *host and *port are written only on success. Port 0 is accepted.
bool parse_listen(const std::string& text, std::string* host, int* port) {
    const size_t colon = text.rfind(':');
    // At most five digits are let through, so p stays below 100000 and cannot overflow before the
    // range check.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || text.size() - colon - 1 > 5)
        return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false;
    }
    int p = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        p = p * 10 + (text[i] - '0');
    }
    if (p > 65535) return false;
    *host = h;
    *port = p;
    return true;
}

bool host_allowed(const std::string& host_header, const std::string& local_address, int port,
                  const std::string& server_name) {
    if (host_header.empty()) return false;
    const std::string p = ":" + std::to_string(port);
    const bool v6 = local_address.find(':') != std::string::npos;
    const std::string shown = v6 ? "[" + local_address + "]" : local_address;
    if (!local_address.empty() && host_header == shown + p) return true;
    if ((local_address == "127.0.0.1" || local_address == "::1") && host_header == "localhost" + p) return true;
    if (!server_name.empty() && (host_header == server_name + p || host_header == server_name)) return true;
    return false;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Decodes once: "%41" gives 4 * 16 + 1 = 65, "A", and "%2541" gives "%41". A cut-off or non-hex
// escape fails, with *out holding what was decoded so far.
bool percent_decode(const std::string& text, bool plus_is_space, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return false;
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            *out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            *out += ' ';
        } else {
            *out += c;
        }
    }
    return true;
}

// Cuts at "?", "&" and "=" before decoding, so that an escaped one stays part of its value.
// "/a%26b?x=1&y" gives the path "/a&b" and the pairs x with "1" and y with "". Repeated keys are
// all kept, in order. A plus sign means a space only in the query.
bool split_target(const std::string& target, std::string* path, std::vector<std::pair<std::string, std::string>>* query) {
    query->clear();
    if (target.empty() || target[0] != '/') return false;
    const size_t q = target.find('?');
    if (!percent_decode(target.substr(0, q), false, path)) return false;
    if (q == std::string::npos) return true;
    const std::string rest = target.substr(q + 1);
    size_t at = 0;
    // Ends because at becomes rest.size() + 1 after the last part. A trailing "&" gives one more,
    // empty part, which is skipped.
    while (at <= rest.size()) {
        size_t end = rest.find('&', at);
        if (end == std::string::npos) end = rest.size();
        const std::string part = rest.substr(at, end - at);
        if (!part.empty()) {
            const size_t eq = part.find('=');
            std::string k, v;
            if (!percent_decode(part.substr(0, eq), true, &k)) return false;
            if (eq != std::string::npos && !percent_decode(part.substr(eq + 1), true, &v)) return false;
            query->emplace_back(std::move(k), std::move(v));
        }
        at = end + 1;
    }
    return true;
}

// A request without an Origin counts as the same site. Otherwise the whole text must match, with
// the port as the Host header gives it.
bool same_origin(const std::string& origin, const std::string& host_header) {
    return origin.empty() || origin == "http://" + host_header;
}

int64_t day_start_ms(int64_t ms) {
    constexpr int64_t kDay = 86400000;
    // Days are counted in UTC. For times before 1970 the remainder is negative and has to be
    // lifted: -1 gives a remainder of 86399999 and so the day start -86400000.
    return ms >= 0 ? ms - ms % kDay : ms - ((ms % kDay) + kDay) % kDay;
}

}  // namespace web
