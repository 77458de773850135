/*
 * Turns requests into answers for the station view. screen refuses on the head alone; handle then
 * passes the request to answer, which picks by path among built-in pages and assets, JSON read
 * from the database, and the start of a run. Database reads go through read, which borrows a
 * reader from pool_ and turns its failures into 503 answers. Whatever is given to read may run
 * twice, so results gathered by appending are cleared at its start.
 */
#include "station_api.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

#include "commands.h"
#include "store_commands.h"
#include "util.h"
#include "web_assets.h"
#include "web_logic.h"

namespace web {

namespace {

const char* const kHtml = "text/html; charset=utf-8";
const char* const kText = "text/plain; charset=utf-8";

http_answer text_answer(int status, const std::string& text) {
    http_answer a;
    a.status = status;
    a.content_type = kText;
    a.body = text + "\n";
    return a;
}

http_answer json_answer(const std::string& body, int status = 200) {
    http_answer a;
    a.status = status;
    a.body = body;
    return a;
}

// With retry_after_s 0 the answer has no Retry-After header.
http_answer json_error(int status, const std::string& error, const std::string& reason, int retry_after_s = 0) {
    http_answer a = json_answer(error_json(error, reason), status);
    if (retry_after_s > 0) a.headers.emplace_back("Retry-After", std::to_string(retry_after_s));
    return a;
}

void replace_all(std::string* text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains from is not
    // replaced again. from must not be empty.
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

// The rest of path after prefix ("" when path does not begin with it).
std::string after(const std::string& path, const char* prefix) {
    const std::string p = prefix;
    // For "/units/A7" and "/units/" this gives "A7". A bare "/units/" gives "" just like a path
    // that does not match, so callers treat both as not theirs.
    return path.compare(0, p.size(), p) == 0 ? path.substr(p.size()) : std::string();
}

// The run's last line (for the state of a run the server never watched).
bool with_last_line(line_store& store, stored_run* r, std::string* error) {
    // An ended run is left without the line. For others the line is put in r->lines, where
    // activity_->state gets it with the run; callers that list runs clear the lines afterwards.
    if (r->ended) return true;
    stored_line l;
    bool found = false;
    if (!store.last_line(r->run_id, &l, &found, error)) return false;
    if (found) r->lines.push_back(l);
    return true;
}

}  // namespace

// Status 0 means go on. The host is checked first, for every method; after that GET and HEAD pass
// whatever their path, and the one other request let through is a POST to /api/runs on a view that
// allows starts.
http_answer station_api::screen(const request_view& r) const {
    http_answer go;
    go.status = 0;
    if (!host_allowed(r.host, r.local_address, r.local_port, s_.server_name))
        return text_answer(403, "this station view answers requests for the address it listens on only");
    if (r.method == "GET" || r.method == "HEAD") return go;
    if (!s_.allow_start) return text_answer(403, "this station view only reads (serve --allow-start)");
    if (r.method != "POST" || r.path != "/api/runs") return text_answer(405, "not allowed");
    // Both must hold: the token this view gave out in its pages, and an origin that fits the host
    // asked for.
    if (!same_token(r.start_token, s_.token) || !same_origin(r.origin, r.host))
        return text_answer(403, "the start token is missing or wrong, or the request came from another site");
    return go;
}

// HEAD counts as well as GET here.
bool station_api::is_stream(const request_view& r) const { return r.path == "/events" && r.method != "POST"; }

bool station_api::is_slow(const request_view& r) const {
    // A unit's history is read by its index, as fast as the others.
    return r.path == "/api/yield";
}

// Fills the page's HEAD mark with what differs between servers: the own station's name, empty when
// it is not to be shown, and the start token if starts are allowed. Both are escaped because they
// stand inside attribute values.
http_answer station_api::page(const char* name) const {
    const web_asset* a = find_asset(name);
    std::string text = a == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(a->data), a->size);
    std::string head =
        "<meta name=\"own-station\" content=\"" + html_escape(s_.show_own_station ? s_.station : "") + "\">";
    if (s_.allow_start) head += "\n<meta name=\"start-token\" content=\"" + html_escape(s_.token) + "\">";
    replace_all(&text, "<!--HEAD-->", head);
    http_answer out;
    out.content_type = kHtml;
    out.body = std::move(text);
    return out;
}

// When this is false, *failed is a complete answer for the caller to return as it is. The time
// left is turned into a fixed point in time before waiting for a reader.
bool station_api::read(const std::function<bool(line_store&, std::string*)>& fn, int deadline_ms,
                       http_answer* failed) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    std::string reason;
    switch (pool_->with_reader(fn, deadline, &reason)) {
    case read_pool::outcome::ok: return true;
    // A busy pool may have a place again soon, so the client is told 1 s; for a database that is
    // away it is 5 s.
    case read_pool::outcome::busy: *failed = json_error(503, "busy", reason, 1); return false;
    case read_pool::outcome::unavailable:
        *failed = json_error(503, "database unavailable", reason, 5);
        return false;
    }
    return false;
}

// Builds the list in one read, so that all stations come from the same reader, then adds what does
// not come from the database: spool counts and the database's health.
http_answer station_api::stations(int deadline_ms) {
    const int64_t now = wall_clock_ms();
    std::vector<station_view> views;
    http_answer failed;
    const bool ok = read(
        [&](line_store& store, std::string* error) {
            // A second run of this function after a reconnect would otherwise list the stations of
            // the first one again.
            views.clear();
            std::vector<std::string> names;
            if (!store.stations(&names, error)) return false;
            // The own station is listed even before it has a stored run. Sorting again puts its
            // name in its place among the others.
            if (s_.show_own_station && !s_.station.empty() &&
                std::find(names.begin(), names.end(), s_.station) == names.end()) {
                names.push_back(s_.station);
                std::sort(names.begin(), names.end());
            }
            // Today's figures of every station in one read.
            std::vector<yield_figures> today;
            if (!store.stations_today(now, &today, error)) return false;
            for (const std::string& n : names) {
                station_view v;
                v.name = n;
                std::vector<stored_run> last;
                // INT64_MIN sets no lower bound in time, so a station whose last run is long ago
                // still shows it.
                if (!store.runs_since(INT64_MIN, n, 1, &last, error)) return false;
                if (!last.empty()) {
                    v.has_last = true;
                    v.last = last.front();
                    // The line is fetched for the state only and dropped again once the state is
                    // known.
                    if (!with_last_line(store, &v.last, error)) return false;
                    v.last_state = activity_->state(v.last, now);
                    v.last.lines.clear();
                }
                // A station without figures for today keeps the ones a new station_view has.
                for (const yield_figures& f : today)
                    if (f.key == n) v.today = f;
                views.push_back(std::move(v));
            }
            return true;
        },
        deadline_ms, &failed);
    if (!ok) return failed;
    // Asked for after the read, so that no reader is held meanwhile. A station missing from the
    // map has 0 waiting.
    if (s_.spool_counts) {
        const std::map<std::string, int64_t> waiting = s_.spool_counts();
        for (station_view& v : views) {
            const auto it = waiting.find(v.name);
            v.spooled = it == waiting.end() ? 0 : it->second;
        }
    }
    std::string reason;
    // Asked for after the read, whose own outcome has by then been noted in the same health_.
    const bool available = health_->available(&reason);
    return json_answer(stations_json(views, now, available, reason));
}

// Maps the launcher's results to statuses: 409 when a run is in progress or the port will not do,
// 503 with a retry time when the log or the process could not be made.
http_answer station_api::start_run() {
    if (starter_ == nullptr) return text_answer(403, "this station view only reads (serve --allow-start)");
    pid_t pid = 0;
    std::string reason;
    switch (starter_->start(&pid, &reason)) {
    case launcher::result::started:
        // 202, not 200: the process exists, but its run is still going on. A failure soon after is
        // told through the launcher's on_failed, not through this answer.
        return json_answer("{\"started\":true,\"pid\":" + std::to_string(pid) + "}", 202);
    case launcher::result::busy: return json_error(409, "busy", reason);
    case launcher::result::refused: return json_error(409, "cannot start", reason);
    case launcher::result::failed: return json_error(503, "cannot start", reason, 5);
    }
    return json_error(500, "cannot start", "unknown");
}

http_answer station_api::handle(const request_view& r, int deadline_ms) {
    // The answer is made in a call of its own, so that the working memory of a slow read is
    // already freed when malloc_trim runs.
    http_answer a = answer(r, deadline_ms);
    // What a large read took is given back to the system, not kept.
    if (is_slow(r)) malloc_trim(0);
    return a;
}

// Paths are tried in order, pages before the API. A prefix match needs something after the prefix;
// what matches nothing ends in the 404 at the bottom.
http_answer station_api::answer(const request_view& r, int deadline_ms) {
    // The path is not looked at again: screen lets a POST through for /api/runs only.
    if (r.method == "POST") return start_run();
    const std::string& path = r.path;
    if (path == "/") return page("line.html");
    const std::string asset = after(path, "/assets/");
    if (!asset.empty()) {
        // Only small letters, dots and dashes are looked up, so a name with a slash or a percent
        // sign gets 404. Names with .html get it too, since those pages must go through page to
        // have their head filled in.
        const bool plain = asset.find_first_not_of("abcdefghijklmnopqrstuvwxyz.-") == std::string::npos;
        const web_asset* a = plain && asset.find(".html") == std::string::npos ? find_asset(asset) : nullptr;
        if (a == nullptr) return text_answer(404, "not found");
        http_answer out;
        out.content_type = a->type;
        out.body.assign(reinterpret_cast<const char*>(a->data), a->size);
        return out;
    }
    const std::string station = after(path, "/stations/");
    // The name is not checked against the database, so a station without runs has a page too.
    if (!station.empty()) return page("screen.html");

    http_answer failed;
    // Taken once, so that the default day and the states of all runs in one answer refer to the
    // same moment.
    const int64_t now = wall_clock_ms();
    const std::string unit = after(path, "/units/");
    if (!unit.empty()) {
        std::vector<stored_run> runs;
        // The runs are read only to learn whether the unit has one; the page itself does not carry
        // them.
        if (!read([&](line_store& s, std::string* e) { return s.history(unit, &runs, e); }, deadline_ms, &failed))
            return failed;
        if (runs.empty()) return text_answer(404, "no run of this unit is stored");
        return page("unit.html");
    }
    const std::string run_page = after(path, "/runs/");
    if (!run_page.empty()) {
        stored_run run;
        bool found = false;
        // No run and no database are told apart: found stays false for a 404, while a failed read
        // gives the 503 in failed.
        if (!read([&](line_store& s, std::string* e) { return s.run_row(run_page, &run, &found, e); }, deadline_ms,
                  &failed))
            return failed;
        if (!found) return text_answer(404, "no such run");
        return page("run.html");
    }

    if (path == "/api/stations") return stations(deadline_ms);
    if (path == "/api/runs") {
        // Without since, the list begins at the start of today. A since that cannot be parsed is a
        // 400 before any reader is taken.
        int64_t since = day_start_ms(now);
        const std::string since_text = r.param("since");
        if (!since_text.empty() && !parse_window_edge(since_text, false, &since))
            return json_error(400, "bad request", "since is not a date (YYYY-MM-DD[THH:MM[:SS]])");
        // Left unset when the parameter is missing or empty, which asks for the runs of every
        // station.
        std::optional<std::string> station_name;
        if (!r.param("station").empty()) station_name = r.param("station");
        std::vector<stored_run> runs;
        if (!read(
                [&](line_store& s, std::string* e) {
                    runs.clear();
                    // At most 1000 runs are asked for in one answer. Each one not ended then costs
                    // a further read for its last line.
                    if (!s.runs_since(since, station_name, 1000, &runs, e)) return false;
                    for (stored_run& one : runs)
                        if (!with_last_line(s, &one, e)) return false;
                    return true;
                },
                deadline_ms, &failed))
            return failed;
        std::vector<std::string> states;
        for (stored_run& one : runs) {
            // states[i] belongs to runs[i], so the two must be filled in the same order. The lines
            // are cleared only after the state was taken from them.
            states.push_back(activity_->state(one, now));
            one.lines.clear();
        }
        return json_answer(runs_json(runs, states));
    }
    // The exact path /api/runs was answered above; this one needs an id behind the slash.
    const std::string run_id = after(path, "/api/runs/");
    if (!run_id.empty()) {
        stored_run run;
        bool found = false;
        if (!read([&](line_store& s, std::string* e) { return s.run_with_rows(run_id, &run, &found, e); }, deadline_ms, &failed))
            return failed;
        if (!found) return json_error(404, "not found", "no such run");
        return json_answer(run_detail_json(run, activity_->state(run, now)));
    }
    const std::string serial = after(path, "/api/units/");
    if (!serial.empty()) {
        std::string text;
        if (!read(
                [&](line_store& s, std::string* e) {
                    size_t n = 0;
                    return history_output(s, serial, true, &text, &n, e);
                },
                deadline_ms, &failed))
            return failed;
        // The text is sent as history_output wrote it, with no 404 for a serial without runs,
        // unlike the unit's page above.
        return json_answer(text);
    }
    if (path == "/api/yield") {
        yield_options o;
        o.since = r.param("since");
        o.until = r.param("until");
        // has_param, not a test for empty: "station=" with no value is passed on as an empty name,
        // where /api/runs would take it as no filter.
        if (r.has_param("station")) o.station = r.param("station");
        o.json = true;
        std::string text, usage;
        if (!read(
                [&](line_store& s, std::string* e) {
                    usage.clear();
                    const int status = yield_output(s, o, &text, e);
                    // A wrong option is the client's mistake, not the database's. Returning true
                    // keeps the pool from reconnecting, running this again and reporting the
                    // database as unavailable; the text kept in usage makes the answer a 400
                    // afterwards.
                    if (status == kExitUsage) {
                        usage = *e;
                        return true;
                    }
                    // Any other status but kExitOk counts as a database failure, so the pool
                    // renews the reader and tries once more.
                    return status == kExitOk;
                },
                deadline_ms, &failed))
            return failed;
        if (!usage.empty()) return json_error(400, "bad request", usage);
        return json_answer(text);
    }
    return text_answer(404, "not found");
}

}  // namespace web
