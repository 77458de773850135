/*
 * Assembles the station server from its parts and runs it as a command. Starting opens the
 * database for writing first, then builds the launcher, the API, the watcher and the HTTP
 * transport, whose routes call back into the shared impl. The watcher, the launcher's failure
 * callback and the heartbeat are all given one event hub, which the transport gets too. Stopping
 * takes the parts down in a set order, and the command adds signal handling and the wait around
 * both.
 */
#include "web_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "commands.h"
#include "console.h"
#include "launcher.h"
#include "line_store.h"
#include "read_pool.h"
#include "station_api.h"
#include "util.h"
#include "web_feed.h"
#include "web_logic.h"

namespace web {

namespace {

const char* const kProgram = "bench_check_host";

std::string random_token() {
    // Each byte gives two hex digits, high half first (0x3f becomes "3f"), so 16 bytes make a
    // token of 32 characters.
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace

// The order of the members matters: they are destroyed from last to first, so http, watcher, api
// and starter go before the pool, activity, health and hub they hold pointers to. health also
// takes the hub's address when it is built.
struct station_server::impl {
    serve_options opt;
    std::string token;
    event_hub hub;
    db_health health{&hub};
    run_activity activity;
    open_files files;
    read_pool pool;
    std::unique_ptr<launcher> starter;
    std::unique_ptr<station_api> api;
    std::unique_ptr<change_watcher> watcher;
    std::unique_ptr<http_server> http;
    // The upkeep thread.
    std::mutex upkeep_m;
    std::condition_variable upkeep_cv;
    bool upkeep_stop = false;
    std::thread upkeep;

    // opt is the first member and so is filled first; activity and pool read from it, since o has
    // been moved from by then.
    explicit impl(serve_options o)
        : opt(std::move(o)),
          token(random_token()),
          activity(opt.abandon_after_ms),
          pool(opt.db, opt.limits.workers + opt.limits.slow_workers, &health, &files) {}
};

station_server::station_server(serve_options options) : impl_(std::make_unique<impl>(std::move(options))) {}

// Also cleans up after a start that failed halfway, as stop checks which parts exist. The upkeep
// thread must be joined here at the latest: destroying a joinable std::thread ends the program.
station_server::~station_server() { stop(); }

bool station_server::start(std::string* error) {
    impl& s = *impl_;
    {
        // Made or brought up to this program's schema once, before readers.
        // A damaged SQLite file is said here, before anything reads it.
        std::unique_ptr<line_store> store =
            line_store::open(s.opt.db, error, kStoreLockWaitMs, open_mode::write, true);
        if (!store) {
            *error = "cannot use the database " + shown_target(s.opt.db) + ": " + *error;
            return false;
        }
    }
    if (s.opt.allow_start) {
        launch_settings l;
        l.program = s.opt.program;
        l.station = s.opt.station;
        l.port = s.opt.port;
        l.db = s.opt.db;
        l.log_dir = s.opt.log_dir;
        // The callback holds its own copy of the station name and a plain pointer to the hub,
        // because it runs after start has returned and its locals are gone.
        const std::string station = s.opt.station;
        event_hub* hub = &s.hub;
        s.starter = std::make_unique<launcher>(
            l, [hub, station](const std::string& reason) { hub->publish(start_failed_event(station, reason)); });
    }
    api_settings a;
    a.station = s.opt.station;
    a.show_own_station = s.opt.show_own_station || s.opt.allow_start;
    a.allow_start = s.opt.allow_start;
    a.token = s.token;
    a.server_name = s.opt.server_name;
    a.spool_counts = s.opt.spool_counts;
    // Without allow_start no launcher was made, so the API gets a null pointer for it.
    s.api = std::make_unique<station_api>(a, &s.pool, &s.activity, &s.health, s.starter.get());
    s.watcher = std::make_unique<change_watcher>(s.opt.db, &s.hub, &s.activity, &s.health, &s.files);
    if (!s.watcher->start(error)) return false;

    http_routes routes;
    station_api* api = s.api.get();
    routes.screen = [api](const request_view& r) { return api->screen(r); };
    routes.is_stream = [api](const request_view& r) { return api->is_stream(r); };
    routes.is_slow = [api](const request_view& r) { return api->is_slow(r); };
    routes.handle = [api](const request_view& r, int deadline_ms) { return api->handle(r, deadline_ms); };
    impl* self = &s;
    // In an event stream "retry" sets the browser's wait before it reconnects (2000 ms), a line
    // beginning with a colon is a comment, and the blank line ends the block before the database
    // state's own frame.
    routes.stream_opening = [self](uint64_t* next) {
        // Sent at once: the page knows it is connected, and what state
        // the database is in.
        return "retry: 2000\n: live\n\n" + self->hub.single(self->health.frame(), next);
    };
    routes.heartbeat = [self] {
        self->hub.publish(heartbeat_event(wall_clock_ms()));
        // What clients that left held is given back to the system.
        malloc_trim(0);
    };
    s.http = std::make_unique<http_server>(s.opt.limits, std::move(routes), &s.hub);
    // Binding comes before the server's start and the upkeep thread, so an address that cannot be
    // used is reported with neither of them running.
    if (!s.http->listen(s.opt.host, s.opt.listen_port, error)) return false;
    s.http->start();
    if (s.opt.upkeep) {
        s.upkeep = std::thread([self] {
            // Once at the start (runs left by a program that is gone are
            // closed before the pages show them), then every upkeep_ms.
            self->opt.upkeep();
            std::unique_lock<std::mutex> lock(self->upkeep_m);
            // A timeout returns false and runs upkeep again; a set flag returns true and ends the
            // loop. The lock is released during upkeep, so stop can set the flag meanwhile, and
            // the condition is tested before sleeping, so that flag is seen at once.
            while (!self->upkeep_cv.wait_for(lock, std::chrono::milliseconds(self->opt.upkeep_ms),
                                             [self] { return self->upkeep_stop; })) {
                lock.unlock();
                self->opt.upkeep();
                lock.lock();
            }
        });
    }
    return true;
}

int station_server::bound_port() const { return impl_->http ? impl_->http->port() : -1; }

// HTTP ends first, so requests no longer reach the API while the rest goes down; the launcher ends
// last. command_serve calls this and the destructor calls it again, so the parts' own stop must
// bear a second call.
void station_server::stop() {
    impl& s = *impl_;
    if (s.http) s.http->stop();
    if (s.watcher) s.watcher->stop();
    if (s.upkeep.joinable()) {
        {
            std::lock_guard<std::mutex> lock(s.upkeep_m);
            // Set under the mutex, or the thread could test the flag, miss the change and the
            // wake-up, and sleep a full upkeep_ms.
            s.upkeep_stop = true;
        }
        s.upkeep_cv.notify_all();
        s.upkeep.join();
    }
    if (s.starter) s.starter->stop();
}

const std::string& station_server::start_token() const { return impl_->token; }

size_t station_server::live_clients() const { return impl_->http ? impl_->http->streams() : 0; }

size_t station_server::watched_runs() const { return impl_->watcher ? impl_->watcher->watched() : 0; }

int command_serve(const serve_options& options) {
    // Room for every client the limits allow (a soft limit of 1024 is
    // common), and the database's connections.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 8192) {
        // Goes no higher than the hard limit: soft 1024 with hard 4096 gives 4096. If raising
        // fails, the server runs with the limit it had.
        files.rlim_cur = files.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(files.rlim_max, 8192);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // The server's threads leave the signals to this one.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    // New threads inherit the mask of the thread that creates them, so it must be in force until
    // start returns; it is put back before the result is looked at, on failure too.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    station_server server(options);
    std::string error;
    const bool started = server.start(&error);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
        err_line(std::string(kProgram) + ": " + display_text(error));
        return kExitNoAnswer;
    }
    // An IPv6 address needs brackets in a URL to set it apart from the port: "::1" is shown as
    // "[::1]".
    const std::string shown = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    out_line("serving http://" + shown + ":" + std::to_string(server.bound_port()) + "/");
    flush_output(5000);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return kExitNoAnswer;
    // Nothing is written to the pipe here; it only gives wait_fd a descriptor to wait on. The loop
    // goes round on any result but -2.
    while (wait_fd(fds[0], POLLIN, 3600 * 1000, nullptr) != -2) {
    }
    close(fds[0]);
    close(fds[1]);
    server.stop();
    return kExitOk;
}

}  // namespace web
