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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bench.h"
#include "host_support.h"
#include "line_store.h"
#include "store_cases.h"
#include "store_pg.h"
#include "web_assets.h"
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

const std::vector<std::string> kPassingTexts = {
    "======Solvane test start======", "Send test data to SuperB", "SuperB test pass.",
    "Start USB1 port test...",        "USB1 test pass!",          "======Solvane test done======",
};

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
    for (const json& s : stations) names += s["station"].get<std::string>() + " ";
    EXPECT_EQ(names, "A B S1 ");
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
// script puts them in as text), and the station's name is escaped.
TEST_P(WebOnBoth, ValuesAreShownAsText) {
    const std::string hostile[] = {"<script>alert(1)</script>", "\"><img src=x onerror=alert(1)>"};
    for (const std::string& s : hostile) {
        stored_run r = run_head("00000000-0000-4000-8000-0000000000" + std::to_string(10 + (&s - hostile)), s, s,
                                now_ms());
        bool added = false;
        std::string error;
        r.ended = true;
        r.status = "complete";
        ASSERT_TRUE(store->store_run(r, &added, &error)) << error;
    }
    web::serve_options o;
    o.station = hostile[1];
    o.allow_start = true;
    o.port = "/dev/ttyUSB0";
    ASSERT_NO_FATAL_FAILURE(serve(o));
    for (const std::string& s : hostile) {
        const answer unit = request(port, "GET", "/units/" + url_encoded(s));
        EXPECT_EQ(unit.status, 200) << s;
        const answer line = request(port, "GET", "/");
        for (const answer* a : {&unit, &line}) {
            EXPECT_EQ(a->body.find("<script>alert"), std::string::npos) << s;
            EXPECT_EQ(a->body.find("<img"), std::string::npos) << s;
        }
        EXPECT_NE(line.body.find("content=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\""), std::string::npos);
    }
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
    stored_run r = run_head(id, "SN-42", "A", now_ms());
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

    // A run whose writer went away shows as abandoned once its last line
    // is 60 s old.
    const std::string gone = "00000000-0000-4000-8000-000000000043";
    ASSERT_TRUE(store->open_run(run_head(gone, "SN-43", "B", now_ms() - 61000), &error)) << error;
    const auto later = live.until("run-ended", gone, 5000);
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(later.back().first, "run-ended");
    EXPECT_EQ(later.back().second["state"], "ABANDONED");
    EXPECT_EQ(json::parse(request(port, "GET", "/api/runs/" + gone).body)["state"], "ABANDONED");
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
    ASSERT_TRUE(store->open_run(run_head(id, "SN-44", "A", now_ms()), &error)) << error;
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

TEST_F(WebLimits, HugeHeaderIsRefusedAndTheServerGoesOn) {
    ASSERT_NO_FATAL_FAILURE(serve());
    conn c(port);
    c.send_all("GET / HTTP/1.1\r\n" + host_header(port) + "X-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n");
    c.read_until([](const std::string&) { return false; }, 5000);
    EXPECT_EQ(c.in.compare(0, 12, "HTTP/1.1 400"), 0) << c.in.substr(0, 100);
    EXPECT_EQ(request(port, "GET", "/").status, 200);
}

TEST_F(WebLimits, ClientsPastTheLimitGet503AndTheServerAnswersAfterwards) {
    ASSERT_NO_FATAL_FAILURE(serve());
    std::vector<std::unique_ptr<conn>> all;
    for (int i = 0; i < 200; ++i) {
        all.push_back(std::make_unique<conn>(port));
        ASSERT_GE(all.back()->fd, 0);
        all.back()->send_all("GET /events HTTP/1.1\r\n" + host_header(port) + "\r\n");
    }
    int ok = 0, busy = 0;
    for (auto& c : all) {
        c->read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 10000);
        if (c->in.compare(0, 12, "HTTP/1.1 200") == 0) ++ok;
        else if (c->in.compare(0, 12, "HTTP/1.1 503") == 0) ++busy;
    }
    EXPECT_EQ(ok, 64);
    EXPECT_EQ(busy, 136);
    EXPECT_EQ(request(port, "GET", "/api/stations").status, 503);
    all.clear();
    ASSERT_TRUE(wait_until([&] { return server->live_clients() == 0; }, 10000));
    EXPECT_TRUE(wait_until([&] { return request(port, "GET", "/api/stations").status == 200; }, 5000));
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
        f << "#!/bin/sh\necho \"$@\" \"db=$BENCH_CHECK_DB\"\nexec sleep 30\n";
    }
    chmod(program.c_str(), 0755);
    web::serve_options o;
    o.allow_start = true;
    o.port = "/dev/ttyUSB7";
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
    server->stop();
    // The run was given its arguments (the database in its environment,
    // where other users cannot read a password) and ended with the server.
    EXPECT_NE(kill(pid, 0), 0);
    std::vector<std::string> logs = dir.files("/logs");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(host_support::read_file(dir.path + "/logs/" + logs[0]),
              "--station S1 --port /dev/ttyUSB7 run db=" + target + "\n");
}

TEST(WebCommand, ServeTellsItsAddressEndsOnSigtermAndChecksItsOptions) {
    host_support::temp_dir dir("webcli");
    const RunResult bad = run(host_support::host_spec({"--db", dir.path + "/l.db", "serve", "--allow-start"}));
    EXPECT_EQ(bad.status, 64) << bad.err;
    EXPECT_NE(bad.err.find("--port"), std::string::npos);
    EXPECT_EQ(run(host_support::host_spec({"--db", dir.path + "/l.db", "serve", "--listen", "nowhere"})).status, 64);
    const RunResult help = run(host_support::host_spec({"serve", "--help"}));
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"--listen", "--allow-start", "64 clients", "8192 bytes", "4096 bytes"})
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
