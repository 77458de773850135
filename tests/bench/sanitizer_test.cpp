// In the sanitizer build, a report of a daemon that left the program under
// test (its error output on /dev/null) fails the test that ran it.
#include <gtest/gtest.h>

#include "bench.h"
#include "solvane.h"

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
                bench::SolvaneUnit u;
                auto p = u.start({bench::program_path("sanitizer_probe"), c.fault});
                // The program ends at once and cleanly; its daemon reports and ends.
                if (!p->wait(10000) || p->result().status != 0 || !p->result().err.empty()) _exit(3);
                if (!bench::wait_until([&] { return p->host_pids().empty(); }, 10000)) _exit(4);
                p->stop();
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
