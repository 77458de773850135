// The Start button on the emulated line: serve --allow-start runs the
// production test on its port as run does, and the page sees the run live.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "emulated_line.h"
#include "host_support.h"
#include "web_client.h"

using namespace bench;
using namespace web_client;

namespace {

// In the order in which the run reports them: the test joins these names into one string and
// compares it with the events as they came.
const std::vector<std::string> kSteps = {"SuperB", "FTDIA", "CANa", "CANb", "sVersions",
                                         "USB1", "USB2", "GetMAC", "Ethernet"};

TEST(WebOnBench, StartRunsTheProductionTestOnThePortAndThePageSeesIt) {
    host_line::Line line;
    ASSERT_TRUE(line.eth.ok());
    std::string why;
    ASSERT_TRUE(line.start_tested(&why)) << why;
    ASSERT_TRUE(line.start_relay(&why)) << why;
    host_support::temp_dir dir("webbench");
    // Port 0 in --listen lets the system choose a free port, so the test has to read the real one
    // from the server's output.
    Process serve(host_support::host_spec({"--db", dir.path + "/line.db", "--station", "st1", "--port",
                                           line.pc.path(), "serve", "--listen", "127.0.0.1:0", "--allow-start"},
                                          "", 170000));
    ASSERT_TRUE(serve.started());
    ASSERT_TRUE(serve.wait_for_out("/\n", 10000)) << serve.err();
    // The wait for "/\n" above ensures that the address has been printed to its end. The port
    // follows the last colon, and atoi stops at the slash.
    const int port = std::atoi(serve.out().c_str() + serve.out().rfind(':') + 1);
    const std::string page = request(port, "GET", "/").body;
    const std::string tag = "<meta name=\"start-token\" content=\"";
    const size_t at = page.find(tag);
    ASSERT_NE(at, std::string::npos) << page;
    // The token is the 32 characters after the tag. It is read from the page as a browser would,
    // and each start request sends it back in X-Start-Token.
    const std::string token = page.substr(at + tag.size(), 32);

    // The event stream is opened before the start request so that run-started and the first steps
    // are not missed.
    sse_client live(port);
    ASSERT_TRUE(live.connected());
    const answer started = request(port, "POST", "/api/runs", "X-Start-Token: " + token + "\r\n");
    ASSERT_EQ(started.status, 202) << started.body;
    // A second start while the first run is going is refused with 409, even with the right token.
    EXPECT_EQ(request(port, "POST", "/api/runs", "X-Start-Token: " + token + "\r\n").status, 409);

    // Every step passes, one after the other, then the run ends passed.
    std::string run_id, steps, ended;
    const auto end = clock_type::now() + std::chrono::seconds(140);
    while (ended.empty() && clock_type::now() < end) {
        const auto ev = live.next(1000);
        if (ev.first == "run-started") run_id = ev.second["run_id"];
        // Only line events that carry a step count, giving "SuperB=PASS FTDIA=PASS " and so on. A
        // failed, repeated or misplaced step changes the string.
        if (ev.first == "line" && ev.second.contains("step"))
            steps += ev.second["step"].get<std::string>() + "=" + ev.second["state"].get<std::string>() + " ";
        if (ev.first == "run-ended") ended = ev.second["state"];
    }
    std::string expected;
    for (const std::string& s : kSteps) expected += s + "=PASS ";
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(ended, "PASS") << serve.err();
    ASSERT_FALSE(run_id.empty());
    const json unit = json::parse(request(port, "GET", std::string("/api/units/") + host_line::kSerial).body);
    // Exactly one run is stored for the unit, so the refused start left no record.
    ASSERT_EQ(unit["runs"].size(), 1u);
    EXPECT_EQ(unit["runs"][0]["run_id"], run_id);
    EXPECT_EQ(unit["runs"][0]["station"], "st1");
    // The port is free again: another run may start.
    EXPECT_TRUE(wait_until(
        [&] {
            // A refusal is retried for up to 10 s, since the port may be released a little after
            // run-ended arrives.
            const int s = request(port, "POST", "/api/runs", "X-Start-Token: " + token + "\r\n").status;
            return s == 202;
        },
        10000));
    // The signal comes right after another run was accepted; serve still has to end within 20 s
    // with status 0.
    serve.signal(SIGTERM);
    ASSERT_TRUE(serve.wait(20000));
    EXPECT_EQ(serve.result().status, 0) << serve.err();
}

}  // namespace
