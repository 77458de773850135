// bench_check with hostile surroundings on an emulated unit: files of the
// unit that are no plain files (the serial number file, a stick's marker),
// the standalone variant with its output gone, full or blocked, with too
// few descriptors and with signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "../selftest_reads/reads_support.h"
#include "bench.h"
#include "guards.h"
#include "solvane.h"

namespace {

using namespace reads_test;

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}


// ------------------------------------------------ tested-unit daemon ----

// What is put in place of the serial number file while the daemon runs.
enum class odd_file { named_pipe, folder, endless_device };

struct odd_serial_case {
    const char* name;
    odd_file kind;
};

void PrintTo(const odd_serial_case& c, std::ostream* os) { *os << c.name; }

class SelftestTestedDaemonOddFiles : public testing::TestWithParam<odd_serial_case> {};

// A serial number file that is a named pipe nobody writes to, a folder or
// an endless device, and a stick whose marker is a named pipe: the daemon
// answers from what it could read (nothing: the cleared store) and goes on
// serving; it never waits on the pipe.
TEST_P(SelftestTestedDaemonOddFiles, AreReadWithoutWaiting) {
    const odd_serial_case& c = GetParam();
    BareNetns netns;
    ASSERT_TRUE(netns.ok()) << "no network namespace";
    bench::UnitOptions o;
    o.netns = netns.name();
    o.has_serial_file = false;
    bench::SolvaneUnit unit(o);
    // The marker of the stick on port 1 becomes a named pipe (inside the
    // unit's own namespace; the stick keeps it for the next run).
    const bench::RunResult prep = unit.run(
        {"/bin/sh", "-c", "mount /dev/sdb1 /mnt && rm -f /mnt/Zelbrook && mkfifo /mnt/Zelbrook; s=$?; umount /mnt; exit $s"},
        30000);
    ASSERT_TRUE(prep.exited && prep.status == 0) << prep.out << prep.err;

    PortReader ftdib(bench::host_end(unit.ftdib()));
    PortReader superb(bench::host_end(unit.superb()));
    auto proc = unit.start({"bench_check_tested"});
    ASSERT_TRUE(proc->started());
    const std::string file =
        "/proc/" + std::to_string(proc->init_pid()) + "/root/etc/qmt-ventora/hw_serial_no.txt";
    switch (c.kind) {
    case odd_file::named_pipe: ASSERT_EQ(mkfifo(file.c_str(), 0644), 0) << file; break;
    case odd_file::folder: ASSERT_EQ(mkdir(file.c_str(), 0755), 0) << file; break;
    case odd_file::endless_device: ASSERT_EQ(symlink("/dev/zero", file.c_str()), 0) << file; break;
    }
    message_record rec;
    const std::vector<uint8_t> guard(guard_a, guard_a + GUARD_SIZE);
    bool entered = false;
    for (int i = 0; i < 8 && !entered; ++i) entered = ftdib.ask(41, guard, 42, &rec, 4000);
    ASSERT_TRUE(entered) << proc->out() << proc->err();
    ASSERT_TRUE(ftdib.frame(43, &rec, 15000));

    ASSERT_TRUE(superb.ask(64, {}, 65, &rec, 10000)) << "no answer to the serial number read";
    EXPECT_EQ(data_of(rec), std::vector<uint8_t>(8, 0));
    ASSERT_TRUE(superb.ask(68, {}, 69, &rec, 10000));
    EXPECT_EQ(data_of(rec), std::vector<uint8_t>(8, 0));
    // A marker that exists counts, whatever it is.
    ASSERT_TRUE(superb.ask(1, {1}, 2, &rec, 20000)) << "no answer to the USB stick test";
    EXPECT_EQ(data_of(rec), std::vector<uint8_t>{1});
    // Still serving.
    ASSERT_TRUE(superb.ask(35, {}, 36, &rec, 10000));
    proc->stop();
}

INSTANTIATE_TEST_SUITE_P(Kinds, SelftestTestedDaemonOddFiles,
                         testing::Values(odd_serial_case{"named_pipe", odd_file::named_pipe},
                                         odd_serial_case{"folder", odd_file::folder},
                                         odd_serial_case{"endless_device", odd_file::endless_device}),
                         [](const testing::TestParamInfo<odd_serial_case>& i) { return std::string(i.param.name); });

// --------------------------------------------------------- standalone ----

// The default sequence of the standalone variant run by a shell that first
// applies setup (redirections, limits) on a bare unit.
bench::RunResult standalone_through_shell(const std::string& setup_before, const std::string& redirections) {
    BareNetns bare;
    EXPECT_TRUE(bare.ok()) << "no network namespace";
    bench::UnitOptions o;
    o.netns = bare.name();
    bench::SolvaneUnit unit(o);
    // The program's /dev/null must not become a connection of the emulation.
    bench::remove_default_ioctl_socket(unit.unit());
    const std::string line = setup_before + "exec " + bench::program_path("bench_check") + " " + redirections;
    return unit.run({"/bin/sh", "-c", line}, 90000);
}

struct output_case {
    const char* name;
    const char* setup;         // shell commands before the program
    const char* redirections;  // of the program
    int status;                // 0: any status but 0
    bool output_seen;          // the whole output reached the capture
};

void PrintTo(const output_case& c, std::ostream* os) { *os << c.name; }

class SelftestStandaloneOutput : public testing::TestWithParam<output_case> {};

// The sequence's output is its result: when it reaches nobody the run does
// not end with 0. With too few descriptors the steps that need one fail,
// and the run still ends with its last line.
TEST_P(SelftestStandaloneOutput, LostOutputIsNoSuccess) {
    const output_case& c = GetParam();
    const bench::RunResult r = standalone_through_shell(c.setup, c.redirections);
    ASSERT_TRUE(r.exited) << (r.timed_out ? "still running at its deadline" : "ended by a signal");
    if (c.status != 0) {
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
    } else {
        EXPECT_NE(r.status, 0) << r.out << r.err;
    }
    if (c.output_seen) {
        EXPECT_NE(r.out.find("======Solvane self test done======\n"), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(r.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelftestStandaloneOutput,
    testing::Values(output_case{"output_closed", "", ">&-", EBADF, false},
                    output_case{"output_full", "", "> /dev/full", ENOSPC, false},
                    output_case{"few_descriptors", "ulimit -n 12; ", "", 0, true}),
    [](const testing::TestParamInfo<output_case>& i) { return std::string(i.param.name); });

struct standalone_signal_case {
    const char* name;
    int sig;
};

void PrintTo(const standalone_signal_case& c, std::ostream* os) { *os << c.name; }

class SelftestStandaloneSignal : public testing::TestWithParam<standalone_signal_case> {};

// Standard output is a pipe that is full and nobody reads: the first line
// blocks, and the signal still ends the program at once.
TEST_P(SelftestStandaloneSignal, EndsWhileItsOutputIsBlocked) {
    const standalone_signal_case& c = GetParam();
    BareNetns bare;
    ASSERT_TRUE(bare.ok()) << "no network namespace";
    bench::UnitOptions o;
    o.netns = bare.name();
    bench::SolvaneUnit unit(o);
    char tmpl[] = "/tmp/sthostile.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string fifo = dir + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int holder = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    const int size = fcntl(holder, F_SETPIPE_SZ, 4096);
    ASSERT_GT(size, 0);
    const std::string filler(static_cast<size_t>(size), 'x');
    ASSERT_EQ(write(holder, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    auto proc = unit.start({"/bin/sh", "-c", "exec " + bench::program_path("bench_check") + " > " + fifo}, 60000);
    ASSERT_TRUE(proc->started());
    // Let it reach its first line.
    EXPECT_FALSE(proc->wait(1500)) << "ended before the signal";
    const auto sent = std::chrono::steady_clock::now();
    proc->signal(c.sig);
    EXPECT_TRUE(proc->wait(5000)) << "still running after the signal";
    EXPECT_LT(elapsed_ms(sent), 5000);
    const bench::RunResult r = proc->result();
    close(holder);
    unlink(fifo.c_str());
    rmdir(dir.c_str());
    EXPECT_FALSE(r.exited && r.status == 0) << "a run stopped by a signal reported success";
    // Nothing of the sequence ran: no service was stopped.
    for (const std::string& call : unit.calls()) EXPECT_EQ(call.find("invoke-rc.d"), std::string::npos) << call;
}

INSTANTIATE_TEST_SUITE_P(Signals, SelftestStandaloneSignal,
                         testing::Values(standalone_signal_case{"interrupt", SIGINT},
                                         standalone_signal_case{"terminate", SIGTERM},
                                         standalone_signal_case{"hangup", SIGHUP}),
                         [](const testing::TestParamInfo<standalone_signal_case>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
