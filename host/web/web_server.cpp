#include "web_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "commands.h"
#include "console.h"
#include "line_store.h"
#include "store_commands.h"
#include "web_assets.h"
#include "web_feed.h"
#include "web_logic.h"

extern char** environ;

namespace web {

namespace {

const char* const kProgram = "bench_check_host";
const char* const kJson = "application/json";

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr int kLiveSendBuffer = 256 * 1024;
constexpr int kWriteTimeoutS = 5;

// Set in the threads that only turn clients away.
thread_local bool turned_away = false;

// The server's threads: kClientsMax for clients, and a few that answer 503
// to the clients beyond them. Neither queue grows without bound: past the
// second one, the listening thread waits (and the kernel holds new
// connections).
class client_threads : public httplib::TaskQueue {
public:
    static constexpr size_t kOverflowThreads = 4;
    static constexpr size_t kOverflowQueued = 256;

    client_threads() {
        for (size_t i = 0; i < kClientsMax; ++i) threads_.emplace_back([this] { work(false); });
        for (size_t i = 0; i < kOverflowThreads; ++i) threads_.emplace_back([this] { work(true); });
    }
    ~client_threads() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(m_);
        if (clients_ < kClientsMax) {
            ++clients_;
            main_.push_back(std::move(fn));
            main_cv_.notify_one();
            return;
        }
        room_cv_.wait(lock, [&] { return overflow_.size() < kOverflowQueued || done_; });
        overflow_.push_back(std::move(fn));
        overflow_cv_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (done_) return;
            done_ = true;
        }
        main_cv_.notify_all();
        overflow_cv_.notify_all();
        room_cv_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

private:
    void work(bool overflow) {
        turned_away = overflow;
        std::deque<std::function<void()>>& q = overflow ? overflow_ : main_;
        std::condition_variable& cv = overflow ? overflow_cv_ : main_cv_;
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(m_);
                cv.wait(lock, [&] { return !q.empty() || done_; });
                if (q.empty()) return;
                fn = std::move(q.front());
                q.pop_front();
                if (overflow) room_cv_.notify_one();
            }
            fn();  // serves one connection and closes it
            if (!overflow) {
                std::lock_guard<std::mutex> lock(m_);
                --clients_;
            }
        }
    }

    std::mutex m_;
    std::condition_variable main_cv_, overflow_cv_, room_cv_;
    std::deque<std::function<void()>> main_, overflow_;
    size_t clients_ = 0;  // connections queued or being served
    bool done_ = false;
    std::vector<std::thread> threads_;
};

std::string random_token() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// The descriptor of this process's connection from remote_addr:remote_port
// to local_port, or -1.
int connection_fd(const std::string& remote_addr, int remote_port, int local_port) {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int found = -1;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long fd = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == dirfd(d)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
            getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        int lport = -1, pport = -1;
        if (peer.ss_family == AF_INET) {
            const auto* p4 = reinterpret_cast<const sockaddr_in*>(&peer);
            inet_ntop(AF_INET, &p4->sin_addr, text, sizeof text);
            pport = ntohs(p4->sin_port);
            lport = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            const auto* p6 = reinterpret_cast<const sockaddr_in6*>(&peer);
            inet_ntop(AF_INET6, &p6->sin6_addr, text, sizeof text);
            pport = ntohs(p6->sin6_port);
            lport = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
        }
        if (pport == remote_port && lport == local_port && remote_addr == text) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(d);
    return found;
}

// Finds live pages that hung up while nothing was sent to them, so that
// their place is free at once: one thread polls every live connection for
// the peer's close.
class hangup_watch {
public:
    hangup_watch() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { thread_ = std::thread([this] { loop(); }); }
    ~hangup_watch() { stop(); }
    void add(int fd, const std::shared_ptr<event_hub::client>& c) {
        std::lock_guard<std::mutex> lock(m_);
        list_.emplace_back(fd, c);
        wake();
    }
    void remove(const std::shared_ptr<event_hub::client>& c) {
        std::lock_guard<std::mutex> lock(m_);
        for (auto it = list_.begin(); it != list_.end(); ++it)
            if (it->second == c) {
                list_.erase(it);
                break;
            }
        wake();
    }
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
            wake();
        }
        thread_.join();
        close(wake_);
    }

private:
    void wake() {
        const uint64_t one = 1;
        if (write(wake_, &one, sizeof one) < 0) {
        }
    }
    void loop() {
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<event_hub::client>> clients;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_);
                if (stop_) return;
                fds.assign(1, pollfd{wake_, POLLIN, 0});
                clients.assign(1, nullptr);
                for (const auto& e : list_) {
                    fds.push_back(pollfd{e.first, POLLRDHUP, 0});
                    clients.push_back(e.second);
                }
            }
            if (poll(fds.data(), fds.size(), -1) <= 0) continue;
            uint64_t n = 0;
            if ((fds[0].revents & POLLIN) != 0 && read(wake_, &n, sizeof n) < 0) {
            }
            std::vector<std::shared_ptr<event_hub::client>> gone;
            {
                std::lock_guard<std::mutex> lock(m_);
                for (size_t i = 1; i < fds.size(); ++i) {
                    if (fds[i].revents == 0) continue;
                    gone.push_back(clients[i]);
                    for (auto it = list_.begin(); it != list_.end(); ++it)
                        if (it->second == clients[i]) {
                            list_.erase(it);
                            break;
                        }
                }
            }
            for (const auto& c : gone) event_hub::drop(*c);
        }
    }

    int wake_;
    std::mutex m_;
    bool stop_ = false;
    std::vector<std::pair<int, std::shared_ptr<event_hub::client>>> list_;
    std::thread thread_;
};

std::string asset_text(const char* name) {
    const web_asset* a = find_asset(name);
    return a == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(a->data), a->size);
}

void replace_all(std::string* text, const std::string& from, const std::string& to) {
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

}  // namespace

struct station_server::impl {
    serve_options opt;
    std::string token;
    httplib::Server http;
    event_hub hub;
    hangup_watch hangups;
    std::unique_ptr<change_watcher> watcher;
    std::mutex store_m;
    std::unique_ptr<line_store> store;
    std::thread listener;
    int port = -1;
    int listen_fd = -1;
    bool loopback_only = false;
    // The run started from the page.
    std::mutex run_m;
    pid_t child = 0;
    std::thread reaper;

    explicit impl(serve_options o) : opt(std::move(o)), token(random_token()) {}

    void json_answer(httplib::Response& res, const std::string& body, int status = 200) {
        res.status = status;
        res.set_content(body, kJson);
    }
    void failure(httplib::Response& res, int status, const std::string& why) {
        res.status = status;
        res.set_content(why + "\n", "text/plain; charset=utf-8");
    }

    // The run's last line, for whether it is abandoned.
    bool with_last_line(stored_run* r, std::string* error) {
        if (r->ended) return true;
        stored_line l;
        bool found = false;
        if (!store->last_line(r->run_id, &l, &found, error)) return false;
        if (found) r->lines.push_back(l);
        return true;
    }

    std::string page(const char* name) {
        std::string text = asset_text(name);
        std::string head = "<meta name=\"own-station\" content=\"" + html_escape(opt.station) + "\">";
        if (opt.allow_start) head += "\n<meta name=\"start-token\" content=\"" + html_escape(token) + "\">";
        replace_all(&text, "<!--HEAD-->", head);
        return text;
    }

    void routes();
    void start_run(const httplib::Request& req, httplib::Response& res);
    void end_run();
};

void station_server::impl::routes() {
    http.set_payload_max_length(kBodyMax);
    http.set_read_timeout(5, 0);
    http.set_write_timeout(kWriteTimeoutS, 0);
    http.set_keep_alive_max_count(1);
    http.set_tcp_nodelay(true);
    // The listening socket is kept to give it a longer queue once bound.
    http.set_socket_options([this](socket_t sock) {
        const int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        listen_fd = sock;
    });
    http.new_task_queue = [] { return new client_threads(); };
    http.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"X-Frame-Options", "DENY"},
                              {"Content-Security-Policy",
                               "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'"},
                              {"Cache-Control", "no-store"}});

    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (turned_away) {
            failure(res, 503, "busy: at most " + std::to_string(kClientsMax) + " clients at once");
            res.set_header("Connection", "close");
            res.set_header("Retry-After", "5");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (loopback_only && !loopback_host(req.get_header_value("Host"), port)) {
            failure(res, 403, "this station view answers 127.0.0.1, localhost and [::1] only");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            if (!opt.allow_start) failure(res, 403, "this station view only reads (serve --allow-start)");
            else if (req.method != "POST" || req.path != "/api/runs") failure(res, 405, "not allowed");
            else return httplib::Server::HandlerResponse::Unhandled;
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    http.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(page("line.html"), "text/html; charset=utf-8");
    });
    http.Get(R"(/assets/([a-z.\-]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        const web_asset* a = name.find(".html") == std::string::npos ? find_asset(name) : nullptr;
        if (a == nullptr) return failure(res, 404, "not found");
        res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->type);
    });
    // One station on a whole screen; the page reads the station's state.
    http.Get(R"(/stations/([\s\S]+))", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(page("screen.html"), "text/html; charset=utf-8");
    });
    http.Get(R"(/units/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::vector<stored_run> runs;
        std::string error;
        std::lock_guard<std::mutex> lock(store_m);
        if (!store->history(req.matches[1], &runs, &error)) return failure(res, 500, error);
        if (runs.empty()) return failure(res, 404, "no run of this unit is stored");
        res.set_content(page("unit.html"), "text/html; charset=utf-8");
    });
    http.Get(R"(/runs/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        stored_run r;
        bool found = false;
        std::string error;
        std::lock_guard<std::mutex> lock(store_m);
        if (!store->run(req.matches[1], &r, &found, &error, false)) return failure(res, 500, error);
        if (!found) return failure(res, 404, "no such run");
        res.set_content(page("run.html"), "text/html; charset=utf-8");
    });

    http.Get("/api/stations", [this](const httplib::Request&, httplib::Response& res) {
        const int64_t now = now_ms();
        std::vector<std::string> names;
        std::string error;
        std::lock_guard<std::mutex> lock(store_m);
        if (!store->stations(&names, &error)) return failure(res, 500, error);
        if (!opt.station.empty() && std::find(names.begin(), names.end(), opt.station) == names.end()) {
            names.push_back(opt.station);
            std::sort(names.begin(), names.end());
        }
        std::vector<station_view> views;
        for (const std::string& n : names) {
            station_view v;
            v.name = n;
            std::vector<stored_run> last;
            std::vector<run_brief> today;
            if (!store->runs_since(INT64_MIN, n, 1, &last, &error) ||
                !store->yield_runs(day_start_ms(now), INT64_MAX, n, &today, &error))
                return failure(res, 500, error);
            if (!last.empty()) {
                v.has_last = true;
                v.last = last.front();
                if (!with_last_line(&v.last, &error)) return failure(res, 500, error);
            }
            v.today = compute_yield(std::move(today)).all;
            views.push_back(std::move(v));
        }
        json_answer(res, stations_json(views, now));
    });
    http.Get("/api/runs", [this](const httplib::Request& req, httplib::Response& res) {
        const int64_t now = now_ms();
        int64_t since = day_start_ms(now);
        const std::string since_text = req.get_param_value("since");
        if (!since_text.empty() && !parse_window_edge(since_text, false, &since))
            return failure(res, 400, "since is not a date (YYYY-MM-DD[THH:MM[:SS]])");
        std::optional<std::string> station;
        if (req.has_param("station") && !req.get_param_value("station").empty())
            station = req.get_param_value("station");
        std::vector<stored_run> runs;
        std::string error;
        std::lock_guard<std::mutex> lock(store_m);
        if (!store->runs_since(since, station, 1000, &runs, &error)) return failure(res, 500, error);
        for (stored_run& r : runs)
            if (!with_last_line(&r, &error)) return failure(res, 500, error);
        json_answer(res, runs_json(runs, now));
    });
    http.Get(R"(/api/runs/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        stored_run r;
        bool found = false;
        std::string error;
        std::lock_guard<std::mutex> lock(store_m);
        if (!store->run(req.matches[1], &r, &found, &error)) return failure(res, 500, error);
        if (!found) return failure(res, 404, "no such run");
        json_answer(res, run_detail_json(r, now_ms()));
    });
    http.Get(R"(/api/units/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::string text, error;
        size_t runs = 0;
        std::lock_guard<std::mutex> lock(store_m);
        if (!history_output(*store, req.matches[1], true, &text, &runs, &error)) return failure(res, 500, error);
        json_answer(res, text);
    });
    http.Get("/api/yield", [this](const httplib::Request& req, httplib::Response& res) {
        yield_options o;
        o.since = req.get_param_value("since");
        o.until = req.get_param_value("until");
        if (req.has_param("station")) o.station = req.get_param_value("station");
        o.json = true;
        std::string text, error;
        std::lock_guard<std::mutex> lock(store_m);
        const int status = yield_output(*store, o, &text, &error);
        if (status == kExitUsage) return failure(res, 400, error);
        if (status != kExitOk) return failure(res, 500, error);
        json_answer(res, text);
    });

    http.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
        std::shared_ptr<event_hub::client> c = hub.join();
        if (!c) return failure(res, 503, "stopping");
        const int fd = connection_fd(req.remote_addr, req.remote_port, req.local_port);
        if (fd >= 0) {
            // The kernel keeps little for a page: one that stops reading is
            // found (its writes wait) after kLiveSendBuffer bytes, not
            // after megabytes.
            const int bytes = kLiveSendBuffer;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
            // A write that cannot go on gives up after the write time-out,
            // also once it has begun.
            const timeval limit{kWriteTimeoutS, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            hangups.add(fd, c);
        }
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, c](size_t offset, httplib::DataSink& sink) {
                std::string frames;
                if (offset == 0) {
                    // Sent at once: the page knows it is connected.
                    frames = "retry: 2000\n: live\n\n";
                    return sink.write(frames.data(), frames.size());
                }
                if (!hub.next(*c, &frames, 15000)) return false;
                if (frames.empty()) frames = ": keep-alive\n\n";
                return sink.write(frames.data(), frames.size());
            },
            [this, c](bool) {
                hangups.remove(c);
                hub.leave(c);
            });
    });

    if (opt.allow_start)
        http.Post("/api/runs",
                  [this](const httplib::Request& req, httplib::Response& res) { start_run(req, res); });
}

void station_server::impl::start_run(const httplib::Request& req, httplib::Response& res) {
    if (!same_token(req.get_header_value("X-Start-Token"), token) ||
        !same_origin(req.get_header_value("Origin"), req.get_header_value("Host")))
        return failure(res, 403, "the start token is missing or wrong, or the request came from another site");
    std::lock_guard<std::mutex> lock(run_m);
    if (child != 0) return failure(res, 409, "a run is in progress on " + opt.port);
    if (reaper.joinable()) reaper.join();
    mkdir(opt.log_dir.c_str(), 0755);
    const std::string log = opt.log_dir + "/serve-run-" + std::to_string(now_ms()) + ".log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, signals as a fresh program has them.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The database goes in the environment, not the arguments: a
    // PostgreSQL target may hold a password, and every user can read a
    // process's arguments.
    std::vector<std::string> args = {kProgram, "--station", opt.station, "--port", opt.port, "run"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string db_env = "BENCH_CHECK_DB=" + opt.db;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "BENCH_CHECK_DB=", 15) != 0) envp.push_back(*e);
    envp.push_back(&db_env[0]);
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, opt.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return failure(res, 500, std::string("cannot start the run: ") + strerror(rc));
    child = pid;
    reaper = std::thread([this, pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> l(run_m);
        child = 0;
    });
    json_answer(res, "{\"started\":true,\"pid\":" + std::to_string(pid) + "}", 202);
}

void station_server::impl::end_run() {
    pid_t pid = 0;
    {
        std::lock_guard<std::mutex> lock(run_m);
        pid = child;
    }
    if (pid != 0) {
        // The run stores itself as interrupted; one that does not end in
        // 10 s is killed.
        kill(-pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard<std::mutex> lock(run_m);
                if (child == 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::lock_guard<std::mutex> lock(run_m);
        if (child != 0) kill(-pid, SIGKILL);
    }
    if (reaper.joinable()) reaper.join();
}

station_server::station_server(serve_options options) : impl_(std::make_unique<impl>(std::move(options))) {}

station_server::~station_server() { stop(); }

bool station_server::start(std::string* error) {
    impl& s = *impl_;
    s.store = line_store::open(s.opt.db, error);
    if (!s.store) {
        *error = "cannot use the database " + shown_target(s.opt.db) + ": " + *error;
        return false;
    }
    s.watcher = std::make_unique<change_watcher>(s.opt.db, &s.hub);
    if (!s.watcher->start(error)) {
        *error = "cannot use the database " + shown_target(s.opt.db) + ": " + *error;
        return false;
    }
    s.routes();
    if (s.opt.listen_port == 0) {
        s.port = s.http.bind_to_any_port(s.opt.host);
    } else {
        s.port = s.http.bind_to_port(s.opt.host, s.opt.listen_port) ? s.opt.listen_port : -1;
    }
    s.loopback_only = s.opt.host == "127.0.0.1" || s.opt.host == "localhost" || s.opt.host == "::1";
    if (s.port < 0) {
        *error = "cannot listen on " + s.opt.host + ":" + std::to_string(s.opt.listen_port) + ": " + strerror(errno);
        return false;
    }
    // The library's queue of connections not yet accepted is short: a
    // burst of clients would wait for the kernel's retries.
    if (s.listen_fd >= 0) ::listen(s.listen_fd, SOMAXCONN);
    s.listener = std::thread([&s] { s.http.listen_after_bind(); });
    return true;
}

int station_server::bound_port() const { return impl_->port; }

void station_server::stop() {
    impl& s = *impl_;
    s.hub.stop();
    s.hangups.stop();
    if (s.listener.joinable()) {
        s.http.stop();
        s.listener.join();
    }
    if (s.watcher) s.watcher->stop();
    s.end_run();
}

const std::string& station_server::start_token() const { return impl_->token; }

size_t station_server::live_clients() const { return impl_->hub.clients(); }

int command_serve(const serve_options& options) {
    // The server's threads leave the signals to this one.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    station_server server(options);
    std::string error;
    const bool started = server.start(&error);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
        err_line(std::string(kProgram) + ": " + display_text(error));
        return kExitNoAnswer;
    }
    const std::string shown = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    out_line("serving http://" + shown + ":" + std::to_string(server.bound_port()) + "/");
    flush_output(5000);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return kExitNoAnswer;
    while (wait_fd(fds[0], POLLIN, 3600 * 1000, nullptr) != -2) {
    }
    close(fds[0]);
    close(fds[1]);
    server.stop();
    return kExitOk;
}

}  // namespace web
