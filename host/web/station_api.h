// The station view's answers: from a request (its head checked on the event
// loop, its whole answered on a worker) and the line's readers to an
// answer. No sockets here.
//
// What the pages may count on:
// - /events (Server-Sent Events): every event has an "id:" line, a number
//   that grows within one serve process. Events: run-started, line,
//   run-ended (state PASS, FAIL, or ABANDONED, sent once per run when
//   serve has seen nothing new of a running run for 60 s by its own clock,
//   not the station's); heartbeat (data {"now_ms":N}) every 10 s;
//   database (data {"available":true|false,"reason":"..."}) whenever the
//   database's state changes, and as the first event of every stream;
//   start-failed (data {"station":"...","reason":"..."}) when a run
//   started from the page fails just after it started.
// - Data requests (/api/...) while the database is away: 503 with
//   {"error":"database unavailable","reason":"..."} and Retry-After. A
//   limit reached: 503 with Retry-After and {"error":"busy","reason":"..."}.
// - /api/stations: {"now_ms":N (serve's clock), "database":{"available":
//   ...,"reason":...}, "stations":[...]}; this station's own card (even
//   without runs) only when serve was given --station or --allow-start.
// - A start that cannot start: 409 (a run in progress, no such port) or
//   503 (its log or process cannot be made), with {"error":...,"reason":...}.
#ifndef HOST_WEB_STATION_API_H
#define HOST_WEB_STATION_API_H

#include <functional>
#include <map>
#include <string>

#include "http_message.h"
#include "launcher.h"
#include "read_pool.h"
#include "web_feed.h"

namespace web {

struct api_settings {
    std::string station;           // this station
    bool show_own_station = false;  // its card even without runs
    bool allow_start = false;
    std::string token;        // the start token the pages carry
    std::string server_name;  // a further name the Host may give
    // Records waiting in this PC's spool, per station (may be empty).
    std::function<std::map<std::string, int64_t>()> spool_counts;
};

class station_api {
public:
    station_api(api_settings settings, read_pool* pool, run_activity* activity, db_health* health, launcher* starter)
        : s_(std::move(settings)), pool_(pool), activity_(activity), health_(health), starter_(starter) {}

    // On the request's head: a refusal (403 for a foreign Host, a method
    // not allowed, a POST without the page's token or from another site),
    // or status 0.
    http_answer screen(const request_view& r) const;
    bool is_stream(const request_view& r) const;
    // Requests that may read much (yield): answered apart, so that they
    // never hold up the others.
    bool is_slow(const request_view& r) const;
    // The answer (on a worker thread), within deadline_ms.
    http_answer handle(const request_view& r, int deadline_ms);

private:
    http_answer answer(const request_view& r, int deadline_ms);
    http_answer page(const char* name) const;
    http_answer start_run();
    // Runs read with a reader; the 503 answer when the database is away
    // or every reader busy.
    bool read(const std::function<bool(line_store&, std::string*)>& fn, int deadline_ms, http_answer* failed);
    http_answer stations(int deadline_ms);

    api_settings s_;
    read_pool* pool_;
    run_activity* activity_;
    db_health* health_;
    launcher* starter_;
};

}  // namespace web

#endif
