// Long run of the load tool's image transfer (the update without its opening
// pause, loadtool_update_driver) against the emulated boot loader: images of
// 10 000 lines, each sent until it went through whole, with the loader
// silent for a while at random lines (the tool has no time limit and must
// keep waiting), a stalled acknowledgement at a random line, and the loader
// leaving the bus at a random line once per image. Every failed attempt must
// end at once with the documented message, having sent exactly the lines up
// to the fault; the last attempt must deliver the image byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "loader.h"
#include "soak_support.h"

namespace {

using bench::CoprocessorConfig;
using bench::CoprocessorSim;

constexpr int kImageLines = 10000;

// kImageLines text lines, each ending in a line feed: kImageLines + 1 line
// messages (the last one empty).
std::string image_text() {
    std::string text;
    char line[48];
    for (int i = 0; i < kImageLines; ++i) {
        snprintf(line, sizeof line, ":10%04X00%08X%08X\r\n", (i * 16) & 0xFFFF, i, i * 7);
        text += line;
    }
    return text;
}

// The image as the loader holds it after the first n line messages.
std::string first_lines(const std::string& image, uint64_t n) {
    size_t at = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const size_t feed = image.find('\n', at);
        if (feed == std::string::npos) return image;
        at = feed + 1;
    }
    return image.substr(0, at == 0 ? 0 : at - 1);
}

enum class Fault { stall, unplug, none };

struct Attempt {
    Fault fault;
    uint64_t fault_line;          // the line whose acknowledgement fails (none: 0)
    std::vector<uint64_t> pauses;  // lines the loader answers late, ascending, before fault_line
};

struct Totals {
    int attempts = 0;
    uint64_t lines = 0;
    int pauses = 0;
    soak::Footprint footprint;
};

// Runs one attempt; takes the tool's descriptors and memory at its first
// pause (start) or last pause (end) when asked.
void run_attempt(CoprocessorSim& sim, const std::string& path, const std::string& image, const Attempt& a,
                 std::mt19937& rng, Totals& totals, bool take_start, bool take_end) {
    const uint64_t messages = kImageLines + 1;
    const uint64_t first_pause = a.pauses.empty() ? 0 : a.pauses.front();
    sim.set_fault_lines(a.fault == Fault::stall ? a.fault_line : 0, first_pause,
                        a.fault == Fault::unplug ? a.fault_line : 0);
    bench::RunSpec spec;
    spec.argv = {bench::program_path("loadtool_update_driver"), "1", path};
    spec.deadline_ms = 300000;
    const int starts = sim.update_starts();
    bench::Process p(spec);
    ASSERT_TRUE(p.started());
    // The line count starts again with the update start.
    ASSERT_TRUE(bench::wait_until([&] { return sim.update_starts() > starts || p.wait(0); }, 20000));
    for (size_t i = 0; i < a.pauses.size(); ++i) {
        const uint64_t line = a.pauses[i];
        ASSERT_TRUE(bench::wait_until([&] { return sim.lines() >= line || p.wait(0); }, 120000))
            << "loader stopped at " << sim.lines() << " before pause line " << line << "\n" << p.err();
        ASSERT_EQ(sim.lines(), line) << "the tool went on without an acknowledgement";
        // The tool waits without limit: still there, still waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(soak::uniform(rng, 20, 400)));
        ASSERT_FALSE(p.wait(0)) << "the tool gave up while the loader was silent: " << p.err();
        EXPECT_EQ(sim.loader().in_flight(0x82), 1);
        EXPECT_EQ(sim.lines(), line);
        const std::vector<int> pids = p.host_pids();
        ASSERT_FALSE(pids.empty());
        if (take_start && i == 0) soak::take_start(totals.footprint, pids.front());
        if (take_end && i + 1 == a.pauses.size()) soak::take_end(totals.footprint, pids.front());
        const uint64_t next = i + 1 < a.pauses.size() ? a.pauses[i + 1] : 0;
        sim.set_fault_lines(a.fault == Fault::stall ? a.fault_line : 0, next,
                            a.fault == Fault::unplug ? a.fault_line : 0);
        sim.resume();
        totals.pauses++;
    }
    ASSERT_TRUE(p.wait(240000)) << "the tool did not end; loader at line " << sim.lines();
    const bench::RunResult r = p.result();
    totals.attempts++;
    totals.lines += sim.lines();
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    const std::string err = bench::without_libusb_log(r.err);
    const std::string line = std::to_string(a.fault_line);
    switch (a.fault) {
        case Fault::stall:
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(err, "ERROR: Endpont Halted.\r\nUpdate failed: no acknowledgement for image line " + line + "\n");
            EXPECT_EQ(sim.lines(), a.fault_line);
            EXPECT_TRUE(sim.image() == first_lines(image, a.fault_line)) << "image differs before line " << line;
            break;
        case Fault::unplug:
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(err,
                      "ERROR: Device Disconnected.\r\nUpdate failed: no acknowledgement for image line " + line + "\n");
            EXPECT_EQ(sim.lines(), a.fault_line);
            EXPECT_TRUE(sim.image() == first_lines(image, a.fault_line)) << "image differs before line " << line;
            break;
        case Fault::none:
            EXPECT_EQ(r.status, 0) << err;
            EXPECT_EQ(err, "");
            EXPECT_EQ(sim.lines(), messages);
            EXPECT_TRUE(sim.image() == image) << "image differs";
            break;
    }
}

// Lines the loader answers late: a few at random before `before`, and the
// given fixed ones.
std::vector<uint64_t> pause_lines(std::mt19937& rng, uint64_t before, std::vector<uint64_t> fixed) {
    std::vector<uint64_t> lines = fixed;
    const int n = soak::uniform(rng, 1, 3);
    for (int i = 0; i < n && before > 2; ++i)
        lines.push_back(static_cast<uint64_t>(soak::uniform(rng, 1, static_cast<int>(before - 1))));
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    while (!lines.empty() && lines.back() >= before) lines.pop_back();
    return lines;
}

TEST(SoakLoadtool, ImageTransfersWithPausesStallsAndAnUnplug) {
    const int transfers = soak::count(1, 10);
    // The short run places its faults early, so that it stays short.
    const int fault_range = soak::count(2500, kImageLines + 1);
    const unsigned used_seed = soak::seed();
    std::mt19937 rng(used_seed);
    SCOPED_TRACE("seed " + std::to_string(used_seed));

    char dir_template[] = "/tmp/soakimg.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string path = dir + "/image.h86";
    const std::string image = image_text();
    std::ofstream(path, std::ios::binary) << image;

    CoprocessorConfig config;
    config.processor = 1;
    config.start_in_loader = true;
    CoprocessorSim sim(config);
    const uint64_t messages = kImageLines + 1;

    Totals totals;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < transfers && !testing::Test::HasFatalFailure(); ++t) {
        std::vector<Attempt> attempts;
        const int stalls = soak::uniform(rng, 1, 2);
        for (int s = 0; s < stalls; ++s) {
            const uint64_t at = static_cast<uint64_t>(soak::uniform(rng, 1, fault_range));
            attempts.push_back({Fault::stall, at, pause_lines(rng, at, {})});
        }
        const uint64_t unplug_at = static_cast<uint64_t>(soak::uniform(rng, 1, fault_range));
        attempts.insert(attempts.begin() + soak::uniform(rng, 0, stalls),
                        Attempt{Fault::unplug, unplug_at, pause_lines(rng, unplug_at, {})});
        // The last attempt goes through; its pauses at lines 2 and
        // messages - 1 are where the tool's descriptors and memory are read.
        attempts.push_back({Fault::none, 0, pause_lines(rng, messages + 1, {2, messages - 1})});

        for (size_t i = 0; i < attempts.size() && !testing::Test::HasFatalFailure(); ++i) {
            const Attempt& a = attempts[i];
            const bool last = i + 1 == attempts.size();
            run_attempt(sim, path, image, a, rng, totals, last && t == 0, last && t + 1 == transfers);
            if (a.fault == Fault::unplug) {
                // The loader comes back after a while, at a new address.
                std::this_thread::sleep_for(std::chrono::milliseconds(soak::uniform(rng, 0, 300)));
                sim.loader().plug();
            } else if (a.fault == Fault::stall) {
                // The stalled loader is reset (off the bus and back) before
                // the operator tries again: the tool itself clears no halt.
                sim.loader().unplug();
                sim.loader().plug();
            }
            bench::forget_transfers();
        }
    }
    const double seconds = soak::seconds_since(start);
    EXPECT_GE(totals.footprint.fds_start, 0);
    EXPECT_EQ(totals.footprint.fds_end, totals.footprint.fds_start) << "descriptors grew over a transfer";
    if (soak::kRssChecked) {
        EXPECT_LE(totals.footprint.rss_end, totals.footprint.rss_start + soak::kRssSlackKb)
        << "memory grew over a transfer";
    }
    soak::report("loadtool", std::to_string(transfers) + " images of " + std::to_string(kImageLines) + " lines, " +
                                 std::to_string(totals.attempts) + " runs, " + std::to_string(totals.lines) +
                                 " lines sent, " + std::to_string(totals.pauses) + " silent pauses",
                 seconds, totals.footprint, used_seed);
    const std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
}

}  // namespace
