// Asking a unit program what it does changes nothing on the unit: "--help"
// and "--version" of the self-test variants and of the halt daemon print
// their text and end with 0 before any service is stopped, the RAM disk is
// formatted or a daemon detaches.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "bench.h"
#include "solvane.h"

namespace {

struct FirstUseCase {
    const char* name;
    std::vector<std::string> argv;  // argv[0]: the program of the build
    bool help;                      // the usage text, else the version line
};

void PrintTo(const FirstUseCase& c, std::ostream* os) { *os << c.name; }

class FirstUse : public testing::TestWithParam<FirstUseCase> {};

// What the RAM disk holds after the run: "formatted" when it mounts.
std::string ram_disk_state(bench::SolvaneUnit& unit) {
    const bench::RunResult r = unit.run(
        {"/bin/sh", "-c",
         "if mount /dev/ram2 /mnt 1>/dev/null 2>/dev/null; then umount /mnt; echo formatted; else echo blank; fi"},
        30000);
    return r.out;
}

TEST_P(FirstUse, ChangesNothingOnTheUnit) {
    const FirstUseCase& c = GetParam();
    bench::SolvaneUnit unit;
    // What reaches the line PC's end of the console port.
    bench::HostEnd console = bench::host_end(unit.ftdib());
    auto p = unit.start(c.argv, 60000);
    ASSERT_TRUE(p->started());
    // A program that ends at once ends well within this; one that goes on
    // into a run is stopped here and its traces are looked at.
    const bool ended = p->wait(15000);
    const std::vector<int> left = p->host_pids();
    p->stop();
    const bench::RunResult r = p->result();

    EXPECT_TRUE(ended) << "still running after 15 s";
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) left running (a daemon detached)";
    EXPECT_TRUE(r.exited && r.status == 0) << "status " << r.status << ", signal " << r.signal;
    EXPECT_EQ(unit.calls(), std::vector<std::string>()) << "a service or command of the unit was called";
    EXPECT_EQ(ram_disk_state(unit), "blank\n") << "the RAM disk was formatted";
    EXPECT_TRUE(console.received().empty()) << "something was sent on the console port";

    const std::string program = c.argv[0];
    if (c.help) {
        EXPECT_EQ(r.out.rfind("usage: " + program, 0), 0u) << r.out;
        const std::string end = "See " + program + "(1).\n";
        EXPECT_TRUE(r.out.size() > end.size() && r.out.compare(r.out.size() - end.size(), end.size(), end) == 0)
            << r.out;
    } else {
        EXPECT_TRUE(std::regex_match(r.out, std::regex(program + " [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
    }
    EXPECT_EQ(bench::without_libusb_log(r.err), "");
}

INSTANTIATE_TEST_SUITE_P(
    UnitPrograms, FirstUse,
    testing::Values(
        FirstUseCase{"StandaloneHelp", {"bench_check", "--help"}, true},
        FirstUseCase{"StandaloneVersion", {"bench_check", "--version"}, false},
        // Among other options, and after an unknown one: still only the text.
        FirstUseCase{"StandaloneHelpAfterOptions", {"bench_check", "-d", "-x", "--help"}, true},
        FirstUseCase{"GoldenHelp", {"bench_check_golden", "--help"}, true},
        FirstUseCase{"GoldenVersion", {"bench_check_golden", "--version"}, false},
        FirstUseCase{"RelayHelp", {"bench_check_relay", "--help"}, true},
        FirstUseCase{"RelayVersion", {"bench_check_relay", "--version"}, false},
        FirstUseCase{"TestedHelp", {"bench_check_tested", "--help"}, true},
        FirstUseCase{"TestedVersion", {"bench_check_tested", "--version"}, false},
        FirstUseCase{"HaltDaemonHelp", {"slv_haltwatch", "--help"}, true},
        FirstUseCase{"HaltDaemonHelpAfterTimeout", {"slv_haltwatch", "0", "--help"}, true},
        FirstUseCase{"HaltDaemonVersion", {"slv_haltwatch", "--version"}, false}),
    [](const testing::TestParamInfo<FirstUseCase>& info) { return std::string(info.param.name); });

}  // namespace
