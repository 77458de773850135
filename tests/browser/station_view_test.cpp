// The station view in a real browser while the bench runs production
// tests: the Golden and tested units wired as on the line, `serve` over the
// station's SQLite file, headless Chromium on its line page (driven by
// station_page.mjs), and two runs of `run` into the same file: one that
// passes, then one with the Ethernet cable cut. The script reports what the
// page showed; this test judges it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulated_line.h"
#include "host_support.h"

using namespace bench;
using host_line::Line;
using host_line::kSerial;
using nlohmann::json;

namespace {

const std::vector<std::string> kSteps = {"SuperB", "FTDIA", "CANa", "CANb", "sVersions",
                                         "USB1", "USB2", "GetMAC", "Ethernet"};

RunSpec host(const std::vector<std::string>& args, int deadline_ms) {
    return host_support::host_spec(args, "", deadline_ms);
}

// The page script under node, in a process group of its own (Chromium
// goes with it), its standard output and error read as lines.
class PageScript {
public:
    explicit PageScript(const std::vector<std::string>& args) {
        // Everything the child needs is made before fork: the test process
        // has threads. The emulation's preload stays out of node and Chromium.
        all_ = {"node", STATION_PAGE_SCRIPT};
        all_.insert(all_.end(), args.begin(), args.end());
        for (std::string& a : all_) argv_.push_back(&a[0]);
        argv_.push_back(nullptr);
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string v = *e;
            if (v.rfind("LD_PRELOAD=", 0) != 0 && v.rfind("UMOCKDEV_DIR=", 0) != 0 &&
                v.rfind("BENCH_PRELOADED=", 0) != 0)
                env_.push_back(v);
        }
        for (std::string& v : env_) envp_.push_back(&v[0]);
        envp_.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            execvpe("node", argv_.data(), envp_.data());
            static const char kNoNode[] = "error node could not be started (scripts/setup.sh installs it)\n";
            if (write(1, kNoNode, sizeof kNoNode - 1) < 0) {
            }
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
        if (pid_ > 0) setpgid(pid_, pid_);
    }
    ~PageScript() {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(100000);
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    PageScript(const PageScript&) = delete;
    PageScript& operator=(const PageScript&) = delete;

    // The next line that starts with `kind`, without it, in *rest (other
    // lines are kept for the failure message); false when none came within
    // ms, or the script ended or reported an error first.
    bool next(const std::string& kind, int ms, std::string* rest) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t nl;
            while ((nl = buf_.find('\n')) != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (line.compare(0, kind.size(), kind) == 0) {
                    *rest = line.substr(kind.size());
                    return true;
                }
                other_ += line + "\n";
                if (line.compare(0, 6, "error ") == 0) return false;
            }
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0 || fd_ < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char chunk[65536];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                close(fd_);
                fd_ = -1;
                continue;
            }
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    json next_json(const std::string& kind, int ms) {
        std::string rest;
        return next(kind + " ", ms, &rest) ? json::parse(rest, nullptr, false) : json();
    }
    const std::string& said() const { return other_; }

private:
    std::vector<std::string> all_, env_;
    std::vector<char*> argv_, envp_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_, other_;
};

// A string the script reported ("" when it was missing or not text).
std::string text(const json& j) { return j.is_string() ? j.get<std::string>() : ""; }

int passed(const json& steps) {
    int n = 0;
    for (const json& s : steps) n += s["state"] == "PASS";
    return n;
}

// The steps at the end of a run: every step of the record, in order, in
// state PASS but `failing`, with the state word in the visible text.
void expect_final_steps(const json& steps, const std::string& failing) {
    ASSERT_EQ(steps.size(), kSteps.size()) << steps.dump(1);
    for (size_t i = 0; i < kSteps.size(); ++i) {
        const std::string want = kSteps[i] == failing ? "FAIL" : "PASS";
        EXPECT_EQ(steps[i]["step"], kSteps[i]);
        EXPECT_EQ(steps[i]["state"], want) << steps[i];
        EXPECT_NE(text(steps[i]["text"]).find(want), std::string::npos) << steps[i];
    }
}

bool holds_data(const json& sets) {
    if (!sets.is_array()) return false;
    for (const json& d : sets)
        if (!d["data"].empty()) return true;
    return false;
}

TEST(StationViewInChromium, LiveStepsVerdictsUnitPageAndCharts) {
    Line line;
    ASSERT_TRUE(line.eth.ok());
    std::string why;
    ASSERT_TRUE(line.start_tested(&why)) << why;
    ASSERT_TRUE(line.start_relay(&why)) << why;
    host_support::temp_dir dir("stationview");
    const std::string db = dir.path + "/st1.db";

    Process serve(host({"--db", db, "--station", "st1", "serve", "--listen", "127.0.0.1:0"}, 600000));
    if (!serve.wait_for_out("\n", 30000)) {
        const bool ended = serve.wait(5000);
        FAIL() << "serve did not start" << (ended ? ", status " + std::to_string(serve.result().status) : "") << ": "
               << serve.out() << serve.err();
    }
    const std::string first = serve.out().substr(0, serve.out().find('\n'));
    const std::string prefix = "serving http://127.0.0.1:";
    ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
    const std::string base = first.substr(std::string("serving ").size());

    unlink(STATION_SCREENSHOT);
    PageScript page({base, "st1", kSerial, STATION_SCREENSHOT});
    std::string rest;
    ASSERT_TRUE(page.next("ready", 90000, &rest)) << page.said();
    const std::vector<std::string> run_args = {"--db", db, "--station", "st1", "--port", line.pc.path(), "run",
                                               "--record-dir", dir.path + "/records"};

    // A passing run: the steps turn PASS one by one while the verdict says
    // RUNNING, then the big verdict.
    {
        Process run(host(run_args, 300000));
        const json seen = page.next_json("run 1", 300000);
        ASSERT_TRUE(run.wait(60000));
        EXPECT_EQ(run.result().status, 0) << run.out() << run.err();
        ASSERT_TRUE(seen.is_object()) << page.said() << serve.err();
        std::set<int> growing;
        int before = -1;
        for (const json& t : seen["timeline"]) {
            if (t["verdict"] != "RUNNING") continue;
            const int n = passed(t["steps"]);
            EXPECT_GE(n, before) << seen["timeline"].dump(1);
            before = n;
            if (n > 0) growing.insert(n);
        }
        EXPECT_GE(growing.size(), 4u) << "moments the PASS count grew during the run: " << seen["timeline"].dump(1);
        const json& fin = seen["final"];
        EXPECT_EQ(fin["verdict"], "PASS");
        EXPECT_EQ(fin["verdictText"], "PASS");
        EXPECT_NE(text(fin["serial"]).find(kSerial), std::string::npos) << fin;
        EXPECT_EQ(text(fin["runLink"]).rfind("/runs/", 0), 0u) << fin;
        expect_final_steps(fin["steps"], "");
    }

    // The cable cut: that step fails, and so does the run.
    line.eth.cut(true);
    {
        Process run(host(run_args, 300000));
        const json seen = page.next_json("run 2", 300000);
        ASSERT_TRUE(run.wait(60000));
        EXPECT_EQ(run.result().status, 1) << run.out() << run.err();
        ASSERT_TRUE(seen.is_object()) << page.said() << serve.err();
        EXPECT_EQ(seen["final"]["verdict"], "FAIL");
        EXPECT_EQ(seen["final"]["verdictText"], "FAIL");
        expect_final_steps(seen["final"]["steps"], "Ethernet");
    }

    // The unit's page through the search box: both runs, newest first; the
    // charts of the line page hold data.
    const json unit = page.next_json("unit", 120000);
    ASSERT_TRUE(unit.is_object()) << page.said() << serve.err();
    EXPECT_EQ(unit["path"], std::string("/units/") + kSerial);
    ASSERT_EQ(unit["rows"].size(), 2u) << unit.dump(1);
    EXPECT_NE(text(unit["rows"][0]["text"]).find("FAIL"), std::string::npos) << unit["rows"];
    EXPECT_NE(text(unit["rows"][1]["text"]).find("PASS"), std::string::npos) << unit["rows"];
    EXPECT_TRUE(holds_data(unit["charts"]["yield"])) << unit["charts"];
    EXPECT_TRUE(holds_data(unit["charts"]["pareto"])) << unit["charts"];
    EXPECT_TRUE(unit["pageErrors"].empty()) << unit["pageErrors"];

    struct stat st{};
    ASSERT_EQ(stat(STATION_SCREENSHOT, &st), 0) << "no screenshot at " STATION_SCREENSHOT;
    EXPECT_GT(st.st_size, 10000) << "the line page's screenshot is nearly empty";

    serve.signal(SIGTERM);
    ASSERT_TRUE(serve.wait(10000));
    EXPECT_EQ(serve.result().status, 0) << serve.err();
}

}  // namespace
