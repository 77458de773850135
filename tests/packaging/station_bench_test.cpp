// The station as its service runs it, on the emulated line: serve started
// with the service's own command line (everything else from the
// configuration file: the Golden unit's port, the tested unit's console,
// the database, the record folder, the listen address). Start runs the
// whole flow, the fixture's step first; a stop of serve during the run
// (what systemctl stop sends it) ends the run as interrupted, with its
// record written and stored.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulated_line.h"
#include "host_support.h"
#include "port_bridge.h"
#include "web_client.h"

using namespace bench;
using namespace web_client;

namespace {

std::string run_log(const host_support::temp_dir& dir) {
    for (const std::string& f : dir.files("/records"))
        if (f.rfind("serve-run-", 0) == 0) return host_support::read_file(dir.path + "/records/" + f);
    return "";
}

TEST(StationServiceOnBench, StartRunsTheWholeFlowAndAStopStoresTheRunAsInterrupted) {
    host_line::Line line;
    ASSERT_TRUE(line.eth.ok());
    line.tested_proc = line.tested.start({"bench_check_tested"});
    ASSERT_TRUE(line.tested_proc->started()) << "no namespace for the tested unit";
    PortBridge console(line.fixture);  // the station's second serial port
    ASSERT_TRUE(console.ok());
    std::string why;
    ASSERT_TRUE(line.start_relay(&why)) << why;

    host_support::temp_dir dir("stationsvc");
    const std::string conf = dir.path + "/station.conf";
    std::ofstream(conf) << "database = " << dir.path << "/line.db\nstation = st-svc\nport = " << line.pc.path()
                        << "\ntested_port = " << console.path() << "\nlisten = 127.0.0.1:0\nrecord_dir = "
                        << dir.path << "/records\nallow_start = no\n";
    // The service's command line.
    Process serve(host_support::host_spec({"--config", conf, "serve", "--allow-start"}, "", 170000));
    ASSERT_TRUE(serve.started());
    ASSERT_TRUE(serve.wait_for_out("/\n", 10000)) << serve.err();
    const int port = std::atoi(serve.out().c_str() + serve.out().rfind(':') + 1);
    const std::string page = request(port, "GET", "/").body;
    const std::string tag = "<meta name=\"start-token\" content=\"";
    const size_t at = page.find(tag);
    ASSERT_NE(at, std::string::npos) << page;
    const answer started =
        request(port, "POST", "/api/runs", "X-Start-Token: " + page.substr(at + tag.size(), 32) + "\r\n");
    ASSERT_EQ(started.status, 202) << started.body;

    // The run takes the fixture's step, then the Golden unit's steps begin.
    ASSERT_TRUE(wait_until([&] { return run_log(dir).find("SuperB test pass") != std::string::npos; }, 120000))
        << run_log(dir) << serve.err();
    const std::string log = run_log(dir);
    EXPECT_NE(log.find("The tested unit on " + console.path() + " is listening: asking for test mode."),
              std::string::npos)
        << log;
    EXPECT_LT(log.find("The tested unit's service is ready."), log.find("SuperB test pass")) << log;

    serve.signal(SIGTERM);
    ASSERT_TRUE(serve.wait(20000));
    EXPECT_EQ(serve.result().status, 0) << serve.err();
    std::vector<std::string> records;
    for (const std::string& f : dir.files("/records"))
        if (f.size() > 5 && f.compare(f.size() - 5, 5, ".json") == 0) records.push_back(f);
    ASSERT_EQ(records.size(), 1u) << run_log(dir);
    const nlohmann::json j =
        nlohmann::json::parse(host_support::read_file(dir.path + "/records/" + records[0]), nullptr, false);
    EXPECT_EQ(j["status"], "interrupted") << j.dump(2);
    EXPECT_EQ(j["station"], "st-svc");
    // Stored in the file's database.
    const RunResult history = run(host_support::host_spec({"--config", conf, "history", host_line::kSerial, "--json"}));
    ASSERT_EQ(history.status, 0) << history.out << history.err;
    const nlohmann::json h = nlohmann::json::parse(history.out, nullptr, false);
    ASSERT_FALSE(h.is_discarded()) << history.out;
    EXPECT_NE(history.out.find("interrupted"), std::string::npos) << history.out;
}

}  // namespace
