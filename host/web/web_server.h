// The station view's server: pages and JSON over the line's database, the
// live events, and (when allowed) a Start button that runs the production
// test on this station's port. The parts: the HTTP transport
// (http_transport.h), the answers (station_api.h), the readers
// (read_pool.h), the live feed (web_feed.h) and the run's launcher
// (launcher.h); this puts them together.
#ifndef HOST_WEB_WEB_SERVER_H
#define HOST_WEB_WEB_SERVER_H

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "http_transport.h"

namespace web {

struct serve_options {
    std::string db;              // the database target, as run takes it
    std::string station;         // this station
    bool show_own_station = false;  // its card even without runs (--station or --allow-start given)
    std::string port;            // this station's serial port
    bool allow_start = false;    // Start button and POST /api/runs
    std::string host = "127.0.0.1";
    int listen_port = 8080;      // 0: any free port
    std::string server_name;     // a further name requests may give in Host
    std::string program = "/proc/self/exe";  // what a start runs
    std::string log_dir = "records";          // a started run's output goes to a file here
    int64_t abandon_after_ms = 60000;         // a running run with nothing new this long is abandoned
    // Connections that read the database: one per worker (http_limits'
    // workers and slow_workers).
    http_limits limits;
    // Called every upkeep_ms on a thread of its own (database upkeep that
    // must not hold up a request); empty: none.
    std::function<void()> upkeep;
    // Records of this station PC waiting to be stored, per station (shown
    // on the pages); none when not set.
    std::function<std::map<std::string, int64_t>()> spool_counts;
    int upkeep_ms = 5000;
};

class station_server {
public:
    explicit station_server(serve_options options);
    ~station_server();
    station_server(const station_server&) = delete;
    station_server& operator=(const station_server&) = delete;
    // Opens the database, binds and starts serving (in threads of its own).
    bool start(std::string* error);
    int bound_port() const;
    // Ends serving: live streams closed, a started run ended.
    void stop();
    const std::string& start_token() const;
    size_t live_clients() const;
    // Runs the database watch follows (ended and abandoned ones dropped).
    size_t watched_runs() const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

// The serve command: serves until the first SIGINT, SIGTERM or SIGHUP (the
// server's threads block them; this one waits for them), then stops as
// station_server::stop does and returns 0. 2 when the database cannot be
// used or the address cannot be listened on. A second signal while it
// stops ends the program at once (128 + signal, install_signal_handlers).
int command_serve(const serve_options& options);

}  // namespace web

#endif
