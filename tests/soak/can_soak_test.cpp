// Long run of both CAN library builds: in every cycle a program (the library
// driver) opens both channels of co-processor 1, writes at full rate while
// both buses echo every frame back, and the device leaves the bus at a
// random moment. The program must neither crash nor hang: writes after the
// unplug are refused, both channels close in bounded time, the program ends
// normally, and no frame reaches a bus after the device left. The device
// then comes back, and the next cycle's program must find it and move
// frames again. The driver's descriptors and memory are read while it
// streams and again once the device is gone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "can_bench_common.h"
#include "soak_support.h"

namespace {

using can_test::has_line;
using can_test::lines_starting;

struct Build {
    const char* name;
    const char* driver;
    // What a write after the unplug answers: the threaded build answers 1
    // in every case, after printing "FAILED!!"; the event-driven build
    // refuses it.
    int write_after_unplug;
};

void PrintTo(const Build& b, std::ostream* os) { *os << b.name; }

class SoakCan : public testing::TestWithParam<Build> {};

TEST_P(SoakCan, FullRateTrafficThroughUnplugCycles) {
    const Build& build = GetParam();
    const int cycles = soak::count(3, 50);
    const int stream_ms = 1500;
    const unsigned used_seed = soak::seed();
    std::mt19937 rng(used_seed);
    SCOPED_TRACE(std::string(build.name) + " seed " + std::to_string(used_seed));

    can_test::Unit u(1);
    bench::add_echo_node(u.bus_a);
    bench::add_echo_node(u.bus_b);

    soak::Footprint overall;
    long frames_out = 0;
    long frames_in = 0;
    int worst_fd_growth = 0;
    long worst_rss_growth = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < cycles && !testing::Test::HasFatalFailure(); ++c) {
        bench::RunSpec spec;
        spec.argv = {bench::program_path(build.driver), "open 0", "open 1", "quiet", "mark streaming",
                     "stream 0 " + std::to_string(stream_ms), "stream 1 " + std::to_string(stream_ms),
                     "mark streamed", "waitfile sampled 30000", "write 0 0x99 9", "write 1 0x98 8", "close 0",
                     "close 1", "mark done"};
        spec.deadline_ms = 60000;
        bench::Process p(spec);
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(p.wait_for_out("mark streaming", 10000)) << p.out() << p.err();
        const size_t base_a = u.bus_a.count();
        ASSERT_TRUE(bench::wait_until([&] { return u.bus_a.count() > base_a + 20; }, 5000))
            << "cycle " << c << ": no frames after the device came back";
        const std::vector<int> pids = p.host_pids();
        ASSERT_FALSE(pids.empty());
        const int pid = pids.front();
        soak::Footprint f;
        soak::take_start(f, pid);
        if (c == 0) overall.fds_start = f.fds_start, overall.rss_start = f.rss_start;

        // Unplugged somewhere in the two streams (or just after them).
        std::this_thread::sleep_for(std::chrono::milliseconds(soak::uniform(rng, 0, 2 * stream_ms)));
        u.dev->unplug();
        const size_t at_unplug_a = u.bus_a.count();
        const size_t at_unplug_b = u.bus_b.count();
        ASSERT_TRUE(p.wait_for_out("mark streamed", 3 * stream_ms + 10000)) << "cycle " << c << "\n" << p.out();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        soak::take_end(f, pid);
        if (c + 1 == cycles) overall.fds_end = f.fds_end, overall.rss_end = f.rss_end;
        worst_fd_growth = std::max(worst_fd_growth, f.fds_end - f.fds_start);
        worst_rss_growth = std::max(worst_rss_growth, f.rss_end - f.rss_start);
        std::ofstream(p.scratch_dir() + "/sampled") << "";

        ASSERT_TRUE(p.wait(20000)) << "cycle " << c << ": the program hangs after the unplug\n" << p.out();
        const bench::RunResult r = p.result();
        EXPECT_TRUE(r.exited && r.status == 0) << "cycle " << c << " signal " << r.signal << "\n"
                                               << r.out << r.err.substr(0, 2000);
        const std::string after_unplug = r.out.substr(std::min(r.out.size(), r.out.find("mark streamed")));
        const std::string refused = " -> " + std::to_string(build.write_after_unplug);
        EXPECT_TRUE(has_line(after_unplug, "write 0" + refused)) << after_unplug;
        EXPECT_TRUE(has_line(after_unplug, "write 1" + refused)) << after_unplug;
        if (build.write_after_unplug == 1) {
            EXPECT_NE(after_unplug.find("FAILED!!"), std::string::npos) << after_unplug;
        }
        EXPECT_TRUE(has_line(r.out, "mark done")) << r.out;
        for (const std::string& line : lines_starting(r.out, "closetime ")) {
            EXPECT_LT(atol(line.substr(line.rfind(' ') + 1).c_str()), 3000) << line;
        }
        EXPECT_LE(u.bus_a.count(), at_unplug_a + 2) << "frames went out after the device left";
        EXPECT_LE(u.bus_b.count(), at_unplug_b + 2) << "frames went out after the device left";
        for (const std::string& line : lines_starting(r.out, "stream ")) {
            frames_out += atol(line.substr(line.find("sent ") + 5).c_str());
        }
        frames_in = static_cast<long>(u.bus_a.count() + u.bus_b.count());

        std::this_thread::sleep_for(std::chrono::milliseconds(soak::uniform(rng, 0, 300)));
        u.dev->plug();
        bench::forget_transfers();
    }
    const double seconds = soak::seconds_since(start);
    EXPECT_LE(worst_fd_growth, 0) << "descriptors grew from streaming to after the unplug";
    if (soak::kRssChecked) {
        EXPECT_LE(worst_rss_growth, soak::kRssSlackKb) << "memory grew from streaming to after the unplug";
    }
    soak::report(std::string("can ") + build.name,
                 std::to_string(cycles) + " unplug/plug cycles, " + std::to_string(frames_out) +
                     " messages accepted, " + std::to_string(frames_in) + " frames on the buses; worst growth in a run: " +
                     std::to_string(worst_fd_growth) + " fds, " + std::to_string(worst_rss_growth) + " kB",
                 seconds, overall, used_seed);
}

INSTANTIATE_TEST_SUITE_P(Builds, SoakCan,
                         testing::Values(Build{"threaded", "can_driver_threaded", 1}, Build{"event", "can_driver_event", 0}),
                         [](const testing::TestParamInfo<Build>& info) { return std::string(info.param.name); });

}  // namespace
