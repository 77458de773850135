// In the sanitizer build, a report of a daemon that left the program under
// test (its error output on /dev/null) fails the test that ran it.
#include <gtest/gtest.h>

#include <unistd.h>

#include "bench.h"

namespace {

TEST(BenchSanitizer, ADetachedDaemonsReportFailsItsTest) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* fault;
        const char* report;
    } cases[] = {
        {"heap", "ERROR: AddressSanitizer: heap-use-after-free"},
        {"overflow", "runtime error: signed integer overflow"},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                // The daemon's /dev/null is opened plainly (see
                // remove_default_ioctl_socket).
                bench::remove_default_ioctl_socket();
                bench::RunSpec spec;
                spec.argv.push_back(bench::program_path("sanitizer_probe"));
                spec.argv.push_back(c.fault);
                bench::Process p(spec);
                // The program ends at once and cleanly; its daemon reports and ends.
                if (!p.wait(10000) || p.result().status != 0 || !p.result().err.empty()) _exit(3);
                if (!bench::wait_until([&] { return p.host_pids().empty(); }, 10000)) _exit(4);
                p.stop();
                _exit(0);
            },
            std::string("a program under test made a sanitizer report:.*") + c.report)
            << c.fault;
    }
#else
    GTEST_SKIP() << "only the sanitizer build (scripts/test-asan.sh) has reports";
#endif
}

}  // namespace
