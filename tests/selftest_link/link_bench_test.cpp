// bench_check's daemons and the self-starting Golden variant on emulated
// units: the listener and its test-mode guards, the tested unit's service on
// its three ports, the Golden relay between a host and a tested unit, the
// self-starting Golden handshake and its exchange budgets, power-off, and
// how the daemons detach.
//
// The test plays the host (or the peer) on ports of its own; everything that
// crosses a cable between two units is recorded by the bench.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "frame.h"
#include "guards.h"
#include "solvane.h"

#include "link_support.h"

namespace {

using namespace link_test;


// ------------------------------------------------------------ listener ----

TEST(SelftestLinkBench, ListenerAcceptsOnlyItsGuardedRequest) {
    SolvaneUnit unit;
    Peer console(bench::host_end(unit.ftdib()));
    Daemon d;
    d.start(unit, kTested);

    // Ignored: a link check, a wrong guard, the relay's request, another
    // address.
    Bytes wrong = guard(guard_a);
    wrong[3] ^= 0x20;
    // The listener drops what waited before it opened its port, so the
    // requests go again each second until the answer comes (it reads 5 s
    // after opening its port, once it announced its address).
    const Bytes answer = frame_of(42);  // no data
    bool answered_41 = false;
    for (int i = 0; i < kListenerFirstAnswerTries && !answered_41; ++i) {
        console.send(35);
        console.send(41, wrong);
        console.send(44, guard(guard_b));
        console.send(frame_of(41, guard(guard_a), 17));
        console.send(41, guard(guard_a));
        answered_41 = console.wait_for(answer, 1000);
    }
    ASSERT_TRUE(answered_41) << hex(console.received());
    const auto answered = Clock::now();
    ASSERT_TRUE(console.wait_for(frame_of(43), 15000));
    const double ready_after = std::chrono::duration<double>(Clock::now() - answered).count();
    EXPECT_GT(ready_after, 1.5) << "43 comes about 2 s after 42";
    EXPECT_LT(ready_after, 4.0);
    EXPECT_EQ(codes_of(messages_in(console.received())), (std::vector<uint8_t>{42, 43}));
    EXPECT_TRUE(called(unit, "invoke-rc.d ventora stop")) << calls_text(unit);

    // In service now: a second 41 gets nothing, 35 is answered.
    console.clear();
    console.send(41, guard(guard_a));
    EXPECT_TRUE(console.ask(frame_of(35, {7}), frame_of(36, {7})));
    EXPECT_EQ(codes_of(messages_in(console.received())), (std::vector<uint8_t>{36}));
}

// ------------------------------------------------- tested unit in service ----

struct TestedInService {
    SolvaneUnit unit;
    Peer superb{bench::host_end(unit.superb())};
    Peer ftdia{bench::host_end(unit.ftdia())};
    Peer ftdib{bench::host_end(unit.ftdib())};
    Daemon d;

    void start() {
        d.start(unit, kTested);
        enter_test_mode(ftdib, 41, guard(guard_a), 43);
        superb.clear();
        ftdia.clear();
        ftdib.clear();
    }
    Peer& port(int slot) { return slot == 0 ? superb : slot == 1 ? ftdia : ftdib; }
};

TEST(SelftestLinkBench, TestedUnitServesEveryPort) {
    TestedInService t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    for (int slot = 0; slot < 3; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        Peer& p = t.port(slot);
        const Bytes data = {static_cast<uint8_t>(slot), 0x03, 0x04, 0x00};
        EXPECT_TRUE(p.ask(frame_of(35, data), frame_of(36, data)));
        EXPECT_TRUE(p.ask(frame_of(3, {'v', '1'}), frame_of(3, {'v', '1'}))) << "the hook repeats the request";

        // "$ASC:" from any port comes out as "$SLV:" on SuperB, without a
        // line end.
        t.superb.clear();
        p.send(text("$ASC:abc\r\n"));
        EXPECT_TRUE(t.superb.wait_for(text("$SLV:abc"), 3000));

        // A damaged request, then a good one on the same port.
        Bytes bad = frame_of(35, {1});
        bad[2] ^= 0x50;
        p.clear();
        p.send(bad);
        EXPECT_TRUE(p.ask(frame_of(35, {2}), frame_of(36, {2})));
        EXPECT_EQ(p.codes(), (std::vector<uint8_t>{36}));

        // 2 kB of line noise, then a request.
        p.clear();
        p.send(noise_bytes(2048, 77u + static_cast<unsigned>(slot)));
        EXPECT_TRUE(p.ask(frame_of(35, {9}), frame_of(36, {9}), 4000));

        // A stray tag without its line end holds back no request.
        p.clear();
        p.send(text("$SLV:"));
        EXPECT_TRUE(p.ask(frame_of(35, {8}), frame_of(36, {8})));
    }
    // Answers are never answered, also when they do not match; requests
    // that only the listener or the relay serve get nothing.
    t.ftdia.clear();
    t.superb.clear();
    for (uint8_t code : {2, 61, 36, 41, 44, 54, 74}) {
        t.superb.send(code, {1});
    }
    EXPECT_TRUE(t.superb.ask(frame_of(35), frame_of(36)));
    EXPECT_EQ(t.superb.codes(), (std::vector<uint8_t>{36}));
    EXPECT_TRUE(t.ftdia.received().empty());
}

TEST(SelftestLinkBench, PowerOffRequests) {
    TestedInService t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    // 39 is the Golden unit's: the tested unit answers 40 and stays on.
    EXPECT_TRUE(t.superb.ask(frame_of(39), frame_of(40)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(called(t.unit, "shutdown")) << calls_text(t.unit);

    EXPECT_TRUE(t.superb.ask(frame_of(37), frame_of(38)));
    const auto answered = Clock::now();
    EXPECT_TRUE(t.unit.wait_for_call("/sbin/shutdown -h now", 1000)) << calls_text(t.unit);
    EXPECT_FALSE(called(t.unit, "shutdown -P now")) << "not before 1 s";
    ASSERT_TRUE(t.unit.wait_for_call("shutdown -P now", 5000)) << calls_text(t.unit);
    EXPECT_TRUE(t.unit.powered_off());
    EXPECT_GT(std::chrono::duration<double>(Clock::now() - answered).count(), 0.8);
    // Powered off: the process idles and answers nothing more.
    EXPECT_FALSE(t.superb.ask(frame_of(35), frame_of(36), 1500));
}

// ------------------------------------------------------------- relay ----

TEST(SelftestLinkBench, RelayAnswersAndForwards) {
    SolvaneUnit tested;
    SolvaneUnit golden;
    bench::Cable link = bench::connect(golden.superb(), tested.superb());
    Peer host(bench::host_end(golden.ftdib()));
    Peer tested_console(bench::host_end(tested.ftdib()));

    Daemon tested_daemon;
    ASSERT_NO_FATAL_FAILURE(tested_daemon.start(tested, kTested));
    Daemon relay;
    ASSERT_NO_FATAL_FAILURE(relay.start(golden, kRelay));
    EXPECT_TRUE(called(golden, "invoke-rc.d ventora stop")) << "the relay's listener stops ventora first";

    ASSERT_NO_FATAL_FAILURE(enter_test_mode(tested_console, 41, guard(guard_a), 43));
    // The relay takes only 44 with guard B.
    host.send(41, guard(guard_a));
    ASSERT_NO_FATAL_FAILURE(enter_test_mode(host, 44, guard(guard_b), 46));
    EXPECT_EQ(host.codes(), (std::vector<uint8_t>{45, 46}));
    link.clear();

    // Answered by the relay itself, without data.
    EXPECT_TRUE(host.ask(frame_of(35, {1, 2}), frame_of(36)));
    // MAC and versions are not relayed.
    host.clear();
    host.send(60);
    host.send(62);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(host.received().empty()) << hex(host.received());
    EXPECT_TRUE(link.from_a().empty()) << "nothing crossed to the tested unit";

    // Forwarded over SuperB; the tested unit's answer goes to the host.
    struct Case {
        Bytes request;
        uint8_t answer;
    } cases[] = {
        {frame_of(66, text("SLV00001")), 67},
        {frame_of(70, text("23456789")), 71},
        {frame_of(64), 65},
        {frame_of(68), 69},
        {frame_of(56, text("-a")), 57},
        {frame_of(72), 73},
    };
    // 72 toggles the outputs for 4 s and runs 8 commands before its answer,
    // which the relay takes in at its last poll, 5 s after it forwarded the
    // request: 0.75 s to spare on an idle machine under emulation, none
    // under load. A 73 that came too late is shown and 72 asked again (the
    // late answer then waits in the relay's port and may be what the host
    // gets: the same bytes).
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.request[4]));
        const int attempts = c.request[4] == 72 ? 3 : 1;
        Bytes answer;
        bool got = false;
        for (int a = 0; a < attempts && !got; ++a) {
            link.clear();
            host.clear();
            host.send(c.request);
            got = host.wait_code(c.answer, 9000, &answer);
            if (!got && contains(link.from_b(), Bytes{0x10, c.answer})) {
                printf("try %d of %d: the tested unit's answer %d came after the relay's last poll\n", a + 1, attempts,
                       c.answer);
            }
        }
        ASSERT_TRUE(got) << hex(host.received());
        EXPECT_TRUE(contains(link.from_a(), c.request)) << "forwarded as it came: " << hex(link.from_a());
        EXPECT_TRUE(link.wait_from_b(Bytes{0x10, c.answer}, 9000)) << "the tested unit answered";
        Bytes tested_answer;
        for (const Message& m : messages_in(link.from_b())) {
            if (m.kind == KIND_FRAME && m.bytes[4] == c.answer) tested_answer = m.bytes;
        }
        EXPECT_EQ(hex(answer), hex(tested_answer)) << "the tested unit's answer, as it came";
    }
    // 58: the host gets 59 with its own data once the tested unit answered.
    EXPECT_TRUE(host.ask(frame_of(58, {5, 6}), frame_of(59, {5, 6}), 9000)) << hex(host.received());
    EXPECT_TRUE(contains(link.from_b(), Bytes{0x10, 59})) << "the tested unit answered";

    // Without the tested unit the host gets nothing (5 polls).
    link.cut(true);
    host.clear();
    host.send(64);
    std::this_thread::sleep_for(std::chrono::milliseconds(7500));
    EXPECT_TRUE(host.received().empty()) << hex(host.received());
    link.cut(false);

    // 39 powers the Golden unit off after its answer.
    EXPECT_TRUE(host.ask(frame_of(39), frame_of(40)));
    EXPECT_TRUE(golden.wait_for_call("shutdown -P now", 5000)) << calls_text(golden);
    EXPECT_FALSE(called(tested, "shutdown"));
}

// -------------------------------------------------- self-starting Golden ----

// The Golden unit's "/dev/ttyS0" wired to the tested unit's FTDIB.
struct GoldenPair {
    SolvaneUnit tested;
    SolvaneUnit golden;
    bench::Cable link = bench::connect(golden.ttys0(), tested.ftdib());
};

// The first count messages of a stream with the time each was seen
// (sampled every 20 ms), or fewer when ms passed first.
std::vector<Message> watch_messages(const std::function<Bytes()>& stream, size_t count, int ms) {
    std::vector<Message> seen;
    const auto start = Clock::now();
    size_t known = 0;
    while (seen.size() < count && Clock::now() - start < std::chrono::milliseconds(ms)) {
        std::vector<Message> now = messages_in(stream());
        for (size_t i = known; i < now.size(); ++i) {
            now[i].at = std::chrono::duration<double>(Clock::now() - start).count();
            seen.push_back(now[i]);
        }
        known = now.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
}

TEST(SelftestLinkBench, GoldenBringsAListeningUnitIntoTestMode) {
    GoldenPair pair;
    Daemon tested;
    ASSERT_NO_FATAL_FAILURE(tested.start(pair.tested, kTested));
    std::unique_ptr<Process> golden = pair.golden.start({kGolden}, 120000);
    ASSERT_TRUE(golden->started());
    const Bytes start_line = text("$SLV:======Solvane test start======");
    ASSERT_TRUE(pair.link.wait_from_a(start_line, 60000))
        << "Golden sent: " << hex(pair.link.from_a()) << "\ntested sent: " << hex(pair.link.from_b())
        << "\n" << golden->out() << golden->err();
    // Three link checks (ignored by the listener), the test-mode request
    // with guard A; the tested unit's 42 and, after its 2 s, 43.
    std::vector<uint8_t> from_golden = codes_of(messages_in(pair.link.from_a()));
    from_golden.resize(std::min<size_t>(from_golden.size(), 4));
    EXPECT_EQ(from_golden, (std::vector<uint8_t>{35, 35, 35, 41}));
    EXPECT_TRUE(contains(pair.link.from_a(), frame_of(41, guard(guard_a))));
    std::vector<uint8_t> from_tested = codes_of(messages_in(pair.link.from_b()));
    from_tested.resize(std::min<size_t>(from_tested.size(), 2));
    EXPECT_EQ(from_tested, (std::vector<uint8_t>{42, 43}));
    // The start lines went to the Golden unit's own console.
    EXPECT_TRUE(golden->wait_for_out("Please wait for system initializing\n", 1000)) << golden->out();
    golden->stop();
}

TEST(SelftestLinkBench, GoldenSkipsTestModeWhenTheUnitAnswers) {
    GoldenPair pair;
    Daemon tested;
    ASSERT_NO_FATAL_FAILURE(tested.start(pair.tested, kTested));
    // Test mode entered before the Golden unit starts.
    const Bytes request = frame_of(41, guard(guard_a));
    for (int i = 0; i < kListenerFirstAnswerTries && !pair.link.wait_from_b(frame_of(42), 1000); ++i) pair.link.inject(false, request);
    ASSERT_TRUE(pair.link.wait_from_b(frame_of(43), 15000));
    pair.link.clear();

    std::unique_ptr<Process> golden = pair.golden.start({kGolden}, 120000);
    ASSERT_TRUE(golden->started());
    ASSERT_TRUE(pair.link.wait_from_b(frame_of(36), 10000)) << hex(pair.link.from_a());
    const auto answered = Clock::now();
    ASSERT_TRUE(pair.link.wait_from_a(text("$SLV:======Solvane test start======"), 10000));
    const double wait = std::chrono::duration<double>(Clock::now() - answered).count();
    EXPECT_GT(wait, 2.5) << "the run starts 3 s after the answer";
    EXPECT_LT(wait, 5.0);
    EXPECT_EQ(codes_of(messages_in(pair.link.from_a())), (std::vector<uint8_t>{35})) << "no 41";
    golden->stop();
}

// Budget 3 against a silent peer: each exchange polls 4 times, a second
// apart, so the Golden unit repeats its request every 4 s. A send seen late
// (a loaded machine) shortens one gap and lengthens the next: each gap is
// held to more than 3 polls and fewer than 5, their mean to 4.
TEST(SelftestLinkBench, GoldenExchangeBudgetAgainstASilentPeer) {
    SolvaneUnit golden;
    Peer peer(bench::host_end(golden.ttys0()));
    std::unique_ptr<Process> p = golden.start({kGolden}, 60000);
    ASSERT_TRUE(p->started());
    const std::vector<Message> seen = watch_messages([&] { return peer.received(); }, 5, 30000);
    ASSERT_GE(seen.size(), 5u) << hex(peer.received());
    std::vector<uint8_t> codes = codes_of(seen);
    EXPECT_EQ(codes, (std::vector<uint8_t>{35, 35, 35, 41, 41}));
    for (size_t i = 1; i < seen.size(); ++i) {
        const double gap = seen[i].at - seen[i - 1].at;
        EXPECT_GT(gap, 3.0) << "between sends " << i - 1 << " and " << i;
        EXPECT_LT(gap, 5.0) << "between sends " << i - 1 << " and " << i;
    }
    const double mean = (seen.back().at - seen.front().at) / static_cast<double>(seen.size() - 1);
    EXPECT_GT(mean, 3.6);
    EXPECT_LT(mean, 4.6);
    p->stop();
}

// ---------------------------------------------------------- detaching ----

// Started from a shell that ends at once, each daemon keeps running, is no
// session leader, has "/dev/null" as its standard descriptors and prints
// nothing into a serial link, also what the handlers print on standard
// output.
TEST(SelftestLinkBench, DaemonsDetachQuietly) {
    for (const char* program : {kTested, kRelay}) {
        SCOPED_TRACE(program);
        SolvaneUnit unit;
        Peer superb(bench::host_end(unit.superb()));
        Peer ftdia(bench::host_end(unit.ftdia()));
        Peer ftdib(bench::host_end(unit.ftdib()));
        std::unique_ptr<Process> shell =
            unit.start({"/bin/sh", "-c", "exec 0<&- 1>&- 2>&-; " + bench::program_path(program) + "; exit 0"});
        ASSERT_TRUE(shell->started());
        const int pid = listening_daemon(*shell, program, 15000);
        ASSERT_GT(pid, 0) << shell->out() << shell->err();
        EXPECT_TRUE(bench::wait_until([&] { return shell->host_pid_of("sh") < 0; }, 5000)) << "the shell ended";
        EXPECT_EQ(bench::process_name(pid), std::string(program).substr(0, 15)) << "the daemon runs on";

        std::string stat = bench::read_text_file("/proc/" + std::to_string(pid) + "/stat");
        stat = stat.substr(stat.rfind(')') + 2);  // state ppid pgrp session ...
        int ppid = 0, pgrp = 0, session = 0;
        char state = 0;
        ASSERT_EQ(std::sscanf(stat.c_str(), "%c %d %d %d", &state, &ppid, &pgrp, &session), 4);
        EXPECT_NE(session, pid) << "not a session leader";
        for (int fd : {0, 1, 2}) EXPECT_EQ(fd_target(pid, fd), "/dev/null") << "descriptor " << fd;

        if (std::string(program) == kTested) {
            enter_test_mode(ftdib, 41, guard(guard_a), 43);
            // The version read prints its line on standard output.
            EXPECT_TRUE(superb.ask(frame_of(9, {0}), frame_of(10, {1}), 8000)) << hex(superb.received());
        } else {
            enter_test_mode(ftdib, 44, guard(guard_b), 46);
        }
        for (Peer* p : {&superb, &ftdia, &ftdib}) {
            const Bytes got = p->received();
            const std::string seen(got.begin(), got.end());
            EXPECT_EQ(seen.find("Version"), std::string::npos) << seen;
            EXPECT_EQ(seen.find("bench_check"), std::string::npos) << seen;
        }
        shell->stop();
    }
}

// ------------------------------------------------------ hung-up ports ----

// Asks again every second until the answer comes (a port that hung up is
// opened again a second later, and the listener reads at least every 3 s).
bool ask_until(Peer& p, const Bytes& request, const Bytes& reply, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (p.ask(request, reply, 1000)) return true;
    }
    return false;
}

// Under user-mode emulation of another processor (the i386 suites) the
// test process cannot hang a pty up: the program's handling of a read of 0
// is then covered by SelftestLink.HungUpPortIsClosed alone.
constexpr const char* kNoHangUp = "this emulation passes no pty hang-up request on";

// The far end of FTDIA hangs up: the tested unit goes on serving SuperB,
// and FTDIA answers again once the port was opened anew (a descriptor that
// hung up reads the end of input for ever).
TEST(SelftestLinkBench, TestedUnitOpensAHungUpPortAgain) {
    TestedInService t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    ASSERT_TRUE(t.ftdia.ask(frame_of(35, {1}), frame_of(36, {1})));
    if (!t.unit.ftdia().hang_up()) GTEST_SKIP() << kNoHangUp;
    EXPECT_TRUE(t.superb.ask(frame_of(35, {2}), frame_of(36, {2})));
    EXPECT_TRUE(ask_until(t.ftdia, frame_of(35, {3}), frame_of(36, {3}), 8)) << "FTDIA not opened again";
    EXPECT_TRUE(t.superb.ask(frame_of(35, {4}), frame_of(36, {4})));
}

// The same for the console port of the relay in service, and of a daemon
// still listening for its test-mode request.
TEST(SelftestLinkBench, RelayOpensItsHungUpConsoleAgain) {
    SolvaneUnit unit;
    Peer ftdib(bench::host_end(unit.ftdib()));
    Daemon relay;
    ASSERT_NO_FATAL_FAILURE(relay.start(unit, kRelay));
    ASSERT_NO_FATAL_FAILURE(enter_test_mode(ftdib, 44, guard(guard_b), 46));
    if (!unit.ftdib().hang_up()) GTEST_SKIP() << kNoHangUp;
    EXPECT_TRUE(ask_until(ftdib, frame_of(35, {5}), frame_of(36), 8)) << "FTDIB not opened again";
}

TEST(SelftestLinkBench, ListenerOpensItsHungUpPortAgain) {
    SolvaneUnit unit;
    Peer ftdib(bench::host_end(unit.ftdib()));
    Daemon tested;
    ASSERT_NO_FATAL_FAILURE(tested.start(unit, kTested));
    if (!unit.ftdib().hang_up()) GTEST_SKIP() << kNoHangUp;
    ASSERT_NO_FATAL_FAILURE(enter_test_mode(ftdib, 41, guard(guard_a), 43));
}

// ---------------------------------------------------------- standalone ----

TEST(SelftestLinkBench, StandaloneCommandLine) {
    SolvaneUnit unit;
    Peer ftdib(bench::host_end(unit.ftdib()));
    // An unknown option ends the program before anything has happened.
    for (const char* arg : {"-x", "-", "--"}) {
        const bench::RunResult r = unit.run({kStandalone, arg}, 20000);
        EXPECT_TRUE(r.exited) << arg;
        EXPECT_EQ(r.status, 255) << arg;
        EXPECT_EQ(r.out, "bench_check: unknown command line argument\n") << arg;
        EXPECT_TRUE(unit.calls().empty()) << calls_text(unit);
    }
    // The rate test path: role 0, so its status lines go to FTDIB.
    const bench::RunResult r = unit.run({kStandalone, "--h=100", "-C5", "ignored"}, 20000);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.out.rfind("Please wait for system initializing\nCAN send 5 packages in 100HZ\n", 0), 0u) << r.out;
    EXPECT_TRUE(ftdib.wait_for(text("$SLV:Send test data to CANa\n\r\n"), 2000)) << hex(ftdib.received());
    EXPECT_FALSE(called(unit, "invoke-rc.d")) << "services are stopped only on the sequence path";
}

}  // namespace
