// The station view's pure part: what a run shows (its state, its steps
// while it runs), the JSON answers and live events built from stored runs,
// and the small text rules of the HTTP side. No I/O.
#ifndef HOST_WEB_WEB_LOGIC_H
#define HOST_WEB_WEB_LOGIC_H

#include <cstdint>
#include <string>
#include <vector>

#include "line_records.h"
#include "run_log.h"

namespace web {

// A run in progress whose last line is older than this shows as abandoned
// (the run's own limit between two lines).
constexpr int64_t kAbandonedAfterMs = 60000;

// The time of a run's last sign of life: its last line, else its start.
int64_t last_activity_ms(const stored_run& run);

// "PASS" or "FAIL" for an ended run; "RUNNING", or "ABANDONED" once its
// last activity is kAbandonedAfterMs old.
std::string run_state(const stored_run& run, int64_t now_ms);

// "PASS", "FAIL", "DEAD" for a verdict ("" for none).
std::string state_word(verdict v);
std::string state_word(const std::string& stored_verdict);

// A run's steps while it runs, read from its stored lines the way run does
// it as they arrive: closed steps, and the step begun without a verdict yet.
struct live_steps {
    std::vector<step_result> steps;
    std::string open_step;
};
live_steps steps_of_lines(const std::vector<stored_line>& lines);

// JSON answers (text, one document).
// A run's row: id, serial number, station, port, start, end, state, status.
std::string run_summary_json(const stored_run& run, int64_t now_ms);
// A run with its steps (stored ones when ended, else those its lines give)
// and its lines.
std::string run_detail_json(const stored_run& run, int64_t now_ms);
struct station_view {
    std::string name;
    bool has_last = false;
    stored_run last;      // its newest run (row only, plus lines for the state)
    yield_figures today;  // ended runs since the day began (UTC)
};
std::string stations_json(const std::vector<station_view>& stations, int64_t now_ms);
std::string runs_json(const std::vector<stored_run>& runs, int64_t now_ms);

// Live events: one Server-Sent Events frame each.
std::string sse_frame(const std::string& event, const std::string& data_json);
std::string run_started_event(const stored_run& run);
// A stored line of a run in progress; closed: the steps it closed (from
// log_line), open_step: the step begun and not closed after it.
std::string line_event(const stored_run& run, int64_t seq, const stored_line& line,
                       const std::vector<step_result>& closed, const std::string& open_step);
// state: "PASS", "FAIL" or "ABANDONED".
std::string run_ended_event(const stored_run& run, const std::string& state);

// Text put into an HTML attribute or element: & < > " ' as references.
std::string html_escape(const std::string& text);

// Equal strings, compared in a time that does not depend on where they differ.
bool same_token(const std::string& a, const std::string& b);

// "ADDR:PORT" (ADDR may be "[v6]") to its parts; false when it is not one.
bool parse_listen(const std::string& text, std::string* host, int* port);

// Whether a request's Host header names this machine's loopback at the
// server's port ("127.0.0.1:8080", "localhost:8080", "[::1]:8080"). A
// server on the loopback answers no other name: a page of another site
// whose name was pointed at 127.0.0.1 reads nothing.
bool loopback_host(const std::string& host_header, int port);

// Whether a POST's Origin header (empty: none sent) is the server's own
// (the Host it was sent to).
bool same_origin(const std::string& origin, const std::string& host_header);

// Midnight (UTC) of the day of ms.
int64_t day_start_ms(int64_t ms);

}  // namespace web

#endif
