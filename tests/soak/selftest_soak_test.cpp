// Long run of bench_check's tested-unit daemon and Golden relay: a host on
// the relay's FTDIB, the relay wired to the tested unit's SuperB, and the
// test on the tested unit's FTDIA and FTDIB. Link checks go to all three
// ports; serial numbers are written and read back through the relay (over
// the tested unit's SuperB). Between frames the test puts random line noise
// on a port or on the link, and cuts the link for a while. A request after
// noise may be lost and is sent again (a peer's own recovery); a request on
// a quiet line must be answered at once. The serial number file must only
// ever hold a whole serial number, and both daemons' descriptors and memory
// must stay flat.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link_support.h"
#include "soak_support.h"

namespace {

using namespace link_test;

struct Tally {
    long requests = 0;
    double port_seconds[3] = {0, 0, 0};
    double port_slowest[3] = {0, 0, 0};
    long port_requests[3] = {0, 0, 0};
    long retries = 0;
    long quiet_misses = 0;  // quiet-line requests answered late or not at all
    long noise_bursts = 0;
    long noise_bytes = 0;
    long cuts = 0;
    long serial_writes = 0;
};

Bytes random_bytes(std::mt19937& rng, int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(soak::uniform(rng, 0, 255)));
    return b;
}

// Asks; after noise the request may be lost and goes again, up to 4 times.
// A request on a quiet line must be answered within the Golden unit's own
// wait for an answer (5 polls of a second); answers take about a
// millisecond, and the slowest answer of each port is shown with the
// figures. A quiet-line request not answered in that time is a miss: the
// test waits 20 s more to tell a late answer from a lost one, says which,
// and asks once more when none came. Misses are held to one in a thousand.
bool ask(Peer& p, const Bytes& request, const Bytes& reply, bool after_noise, Tally& t, int ms = 5000) {
    t.requests++;
    if (!after_noise) {
        const auto asked = std::chrono::steady_clock::now();
        if (p.ask(request, reply, ms)) return true;
        t.quiet_misses++;
        const bool late = p.wait_for(reply, 20000);
        printf("request %ld: %s on a quiet line %s %.0f ms%s\n", t.requests, late ? "answered late" : "no answer",
               late ? "after" : "in", 1000.0 * soak::seconds_since(asked), late ? "" : ", asked again");
        fflush(stdout);
        return late || p.ask(request, reply, ms);
    }
    for (int a = 0; a < 4; ++a) {
        if (a > 0) t.retries++;
        if (p.ask(request, reply, 800)) return true;
    }
    return false;
}

// Watches the serial number file while the daemons run: every content seen
// must be one of the whole serial numbers written so far.
class SerialWatch {
public:
    explicit SerialWatch(const SolvaneUnit& unit) : unit_(unit) {
        std::string first;
        if (unit.serial_file(&first)) allowed_.insert(first);
        thread_ = std::thread([this] { run(); });
    }
    ~SerialWatch() { stop(); }
    void allow(const std::string& value) {
        std::lock_guard<std::mutex> lock(mu_);
        allowed_.insert(value);
    }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long reads() const { return reads_; }
    std::vector<std::string> torn() {
        std::lock_guard<std::mutex> lock(mu_);
        return torn_;
    }

private:
    void run() {
        while (!done_) {
            std::string content;
            const bool there = unit_.serial_file(&content);
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (!there) torn_.push_back("<no file>");
                else if (allowed_.count(content) == 0 && torn_.size() < 20) torn_.push_back(content);
            }
            reads_++;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    const SolvaneUnit& unit_;
    std::mutex mu_;
    std::set<std::string> allowed_;
    std::vector<std::string> torn_;
    std::atomic<bool> done_{false};
    std::atomic<long> reads_{0};
    std::thread thread_;
};

TEST(SoakSelftest, TestedUnitAndRelayThroughNoiseAndCutCables) {
    const long requests = getenv("SOLVANE_SOAK_REQUESTS") != nullptr ? atol(getenv("SOLVANE_SOAK_REQUESTS"))
                                                                      : soak::count(3000, 100000);
    const int cuts_with_request = soak::count(1, 10);
    // Serial numbers go through the relay (about 4 s each): a hundred
    // over the long run, among the relay's link checks.
    const double serial_share = 3.0 * soak::count(10, 100) / static_cast<double>(requests);
    const unsigned used_seed = soak::seed();
    std::mt19937 rng(used_seed);
    SCOPED_TRACE("seed " + std::to_string(used_seed));

    bench::UnitOptions tested_options;
    tested_options.serial_number_file = "SLV0000000000000";
    SolvaneUnit tested(tested_options);
    SolvaneUnit golden;
    bench::Cable link = bench::connect(golden.superb(), tested.superb());
    Peer host(bench::host_end(golden.ftdib()));
    Peer ftdia(bench::host_end(tested.ftdia()));
    Peer ftdib(bench::host_end(tested.ftdib()));

    Daemon tested_daemon;
    ASSERT_NO_FATAL_FAILURE(tested_daemon.start(tested, kTested));
    Daemon relay;
    ASSERT_NO_FATAL_FAILURE(relay.start(golden, kRelay));
    ASSERT_NO_FATAL_FAILURE(enter_test_mode(ftdib, 41, guard(guard_a), 43));
    ASSERT_NO_FATAL_FAILURE(enter_test_mode(host, 44, guard(guard_b), 46));
    // Both in service; a first exchange on every path before the reading.
    Tally t;
    ASSERT_TRUE(ask(ftdia, frame_of(35, {1}), frame_of(36, {1}), false, t));
    ASSERT_TRUE(ask(host, frame_of(35, {1}), frame_of(36), false, t));
    // The relay opens its SuperB port with the first request it forwards.
    ASSERT_TRUE(ask(host, frame_of(64), frame_of(65, text("SLV00000")), false, t, 9000)) << hex(host.received());
    soak::Footprint tested_fp;
    soak::Footprint relay_fp;
    soak::take_start(tested_fp, tested_daemon.pid);
    soak::take_start(relay_fp, relay.pid);
    const std::vector<std::string> tested_fds = fd_targets(tested_daemon.pid);
    const std::vector<std::string> relay_fds = fd_targets(relay.pid);

    SerialWatch watch(tested);
    // The requests with a cut link between them are spread over the run.
    std::set<long> cut_at;
    while (static_cast<int>(cut_at.size()) < cuts_with_request)
        cut_at.insert(soak::uniform(rng, 1, static_cast<int>(requests - 1)));

    long serial = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; t.requests < requests && !testing::Test::HasFatalFailure(); ++i) {
        const int port = soak::uniform(rng, 0, 2);
        Peer& p = port == 0 ? ftdia : port == 1 ? ftdib : host;
        bool noisy = false;
        if (soak::uniform(rng, 0, 49) == 0) {
            // Line noise between frames, on the port or on the link.
            const Bytes noise = random_bytes(rng, soak::uniform(rng, 1, 300));
            if (port == 2 && soak::uniform(rng, 0, 1) == 0) link.inject(false, noise);
            else p.send(noise);
            t.noise_bursts++;
            t.noise_bytes += static_cast<long>(noise.size());
            noisy = true;
        }
        if (soak::uniform(rng, 0, 199) == 0) {
            // The link cut for a while between frames, and whatever was
            // sent over it meanwhile lost.
            link.cut(true);
            link.inject(true, random_bytes(rng, 20));
            link.inject(false, random_bytes(rng, 20));
            std::this_thread::sleep_for(std::chrono::milliseconds(soak::uniform(rng, 0, 50)));
            link.cut(false);
            t.cuts++;
        }
        if (!cut_at.empty() && t.requests >= *cut_at.begin()) {
            cut_at.erase(cut_at.begin());
            // A relayed request while the link is cut: the host gets
            // nothing; once it is back, the next one is answered.
            link.cut(true);
            host.clear();
            host.send(64);
            t.requests++;
            EXPECT_FALSE(host.wait_code(65, 8000)) << "an answer over a cut link";
            link.cut(false);
            t.cuts++;
            noisy = true;  // a late reply of the tested unit may still be on its way
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        if (port == 2 && std::uniform_real_distribution<double>(0, 1)(rng) < serial_share) {
            // A serial number written through the relay, then read back.
            char value[32];
            snprintf(value, sizeof value, "SN%014ld", ++serial);
            const std::string sn(value);
            watch.allow(sn);
            const Bytes first(sn.begin(), sn.begin() + 8);
            const Bytes second(sn.begin() + 8, sn.end());
            ASSERT_TRUE(ask(host, frame_of(66, first), frame_of(67, {1}), noisy, t, 9000))
                << "request " << t.requests << ": " << hex(host.received());
            ASSERT_TRUE(ask(host, frame_of(70, second), frame_of(71, {1}), false, t, 9000))
                << "request " << t.requests << ": " << hex(host.received());
            ASSERT_TRUE(ask(host, frame_of(64), frame_of(65, first), false, t, 9000)) << hex(host.received());
            ASSERT_TRUE(ask(host, frame_of(68), frame_of(69, second), false, t, 9000)) << hex(host.received());
            std::string content;
            EXPECT_TRUE(tested.serial_file(&content));
            EXPECT_EQ(content, sn);
            t.serial_writes++;
            continue;
        }
        const Bytes data = random_bytes(rng, soak::uniform(rng, 0, 8));
        const Bytes reply = port == 2 ? frame_of(36) : frame_of(36, data);  // the relay answers without data
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(ask(p, frame_of(35, data), reply, noisy, t))
            << "request " << t.requests << " on port " << port << (noisy ? " after noise" : "") << ": "
            << hex(p.received());
        const double took = soak::seconds_since(asked);
        t.port_seconds[port] += took;
        if (took > t.port_slowest[port]) t.port_slowest[port] = took;
        t.port_requests[port]++;
    }
    for (int port = 0; port < 3; ++port) {
        printf("port %d: %ld link checks, %.1f ms each, slowest %.1f ms\n", port, t.port_requests[port],
               t.port_requests[port] == 0 ? 0.0 : 1000.0 * t.port_seconds[port] / static_cast<double>(t.port_requests[port]),
               1000.0 * t.port_slowest[port]);
    }
    const double seconds = soak::seconds_since(start);
    watch.stop();
    soak::take_end(tested_fp, tested_daemon.pid);
    soak::take_end(relay_fp, relay.pid);
    const std::vector<std::string> torn = watch.torn();
    EXPECT_TRUE(torn.empty()) << "serial number file seen as \"" << torn.front() << "\"";
    auto joined = [](const std::vector<std::string>& v) {
        std::string s;
        for (const std::string& x : v) s += x + " ";
        return s;
    };
    EXPECT_EQ(tested_fp.fds_end, tested_fp.fds_start)
        << "descriptors grew: " << joined(tested_fds) << "-> " << joined(fd_targets(tested_daemon.pid));
    EXPECT_EQ(relay_fp.fds_end, relay_fp.fds_start)
        << "descriptors grew: " << joined(relay_fds) << "-> " << joined(fd_targets(relay.pid));
    for (const soak::Footprint* f : {&tested_fp, &relay_fp}) {
        if (soak::kRssChecked) {
            EXPECT_LE(f->rss_end, f->rss_start + soak::kRssSlackKb) << "memory grew";
        }
    }
    EXPECT_LE(t.quiet_misses, std::max(1L, t.requests / 1000)) << "quiet-line requests answered late or not at all";
    const std::string counts = std::to_string(t.requests) + " requests (" + std::to_string(t.retries) +
                               " sent again after noise, " + std::to_string(t.quiet_misses) +
                               " late or lost on a quiet line), " + std::to_string(t.noise_bursts) + " noise bursts (" +
                               std::to_string(t.noise_bytes) + " bytes), " + std::to_string(t.cuts) +
                               " cuts, " + std::to_string(t.serial_writes) + " serial numbers written, " +
                               std::to_string(watch.reads()) + " reads of the file, " +
                               std::to_string(torn.size()) + " torn";
    soak::report("bench_check tested", counts, seconds, tested_fp, used_seed);
    soak::report("bench_check relay", counts, seconds, relay_fp, used_seed);
}

}  // namespace
