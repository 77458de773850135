// The station view's pure part: what a run shows (its state, its steps
// while it runs), the JSON answers and live events built from stored runs,
// and the small text rules of the HTTP side. No I/O.
#ifndef HOST_WEB_WEB_LOGIC_H
#define HOST_WEB_WEB_LOGIC_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "line_records.h"
#include "run_log.h"

namespace web {

// A run in progress of which nothing new was seen for this long shows as
// abandoned (the run's own limit between two lines).
constexpr int64_t kAbandonedAfterMs = 60000;

// The time of a run's last sign of life: its last line, else its start.
int64_t last_activity_ms(const stored_run& run);

// "PASS" or "FAIL" for an ended run; "RUNNING", or "ABANDONED" once its
// last activity is kAbandonedAfterMs old by the station's own clock. The
// server goes by its own clock where it watched the run (run_activity);
// this is the rule for a run it never saw move.
std::string run_state(const stored_run& run, int64_t now_ms);

// "PASS", "FAIL", "DEAD" for a verdict ("" for none).
std::string state_word(verdict v);
std::string state_word(const std::string& stored_verdict);

// A run's steps while it runs, read from its stored lines the way run does
// it as they arrive: closed steps, and the step begun without a verdict yet;
// their names as the run's record keeps them (record_name).
struct live_steps {
    std::vector<step_result> steps;
    std::string open_step;
};
live_steps steps_of_lines(const std::vector<stored_line>& lines);

// JSON answers (text, one document).
// A run's row: id, serial number, station, port, start, end, state, status
// (state: what run_state or the server's watch says of it).
std::string run_summary_json(const stored_run& run, const std::string& state);
// A run with its steps (stored ones when ended, else those its lines give)
// and its lines.
std::string run_detail_json(const stored_run& run, const std::string& state);
struct station_view {
    std::string name;
    bool has_last = false;
    stored_run last;         // its newest run (row only)
    std::string last_state;  // that run's state
    yield_figures today;     // ended runs since the day began (UTC)
    int64_t spooled = -1;    // its records waiting in the spool (-1: not known)
};
// {"now_ms":N,"database":{"available":B,"reason":"..."},"stations":[...]}
std::string stations_json(const std::vector<station_view>& stations, int64_t now_ms, bool db_available,
                          const std::string& db_reason);
std::string runs_json(const std::vector<stored_run>& runs, const std::vector<std::string>& states);
// {"error":"...","reason":"..."}
std::string error_json(const std::string& error, const std::string& reason);

// Live events: one Server-Sent Events frame each.
std::string sse_frame(const std::string& event, const std::string& data_json);
std::string run_started_event(const stored_run& run);
// A stored line of a run in progress; closed: the steps it closed (from
// log_line), open_step: the step begun and not closed after it.
std::string line_event(const stored_run& run, int64_t seq, const stored_line& line,
                       const std::vector<step_result>& closed, const std::string& open_step);
// state: "PASS", "FAIL" or "ABANDONED".
std::string run_ended_event(const stored_run& run, const std::string& state);
std::string database_event(bool available, const std::string& reason);
std::string heartbeat_event(int64_t now_ms);
std::string start_failed_event(const std::string& station, const std::string& reason);

// Text put into an HTML attribute or element: & < > " ' as references.
std::string html_escape(const std::string& text);

// Equal strings, compared in a time that does not depend on where they differ.
bool same_token(const std::string& a, const std::string& b);

// "ADDR:PORT" (ADDR may be "[v6]") to its parts; false when it is not one.
bool parse_listen(const std::string& text, std::string* host, int* port);

// Whether a request's Host header names the address the connection came
// in on and the server's port ("127.0.0.2:8080", "[::1]:8080"; "localhost"
// for 127.0.0.1 and ::1), or server_name (with the port, or alone) when
// one is given. No other name is answered: a page of another site whose
// name was pointed at this machine reads nothing.
bool host_allowed(const std::string& host_header, const std::string& local_address, int port,
                  const std::string& server_name);

// %XX decoded (and '+' as a space when plus_is_space); false on a broken escape.
bool percent_decode(const std::string& text, bool plus_is_space, std::string* out);
// A request target to its decoded path and query pairs; false when it is
// not an origin-form target or an escape is broken.
bool split_target(const std::string& target, std::string* path, std::vector<std::pair<std::string, std::string>>* query);

// Whether a POST's Origin header (empty: none sent) is the server's own
// (the Host it was sent to).
bool same_origin(const std::string& origin, const std::string& host_header);

// Midnight (UTC) of the day of ms.
int64_t day_start_ms(int64_t ms);

}  // namespace web

#endif
