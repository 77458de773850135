// The station view's server, in this process, over an SQLite file and over
// the throwaway PostgreSQL server: its JSON against the commands' own
// output, paths that must find nothing, the limits on requests and
// clients, the start token, escaping, and runs arriving live.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bench.h"
#include "golden_run.h"
#include "host_support.h"
#include "line_store.h"
#include "store_cases.h"
#include "store_pg.h"
#include "web_assets.h"
#include "util.h"
#include "web_client.h"
#include "web_server.h"

using namespace bench;
using nlohmann::json;
using namespace web_client;

namespace {

stored_run run_head(const std::string& id, const std::string& serial, const std::string& station, int64_t start) {
    stored_run r;
    r.run_id = id;
    r.has_serial = true;
    r.serial_number = serial;
    r.station = station;
    r.port = "/dev/ttyUSB0";
    r.start_ms = start;
    return r;
}

// Two of the Golden run's steps, both passing, as the link gives them.
const std::vector<std::string> kPassingTexts = golden_run::without_line_ends(golden_run::texts_of({"SuperB", "USB1"}));

// The server over an SQLite file (or, below, over either database).
class WebServer : public ::testing::Test {
protected:
    virtual std::string kind() const { return "sqlite"; }
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        if (kind() == "sqlite") {
            target = dir.path + "/line.db";
        } else {
            pg = std::make_unique<store_pg::pg_database>();
            ASSERT_FALSE(pg->target.empty()) << pg->error;
            target = pg->target;
        }
        std::string error;
        store = line_store::open(target, &error);
        ASSERT_TRUE(store) << error;
    }
    void serve(web::serve_options o = {}) {
        o.db = target;
        if (o.station.empty()) o.station = "S1";
        o.listen_port = 0;
        o.log_dir = dir.path + "/logs";
        server = std::make_unique<web::station_server>(o);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        port = server->bound_port();
    }
    void store_day() {
        for (const store_cases::case_run& c : store_cases::line_day()) {
            stored_run r;
            std::string why;
            bool added = false;
            ASSERT_TRUE(parse_record(store_cases::record_text(c), "S1", &r, &why)) << why;
            ASSERT_TRUE(store->store_run(r, &added, &why)) << why;
        }
    }
    RunResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--db", target});
        return run(host_support::host_spec(args));
    }

    host_support::temp_dir dir{"webtest"};
    std::unique_ptr<store_pg::pg_database> pg;
    std::string target;
    std::unique_ptr<line_store> store;
    std::unique_ptr<web::station_server> server;
    int port = 0;
};

class WebOnBoth : public WebServer, public ::testing::WithParamInterface<std::string> {
protected:
    std::string kind() const override { return GetParam(); }
};

TEST_P(WebOnBoth, JsonAnswersAreTheCommandsJson) {
    ASSERT_NO_FATAL_FAILURE(store_day());
    ASSERT_NO_FATAL_FAILURE(serve());
    for (const char* serial : {"U1", "U2", "U9"}) {
        const answer a = request(port, "GET", std::string("/api/units/") + serial);
        const RunResult r = cli({"history", serial, "--json"});
        EXPECT_EQ(a.status, 200) << serial;
        EXPECT_EQ(a.body, r.out) << serial;
    }
    const struct {
        const char* query;
        std::vector<std::string> args;
    } windows[] = {
        {"", {}},
        {"?since=2026-03-02&until=2026-03-02", {"--since", "2026-03-02", "--until", "2026-03-02"}},
        {"?since=2026-03-02T09:00&until=2026-03-02T12:00:00Z&station=B",
         {"--since", "2026-03-02T09:00", "--until", "2026-03-02T12:00:00Z", "--station", "B"}},
        {"?station=A", {"--station", "A"}},
    };
    for (const auto& w : windows) {
        std::vector<std::string> args = {"yield", "--json"};
        args.insert(args.end(), w.args.begin(), w.args.end());
        const RunResult r = cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const answer a = request(port, "GET", std::string("/api/yield") + w.query);
        EXPECT_EQ(a.status, 200) << w.query;
        EXPECT_EQ(a.body, r.out) << w.query;
    }
    EXPECT_EQ(request(port, "GET", "/api/yield?since=yesterday").status, 400);
    // A stored run's steps are its record's.
    const json run = json::parse(request(port, "GET", "/api/runs/" + store_cases::uuid(3)).body);
    EXPECT_EQ(run["state"], "FAIL");
    EXPECT_EQ(run["steps"].dump(), json::parse(R"([{"at_s":1.5,"duration_s":1.5,"line":"$SLV:SuperB test pass.",
        "name":"SuperB","state":"PASS","truncated":false},{"at_s":3.0,"duration_s":1.5,"line":"$SLV:USB1 test fail.",
        "name":"USB1","state":"FAIL","truncated":false}])").dump());
    const json stations = json::parse(request(port, "GET", "/api/stations").body);
    std::string names;
    for (const json& s : stations["stations"]) names += s["station"].get<std::string>() + " ";
    // This station (S1, no runs) has no card: serve was not told it is one.
    EXPECT_EQ(names, "A B ");
    EXPECT_EQ(stations["database"]["available"], true);
    EXPECT_NEAR(stations["now_ms"].get<double>(), static_cast<double>(wall_clock_ms()), 60000.0);
    const json runs = json::parse(request(port, "GET", "/api/runs?station=B&since=2026-03-01").body);
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0]["run_id"], store_cases::uuid(7));  // newest first
}

TEST_P(WebOnBoth, PathsOutsideThePagesFindNothing) {
    ASSERT_NO_FATAL_FAILURE(store_day());
    ASSERT_NO_FATAL_FAILURE(serve());
    const char* paths[] = {
        "/../../etc/passwd",           "/%2e%2e/%2e%2e/etc/passwd",        "/units/..%2f..%2fetc%2fpasswd",
        "/runs/..%2F..%2Fetc%2Fpasswd", "/assets/..%2f..%2f..%2fetc%2fpasswd", "/assets/../../etc/passwd",
        "/assets/line.html",           "/assets/%2e%2e%2fweb_server.cpp",   "/etc/passwd",
        "/assets/",                    "/units/",                          "/runs/no-such-run",
        "/%2fetc%2fpasswd",            "//etc/passwd",                     "/assets/station.js/../../../etc/passwd",
    };
    for (const char* p : paths) {
        const answer a = request(port, "GET", p);
        EXPECT_EQ(a.status, 404) << p;
        EXPECT_EQ(a.body.find("root:"), std::string::npos) << p;
    }
    // Another name for this machine (a site's name pointed at 127.0.0.1)
    // reads nothing.
    for (const std::string& host : std::vector<std::string>{"evil.example:" + std::to_string(port), "127.0.0.1", "127.0.0.1:1",
                                    "localhost.:" + std::to_string(port)}) {
        const answer a = request(port, "GET", "/api/stations", "Host: " + host + "\r\n");
        EXPECT_EQ(a.status, 403) << host;
        EXPECT_EQ(a.body.find("\"station\""), std::string::npos) << host;
    }
    EXPECT_EQ(request(port, "GET", "/", "Host: localhost:" + std::to_string(port) + "\r\n").status, 200);
    EXPECT_EQ(request(port, "GET", "/units/U1").status, 200);
    EXPECT_EQ(request(port, "GET", "/runs/" + store_cases::uuid(1)).status, 200);
    EXPECT_EQ(request(port, "GET", "/assets/station.js").status, 200);
}

// A value shown in a page is never markup: pages carry no stored value (the
// script puts them in as text, which the browser tests check where they are
// shown), and the station's name in the page's head is escaped.
TEST_P(WebOnBoth, ValuesAreShownAsText) {
    const std::string hostile = "\"><img src=x onerror=alert(1)>";
    web::serve_options o;
    o.station = hostile;
    o.allow_start = true;
    o.port = "/dev/null";
    ASSERT_NO_FATAL_FAILURE(serve(o));
    const answer line = request(port, "GET", "/");
    EXPECT_EQ(line.body.find("<img"), std::string::npos);
    EXPECT_NE(line.body.find("content=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\""), std::string::npos);
    // The script builds the page from text alone.
    const web::web_asset* js = web::find_asset("station.js");
    ASSERT_NE(js, nullptr);
    const std::string code(reinterpret_cast<const char*>(js->data), js->size);
    for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("})
        EXPECT_EQ(code.find(sink), std::string::npos) << sink;
}

TEST_P(WebOnBoth, RunWrittenWhileServingReachesTheLiveStream) {
    ASSERT_NO_FATAL_FAILURE(serve());
    sse_client live(port);
    ASSERT_TRUE(live.connected()) << live.c.in;
    const std::string id = "00000000-0000-4000-8000-000000000042";
    stored_run r = run_head(id, "SN-42", "A", wall_clock_ms());
    std::string error;
    ASSERT_TRUE(store->open_run(r, &error)) << error;
    double t = 0;
    for (size_t i = 0; i < kPassingTexts.size(); ++i) {
        const stored_line l{t += 0.5, "$SLV:" + kPassingTexts[i], false};
        ASSERT_TRUE(store->add_lines(id, i, {l}, &error)) << error;
        r.lines.push_back(l);
    }
    r.ended = true;
    r.status = "complete";
    r.end_ms = r.start_ms + 3000;
    r.steps = {{"SuperB", "pass", "$SLV:SuperB test pass.", 1.5, 1.0, false},
               {"USB1", "pass", "$SLV:USB1 test pass!", 2.5, 1.0, false}};
    bool added = false;
    ASSERT_TRUE(store->store_run(r, &added, &error)) << error;
    const auto events = live.until("run-ended", id, 10000);
    std::string seen;
    int64_t next_seq = 0;
    for (const auto& e : events) {
        ASSERT_EQ(e.second["run_id"], id);
        EXPECT_EQ(e.second["station"], "A");
        seen += e.first;
        if (e.first == "line") {
            EXPECT_EQ(e.second["seq"], next_seq++);
            if (e.second.contains("step")) seen += "(" + e.second["step"].get<std::string>() + " " +
                                                   e.second["state"].get<std::string>() + ")";
        }
        if (e.first == "run-ended") seen += "(" + e.second["state"].get<std::string>() + ")";
        seen += " ";
    }
    EXPECT_EQ(seen, "run-started line line line(SuperB PASS) line line(USB1 PASS) line run-ended(PASS) ");
    EXPECT_TRUE(live.ids_grow);
    // An ended run is watched no more.
    EXPECT_TRUE(wait_until([&] { return server->watched_runs() == 0; }, 5000));
}

TEST_P(WebOnBoth, ClientThatNeverReadsDoesNotStallTheOthers) {
    ASSERT_NO_FATAL_FAILURE(serve());
    sse_client reader(port);
    conn stuck(port, 4096);
    ASSERT_TRUE(stuck.send_all("GET /events HTTP/1.1\r\n" + host_header(port) + "\r\n"));
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(wait_until([&] { return server->live_clients() == 2; }, 5000));
    const std::string id = "00000000-0000-4000-8000-000000000044";
    std::string error;
    ASSERT_TRUE(store->open_run(run_head(id, "SN-44", "A", wall_clock_ms()), &error)) << error;
    // 1500 lines of 3 KB: far more than the stuck client's buffers hold.
    const size_t kLines = 1500;
    std::vector<stored_line> batch;
    for (size_t i = 0; i < kLines; ++i) {
        batch.push_back({0.01 * static_cast<double>(i), "$SLV:" + std::string(3000, 'a' + i % 26), false});
        if (batch.size() == 100) {
            ASSERT_TRUE(store->add_lines(id, i + 1 - batch.size(), batch, &error)) << error;
            batch.clear();
        }
    }
    int64_t last = -1;
    const auto end = clock_type::now() + std::chrono::seconds(20);
    while (last + 1 < static_cast<int64_t>(kLines) && clock_type::now() < end) {
        const auto ev = reader.next(500);
        if (ev.first != "line") continue;
        ASSERT_EQ(ev.second["seq"], last + 1);
        last = ev.second["seq"];
        reader.c.in.erase(0, reader.taken);
        reader.taken = 0;
    }
    EXPECT_EQ(last + 1, static_cast<int64_t>(kLines));
    // The stuck one is dropped once a write waited the write time-out (5 s;
    // a write that moved a little waits once more).
    EXPECT_TRUE(wait_until([&] { return server->live_clients() == 1; }, 20000));
}

INSTANTIATE_TEST_SUITE_P(Stores, WebOnBoth, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

using WebLimits = WebServer;

// Live pages have their own limit, and take no place of a request.
TEST_F(WebLimits, StreamsPastTheirLimitGet503AndRequestsAreStillAnswered) {
    ASSERT_NO_FATAL_FAILURE(serve());
    std::vector<std::unique_ptr<conn>> all;
    for (int i = 0; i < 300; ++i) {
        all.push_back(std::make_unique<conn>(port));
        ASSERT_GE(all.back()->fd, 0);
        all.back()->send_all("GET /events HTTP/1.1\r\n" + host_header(port) + "\r\n");
    }
    int ok = 0, busy = 0;
    for (auto& c : all) {
        c->read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 10000);
        if (status_of(c->in) == 200) ++ok;
        else if (status_of(c->in) == 503 && c->in.find("Retry-After: ") != std::string::npos) ++busy;
    }
    EXPECT_EQ(ok, 256);
    EXPECT_EQ(busy, 44);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(request(port, "GET", "/api/stations").status, 200);
    all.clear();
    EXPECT_TRUE(wait_until([&] { return server->live_clients() == 0; }, 10000));
}

// A burst of pages reloading at once (more requests than may be in
// progress) waits for places instead of being refused.
TEST_F(WebLimits, ABurstPastTheRequestLimitWaitsAndIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(serve());
    std::vector<std::unique_ptr<conn>> all;
    for (int i = 0; i < 200; ++i) {
        all.push_back(std::make_unique<conn>(port));
        ASSERT_GE(all.back()->fd, 0);
    }
    // Every head arrives before any answer can leave.
    for (auto& c : all) c->send_all("GET /api/stations HTTP/1.1\r\n" + host_header(port) + "\r\n");
    int ok = 0;
    for (auto& c : all) {
        c->read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 10000);
        ok += status_of(c->in) == 200 ? 1 : 0;
    }
    EXPECT_EQ(ok, 200);
}

TEST_F(WebLimits, StartNeedsThePagesTokenAndOnlyOneRunsAtATime) {
    // Read-only: every POST refused.
    ASSERT_NO_FATAL_FAILURE(serve());
    for (const char* p : {"/api/runs", "/", "/events", "/api/stations"})
        EXPECT_EQ(request(port, "POST", p).status, 403) << p;
    EXPECT_EQ(request(port, "GET", "/").body.find("start-token"), std::string::npos);
    server->stop();

    // With --allow-start: the run is a program that waits (a stand-in).
    const std::string program = dir.path + "/run-stand-in";
    {
        std::ofstream f(program);
        f << "#!/bin/sh\necho \"$@\" \"db=$BENCH_CHECK_DB\"\necho sockets=$(ls -l /proc/$$/fd | grep -c socket:)\n"
             "exec sleep 30\n";
    }
    chmod(program.c_str(), 0755);
    web::serve_options o;
    o.allow_start = true;
    o.port = "/dev/null";  // a character device, as a serial port is
    o.program = program;
    ASSERT_NO_FATAL_FAILURE(serve(o));
    const std::string token = server->start_token();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(request(port, "GET", "/").body.find("<meta name=\"start-token\" content=\"" + token + "\">"),
              std::string::npos);
    const struct {
        const char* headers;
        int status;
    } posts[] = {
        {"", 403},
        {"X-Start-Token: \r\n", 403},
        {"X-Start-Token: 0123456789abcdef0123456789abcdef\r\n", 403},
        {"X-Start-Token: TOKEN0\r\n", 403},
    };
    for (const auto& p : posts) {
        std::string h = p.headers;
        const size_t at = h.find("TOKEN");
        if (at != std::string::npos) h.replace(at, 5, token);
        EXPECT_EQ(request(port, "POST", "/api/runs", h).status, p.status) << h;
    }
    EXPECT_EQ(request(port, "POST", "/api/other", "X-Start-Token: " + token + "\r\n").status, 405);
    // The right token from another site's page.
    EXPECT_EQ(request(port, "POST", "/api/runs", "X-Start-Token: " + token + "\r\nOrigin: http://evil.example\r\n").status,
              403);
    // A body past the limit is refused before the handler.
    EXPECT_EQ(request(port, "POST", "/api/runs", "X-Start-Token: " + token + "\r\n", std::string(100000, 'x')).status,
              413);
    const answer started = request(port, "POST", "/api/runs",
                                   "X-Start-Token: " + token + "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) + "\r\n");
    ASSERT_EQ(started.status, 202) << started.body;
    const int pid = json::parse(started.body)["pid"];
    EXPECT_EQ(request(port, "POST", "/api/runs", "X-Start-Token: " + token + "\r\n").status, 409);
    // With --allow-start, this station has its card even without runs.
    const json stations = json::parse(request(port, "GET", "/api/stations").body);
    ASSERT_EQ(stations["stations"].size(), 1u);
    EXPECT_EQ(stations["stations"][0]["station"], "S1");
    ASSERT_TRUE(wait_until([&] { return dir.files("/logs").size() == 1 &&
                                        host_support::read_file(dir.path + "/logs/" + dir.files("/logs")[0])
                                                .find("sockets=") != std::string::npos; },
                           10000));
    server->stop();
    // The run was given its arguments (the database in its environment,
    // where other users cannot read a password) and ended with the server.
    EXPECT_NE(kill(pid, 0), 0);
    std::vector<std::string> logs = dir.files("/logs");
    ASSERT_EQ(logs.size(), 1u);
    // It holds no socket of the server's (listening, clients', database's).
    EXPECT_EQ(host_support::read_file(dir.path + "/logs/" + logs[0]),
              "--station S1 --port /dev/null run db=" + target + "\nsockets=0\n");
}

// A stream begins with the database's state and then beats; every event
// has an id above the one before.
TEST_F(WebLimits, StreamBeginsWithTheDatabaseStateAndBeats) {
    web::serve_options o;
    o.limits.heartbeat_ms = 200;
    ASSERT_NO_FATAL_FAILURE(serve(o));
    sse_client live(port);
    live.all_events = true;
    const auto first = live.next(2000);
    EXPECT_EQ(first.first, "database");
    EXPECT_EQ(first.second["available"], true);
    for (int i = 0; i < 3; ++i) {
        const auto beat = live.next(2000);
        ASSERT_EQ(beat.first, "heartbeat");
        EXPECT_NEAR(beat.second["now_ms"].get<double>(), static_cast<double>(wall_clock_ms()), 5000.0);
    }
    EXPECT_TRUE(live.ids_grow);
}

// The server's resident memory, in MiB (the server runs in this process).
long rss_mib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6) / 1024;
    return -1;
}

// Clients that never end their request: each is refused as soon as it
// passes a limit, nothing more of it is read (it cannot send more than the
// kernel holds), and memory stays bounded.
TEST_F(WebLimits, RequestsThatNeverEndAreRefusedAtTheirLimit) {
    const std::string program = dir.path + "/never-started";
    {
        std::ofstream f(program);
        f << "#!/bin/sh\nexit 0\n";
    }
    chmod(program.c_str(), 0755);
    web::serve_options o;
    o.allow_start = true;
    o.port = "/dev/null";
    o.program = program;
    ASSERT_NO_FATAL_FAILURE(serve(o));
    const std::string token = "X-Start-Token: " + server->start_token() + "\r\n";
    const std::string host = host_header(port);
    const struct {
        const char* what;
        std::string head;
        std::string endless;  // repeated for as long as the server reads
        int status;
    } cases[] = {
        {"request line", "GET /", std::string(4096, 'a'), 431},
        {"header line", "GET / HTTP/1.1\r\n" + host + "X-Long: ", std::string(4096, 'a'), 431},
        {"endless headers", "GET / HTTP/1.1\r\n" + host, "X-Header: value\r\n", 431},
        {"chunked POST without a token", "POST /api/runs HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
         "1000\r\n" + std::string(4096, 'x') + "\r\n", 403},
        {"chunked POST, one large chunk", "POST /api/runs HTTP/1.1\r\n" + host + token +
         "Transfer-Encoding: chunked\r\n\r\n40000\r\n", std::string(4096, 'x'), 413},
        {"chunked POST, small chunks", "POST /api/runs HTTP/1.1\r\n" + host + token +
         "Transfer-Encoding: chunked\r\n\r\n", "100\r\n" + std::string(256, 'x') + "\r\n", 413},
        {"POST with a length past the limit", "POST /api/runs HTTP/1.1\r\n" + host + token +
         "Content-Length: 1000000000\r\n\r\n", std::string(4096, 'x'), 413},
    };
    const long before = rss_mib();
    for (const auto& c : cases) {
        conn k(port);
        ASSERT_TRUE(k.send_all(c.head)) << c.what;
        std::string lot;
        while (lot.size() < (1u << 20)) lot += c.endless;
        size_t sent = 0;
        const auto end = clock_type::now() + std::chrono::milliseconds(1500);
        while (clock_type::now() < end && sent < (256u << 20)) {
            const size_t n = k.send_some(lot, 100);
            sent += n;
            if (n == 0 && (k.peer_closed() || status_of(k.in) != 0)) break;
            k.read_until([](const std::string& in) { return !in.empty(); }, 1);
        }
        k.read_until([](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; }, 5000);
        EXPECT_EQ(status_of(k.in), c.status) << c.what << ": " << k.in.substr(0, 200);
        // What the kernel holds, not what a reading server takes in 1.5 s.
        EXPECT_LT(sent, 64u << 20) << c.what;
        EXPECT_LT(rss_mib() - before, 100) << c.what;
    }
    EXPECT_EQ(request(port, "GET", "/").status, 200);
    EXPECT_EQ(dir.files("/logs").size(), 0u);  // nothing started
}

// Clients that drip their request hold no thread and no request place:
// another client is answered while they drip, and each dripper is closed
// once its 5 s are over.
TEST_F(WebLimits, DrippingClientsDelayNoOneAndAreClosedAfterFiveSeconds) {
    ASSERT_NO_FATAL_FAILURE(serve());
    for (const int drippers : {70, 400}) {
        std::vector<std::unique_ptr<conn>> all;
        for (int i = 0; i < drippers; ++i) {
            all.push_back(std::make_unique<conn>(port));
            ASSERT_GE(all.back()->fd, 0);
            ASSERT_TRUE(all.back()->send_all("GET / HTTP/1.1\r\n"));
        }
        const auto began = clock_type::now();
        for (int round = 0; round < 3; ++round) {
            for (auto& c : all) c->send_all("X");
            const auto asked = clock_type::now();
            EXPECT_EQ(request(port, "GET", "/api/stations", "", "", 3000).status, 200) << drippers;
            EXPECT_LT(clock_type::now() - asked, std::chrono::seconds(2)) << drippers;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        for (auto& c : all) c->send_all("-");
        // The whole head was due within 5 s of the connection.
        std::this_thread::sleep_until(began + std::chrono::milliseconds(6500));
        int closed = 0;
        for (auto& c : all) closed += c->closed(0) ? 1 : 0;
        EXPECT_EQ(closed, drippers);
    }
}

// A Host that does not name the address listened on is refused, also on a
// loopback alias (a page of another site whose name points there).
TEST_F(WebLimits, ForeignHostOnALoopbackAliasIsRefused) {
    web::serve_options o;
    o.host = "127.0.0.2";
    o.allow_start = true;
    o.port = "/dev/null";
    o.program = "/bin/true";
    ASSERT_NO_FATAL_FAILURE(serve(o));
    const std::string p = std::to_string(port);
    const std::string token = "X-Start-Token: " + server->start_token() + "\r\n";
    const struct {
        std::string method, path, headers;
        int status;
    } cases[] = {
        {"GET", "/api/stations", "Host: evil.example:" + p + "\r\n", 403},
        {"GET", "/", "Host: evil.example:" + p + "\r\n", 403},
        {"GET", "/", "Host: 127.0.0.1:" + p + "\r\n", 403},
        {"GET", "/", "Host: localhost:" + p + "\r\n", 403},
        {"POST", "/api/runs", "Host: evil.example:" + p + "\r\nOrigin: http://evil.example:" + p + "\r\n" + token, 403},
        {"GET", "/api/stations", "Host: 127.0.0.2:" + p + "\r\n", 200},
    };
    for (const auto& c : cases) {
        const answer a = request(port, c.method, c.path, c.headers, "", 5000, "127.0.0.2");
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.headers;
        EXPECT_EQ(a.body.find("start-token"), std::string::npos);
    }
    EXPECT_EQ(dir.files("/logs").size(), 0u);
}

// A start that cannot start is answered so; one that fails just after it
// started is told to the pages.
TEST_F(WebLimits, StartsThatCannotStartAreToldSo) {
    const std::string failing = dir.path + "/fails-at-once";
    {
        std::ofstream f(failing);
        f << "#!/bin/sh\necho 'cannot open the port' >&2\nexit 3\n";
    }
    chmod(failing.c_str(), 0755);
    {
        std::ofstream f(dir.path + "/a-file");
        f << "x";
    }
    const struct {
        const char* what;
        std::string port, program, log_dir;
        int status;
        const char* event_reason;  // "" for no start-failed event
    } cases[] = {
        {"no such port", "/dev/no-such-port", "/bin/true", "", 409, ""},
        {"the log cannot be made", "/dev/null", "/bin/true", dir.path + "/a-file/logs", 503, ""},
        {"fails just after starting", "/dev/null", failing, "", 202, "cannot open the port"},
    };
    for (const auto& c : cases) {
        web::serve_options o;
        o.allow_start = true;
        o.port = c.port;
        o.program = c.program;
        o.db = target;
        o.station = "S1";
        o.listen_port = 0;
        o.log_dir = c.log_dir.empty() ? dir.path + "/logs" : c.log_dir;
        web::station_server srv(o);
        std::string error;
        ASSERT_TRUE(srv.start(&error)) << error;
        sse_client live(srv.bound_port());
        const answer a = request(srv.bound_port(), "POST", "/api/runs", "X-Start-Token: " + srv.start_token() + "\r\n");
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        if (c.status != 202) {
            const json j = json::parse(a.body);
            EXPECT_FALSE(j["error"].get<std::string>().empty()) << c.what;
            EXPECT_FALSE(j["reason"].get<std::string>().empty()) << c.what;
        }
        const auto ev = live.next(*c.event_reason != '\0' ? 8000 : 1000);
        if (*c.event_reason != '\0') {
            ASSERT_EQ(ev.first, "start-failed") << c.what;
            EXPECT_EQ(ev.second["station"], "S1");
            EXPECT_NE(ev.second["reason"].get<std::string>().find(c.event_reason), std::string::npos)
                << ev.second.dump();
        } else {
            EXPECT_EQ(ev.first, "") << c.what;
        }
    }
}

// A run is abandoned when the server saw nothing new of it for the limit,
// by its own clock: a station whose clock is 90 s behind keeps its run
// RUNNING, a silent run is told of once, and neither is watched after.
TEST_F(WebLimits, AbandonedGoesByTheServersClockAndIsToldOnce) {
    web::serve_options o;
    o.abandon_after_ms = 3000;
    ASSERT_NO_FATAL_FAILURE(serve(o));
    sse_client live(port);
    const std::string behind = "00000000-0000-4000-8000-000000000090";
    const std::string silent = "00000000-0000-4000-8000-000000000091";
    std::string error;
    ASSERT_TRUE(store->open_run(run_head(behind, "SN-90", "A", wall_clock_ms() - 90000), &error)) << error;
    ASSERT_TRUE(store->open_run(run_head(silent, "SN-91", "B", wall_clock_ms()), &error)) << error;
    std::vector<std::pair<std::string, json>> events;
    const auto end = clock_type::now() + std::chrono::milliseconds(7000);
    for (size_t i = 0; clock_type::now() < end; ++i) {
        ASSERT_TRUE(store->add_lines(behind, i, {{0.5 * static_cast<double>(i), "$SLV:x", false}}, &error)) << error;
        const auto until = clock_type::now() + std::chrono::milliseconds(500);
        while (clock_type::now() < until) {
            auto ev = live.next(100);
            if (!ev.first.empty()) events.push_back(ev);
        }
    }
    int ended_behind = 0, ended_silent = 0;
    for (const auto& e : events) {
        if (e.first != "run-ended") continue;
        if (e.second["run_id"] == behind) ++ended_behind;
        if (e.second["run_id"] == silent) {
            ++ended_silent;
            EXPECT_EQ(e.second["state"], "ABANDONED");
        }
    }
    EXPECT_EQ(ended_behind, 0);
    EXPECT_EQ(ended_silent, 1);
    EXPECT_EQ(json::parse(request(port, "GET", "/api/runs/" + behind).body)["state"], "RUNNING");
    EXPECT_EQ(json::parse(request(port, "GET", "/api/runs/" + silent).body)["state"], "ABANDONED");
    const json stations = json::parse(request(port, "GET", "/api/stations").body);
    ASSERT_EQ(stations["stations"].size(), 2u);
    EXPECT_EQ(stations["stations"][0]["last_run"]["state"], "RUNNING");
    EXPECT_EQ(stations["stations"][1]["last_run"]["state"], "ABANDONED");
    EXPECT_EQ(server->watched_runs(), 1u);  // the silent one no more
}

// An SQLite file replaced under the server is read again; one deleted is
// said to be unavailable (503 and the database event), not served as live.
TEST_F(WebLimits, SqliteFileReplacedOrDeletedIsNoticed) {
    std::string error;
    bool added = false;
    stored_run old = run_head("00000000-0000-4000-8000-000000000100", "OLD", "A", wall_clock_ms());
    old.ended = true;
    old.status = "complete";
    ASSERT_TRUE(store->store_run(old, &added, &error)) << error;
    ASSERT_NO_FATAL_FAILURE(serve());
    sse_client live(port);
    live.all_events = true;
    store.reset();  // the server's connections alone hold the file
    // Another file, with another run, renamed over it.
    const std::string other = dir.path + "/other.db";
    {
        std::unique_ptr<line_store> o = line_store::open(other, &error);
        ASSERT_TRUE(o) << error;
        stored_run fresh = run_head("00000000-0000-4000-8000-000000000101", "NEW", "C", wall_clock_ms());
        fresh.ended = true;
        fresh.status = "complete";
        ASSERT_TRUE(o->store_run(fresh, &added, &error)) << error;
    }
    // As a copy is put back: the file, and no journal of the old one
    // (SQLite finds a journal by the database's path).
    ASSERT_EQ(rename(other.c_str(), target.c_str()), 0);
    unlink((target + "-wal").c_str());
    unlink((target + "-shm").c_str());
    EXPECT_TRUE(wait_until([&] {
        return request(port, "GET", "/api/runs/00000000-0000-4000-8000-000000000101").status == 200;
    }, 5000));
    EXPECT_EQ(request(port, "GET", "/api/runs/00000000-0000-4000-8000-000000000100").status, 404)
        << request(port, "GET", "/api/runs/00000000-0000-4000-8000-000000000100").body;
    ASSERT_EQ(unlink(target.c_str()), 0);
    answer gone;
    EXPECT_TRUE(wait_until([&] { return (gone = request(port, "GET", "/api/stations")).status == 503; }, 5000));
    ASSERT_EQ(gone.status, 503);
    EXPECT_EQ(json::parse(gone.body)["error"], "database unavailable");
    bool told = false;
    for (int i = 0; i < 50 && !told; ++i) {
        const auto ev = live.next(100);
        told = ev.first == "database" && ev.second["available"] == false;
    }
    EXPECT_TRUE(told);
    EXPECT_NE(access(target.c_str(), F_OK), 0);  // not made again by a reader
}

// A PostgreSQL server of this test's own, stopped and started again under
// serve: data requests answer 503 with the reason while it is away (and the
// pages are told), and answer again within 5 s of its return.
TEST(WebRecovery, PostgresqlStoppedAndStartedAgainUnderServe) {
    host_support::temp_dir dir("webpg");
    ASSERT_FALSE(dir.path.empty());
    const std::string script = WEB_PG_THROWAWAY;
    const std::string state = dir.path + "/pg";
    auto pg = [&](const char* action) {
        const std::string cmd = "timeout 90 " + script + " " + action + " " + state + " >/dev/null 2>&1";
        return system(cmd.c_str()) == 0;
    };
    ASSERT_TRUE(pg("start"));
    struct stopper {
        std::function<void()> f;
        ~stopper() { f(); }
    } cleanup{[&] { pg("stop"); }};
    std::string target = host_support::read_file(state + "/url");
    while (!target.empty() && target.back() == '\n') target.pop_back();
    web::serve_options o;
    o.db = target;
    o.listen_port = 0;
    o.log_dir = dir.path + "/logs";
    web::station_server server(o);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const int port = server.bound_port();
    sse_client live(port);
    live.all_events = true;
    EXPECT_EQ(request(port, "GET", "/api/stations").status, 200);
    auto database_event = [&](bool available) {
        for (int i = 0; i < 100; ++i) {
            const auto ev = live.next(100);
            if (ev.first == "database" && ev.second["available"] == available) return true;
        }
        return false;
    };
    EXPECT_TRUE(database_event(true));  // the stream's first event

    ASSERT_TRUE(pg("halt"));
    const answer away = request(port, "GET", "/api/stations");
    EXPECT_EQ(away.status, 503);
    EXPECT_EQ(json::parse(away.body)["error"], "database unavailable");
    EXPECT_FALSE(json::parse(away.body)["reason"].get<std::string>().empty());
    EXPECT_EQ(request(port, "GET", "/api/runs").status, 503);
    EXPECT_EQ(request(port, "GET", "/").status, 200);  // the page itself needs no database
    EXPECT_TRUE(database_event(false));

    ASSERT_TRUE(pg("resume"));
    const auto back = clock_type::now();
    EXPECT_TRUE(wait_until([&] { return request(port, "GET", "/api/stations").status == 200; }, 5000));
    EXPECT_LT(clock_type::now() - back, std::chrono::seconds(5));
    EXPECT_TRUE(wait_until([&] { return request(port, "GET", "/api/runs").status == 200; }, 1000));
    EXPECT_TRUE(database_event(true));
    server.stop();
}

// serve restarted while a run ended: the new one shows the run's end (a
// page loads that state when its stream comes back), and its stream goes on
// with numbered events.
TEST_P(WebOnBoth, ServeRestartedWhileARunEndedShowsTheEnd) {
    ASSERT_NO_FATAL_FAILURE(serve());
    const std::string id = "00000000-0000-4000-8000-000000000120";
    stored_run r = run_head(id, "SN-120", "A", wall_clock_ms());
    std::string error;
    {
        sse_client live(port);
        ASSERT_TRUE(store->open_run(r, &error)) << error;
        ASSERT_FALSE(live.until("run-started", id, 5000).empty());
        EXPECT_EQ(json::parse(request(port, "GET", "/api/runs/" + id).body)["state"], "RUNNING");
    }
    server->stop();
    server.reset();
    // The run ends while no server watches.
    for (size_t i = 0; i < kPassingTexts.size(); ++i) r.lines.push_back({0.5 * static_cast<double>(i + 1), "$SLV:" + kPassingTexts[i], false});
    r.ended = true;
    r.status = "complete";
    r.end_ms = r.start_ms + 3000;
    r.steps = {{"SuperB", "pass", "$SLV:SuperB test pass.", 1.5, 1.0, false},
               {"USB1", "pass", "$SLV:USB1 test pass!", 2.5, 1.0, false}};
    bool added = false;
    ASSERT_TRUE(store->store_run(r, &added, &error)) << error;
    ASSERT_NO_FATAL_FAILURE(serve());
    sse_client live(port);
    EXPECT_EQ(json::parse(request(port, "GET", "/api/runs/" + id).body)["state"], "PASS");
    const json stations = json::parse(request(port, "GET", "/api/stations").body);
    ASSERT_EQ(stations["stations"].size(), 1u);
    EXPECT_EQ(stations["stations"][0]["last_run"]["state"], "PASS");
    const std::string next = "00000000-0000-4000-8000-000000000121";
    ASSERT_TRUE(store->open_run(run_head(next, "SN-121", "A", wall_clock_ms()), &error)) << error;
    const auto events = live.until("run-started", next, 5000);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "run-started");
    EXPECT_TRUE(live.ids_grow);
}

TEST(WebCommand, ServeTellsItsAddressEndsOnSigtermAndChecksItsOptions) {
    host_support::temp_dir dir("webcli");
    const RunResult bad = run(host_support::host_spec({"--db", dir.path + "/l.db", "serve", "--allow-start"}));
    EXPECT_EQ(bad.status, 64) << bad.err;
    EXPECT_NE(bad.err.find("--port"), std::string::npos);
    EXPECT_EQ(run(host_support::host_spec({"--db", dir.path + "/l.db", "serve", "--listen", "nowhere"})).status, 64);
    const RunResult help = run(host_support::host_spec({"serve", "--help"}));
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"--listen", "--allow-start", "--server-name", "256 live pages", "64 requests", "8192 bytes",
                             "4096 bytes", "within 5 s"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
    Process p(host_support::host_spec({"--db", dir.path + "/l.db", "serve", "--listen", "127.0.0.1:0"}));
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for_out("/\n", 10000)) << p.err();
    EXPECT_EQ(p.out().compare(0, 24, "serving http://127.0.0.1"), 0) << p.out();
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait(10000));
    EXPECT_EQ(p.result().status, 0) << p.err();
}

}  // namespace
