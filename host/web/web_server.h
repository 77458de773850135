// The station view's HTTP server: pages and JSON over the line's database,
// the live events, and (when allowed) a Start button that runs the
// production test on this station's port.
#ifndef HOST_WEB_WEB_SERVER_H
#define HOST_WEB_WEB_SERVER_H

#include <memory>
#include <string>

namespace web {

// At most this many clients (connections) at once; a further one is
// answered 503. A request's body is at most kBodyMax bytes.
constexpr size_t kClientsMax = 64;
constexpr size_t kBodyMax = 4096;

struct serve_options {
    std::string db;              // the database target, as run takes it
    std::string station;         // this station (shown even without runs)
    std::string port;            // this station's serial port
    bool allow_start = false;    // Start button and POST /api/runs
    std::string host = "127.0.0.1";
    int listen_port = 8080;      // 0: any free port
    std::string program = "/proc/self/exe";  // what a start runs
    std::string log_dir = "records";          // a started run's output goes to a file here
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

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

// The serve command: serves until SIGINT or SIGTERM; the program's exit status.
int command_serve(const serve_options& options);

}  // namespace web

#endif
