// A Golden unit whose tested side misbehaves: it sends requests, "$ASC:"
// lines and wrong answers where an answer is awaited, or floods the link.
// The Golden unit obeys none of it: no command runs, no file changes, and
// a step that got no proper answer fails. The test plays the tested side on
// the Golden unit's ports (and the host on the relay's FTDIB).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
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

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The tested side on one of the Golden unit's ports: each request whose
// code is in the script is answered with the scripted bytes (any frames and
// lines); everything received is kept.
class TestedSide {
public:
    TestedSide(HostEnd end, std::map<uint8_t, Bytes> script)
        : end_(std::move(end)), script_(std::move(script)), thread_([this] { run(); }) {}
    ~TestedSide() {
        stop_ = true;
        thread_.join();
    }
    Bytes received() const {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }
    std::string text_received() const {
        const Bytes b = received();
        return std::string(b.begin(), b.end());
    }
    std::vector<uint8_t> codes() const { return codes_of(messages_in(received())); }
    void send(const Bytes& bytes) { end_.write(bytes); }
    bool wait_code(uint8_t code, int ms) const {
        return bench::wait_until(
            [&] {
                for (uint8_t c : codes()) {
                    if (c == code) return true;
                }
                return false;
            },
            ms);
    }

private:
    void run() {
        uint8_t buf[LISTEN_BUFFER_SIZE];
        int fill = 0;
        std::deque<uint8_t> pending;
        while (!stop_) {
            const Bytes got = end_.take();
            if (got.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                seen_.insert(seen_.end(), got.begin(), got.end());
            }
            pending.insert(pending.end(), got.begin(), got.end());
            while (!pending.empty()) {
                while (!pending.empty() && fill < static_cast<int>(sizeof buf) - 1) {
                    buf[fill++] = pending.front();
                    pending.pop_front();
                }
                bool delivered = false;
                uint8_t msg[MESSAGE_BUFFER_SIZE];
                uint8_t kind = 0;
                while (fill != 0 && extract_message(buf, sizeof buf, msg, &fill, &kind) == 0) {
                    delivered = true;
                    if (kind != KIND_FRAME) continue;
                    const auto it = script_.find(msg[4]);
                    if (it != script_.end()) end_.write(it->second);
                }
                if (!delivered && fill >= static_cast<int>(sizeof buf) - 1) fill = 0;  // a full buffer, no message
            }
        }
    }

    HostEnd end_;
    const std::map<uint8_t, Bytes> script_;
    mutable std::mutex mu_;
    Bytes seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr const char* kGoldenSerial = "GOLDEN0000000001";

// The requests that would each run a command or change a file on the
// Golden unit, and an "$ASC:" line (which would be echoed on SuperB).
const Bytes kPowerOff = frame_of(37);
const Bytes kRelayPowerOff = frame_of(39);
const Bytes kToggle = frame_of(72);
const Bytes kHbm = frame_of(56, text("-x"));
const Bytes kSetSerial = frame_of(66, text("EVIL0001")) + frame_of(70, text("EVIL0002"));
const Bytes kAsc = text("$ASC:go\r\n");

// Nothing ran on the Golden unit and its serial number file is as it was.
void expect_nothing_obeyed(const SolvaneUnit& golden) {
    for (const char* command : {"shutdown", "SetGPO", "hbm_test", "invoke-rc.d"}) {
        EXPECT_FALSE(called(golden, command)) << calls_text(golden);
    }
    EXPECT_TRUE(golden.hbm_test_calls().empty());
    std::string serial;
    EXPECT_TRUE(golden.serial_file(&serial));
    EXPECT_EQ(serial, kGoldenSerial);
}

bench::UnitOptions golden_options() {
    bench::UnitOptions o;
    o.can_device = false;  // the CAN steps fail at once
    o.serial_number_file = kGoldenSerial;
    return o;
}

// ------------------------------------------------ self-starting Golden ----

// Requests and a line in place of the answer to the link check are no sign
// that the tested unit is in test mode: the Golden unit goes on with its
// test-mode request.
TEST(SelftestGoldenHostile, HandshakeTakesOnlyTheAwaitedAnswers) {
    SolvaneUnit golden(golden_options());
    TestedSide console(bench::host_end(golden.ttys0()),
                       {{35, kPowerOff + kRelayPowerOff + kToggle + kHbm + kSetSerial + kAsc}});
    std::unique_ptr<Process> p = golden.start({kGolden}, 60000);
    ASSERT_TRUE(p->started());
    EXPECT_TRUE(console.wait_code(41, 25000)) << hex(console.received()) << p->err();
    std::vector<uint8_t> sent = console.codes();
    sent.resize(std::min<size_t>(sent.size(), 4));
    EXPECT_EQ(sent, (std::vector<uint8_t>{35, 35, 35, 41}));
    EXPECT_EQ(console.text_received().find("$SLV:"), std::string::npos) << "no test run started, nothing echoed";
    p->stop();
    expect_nothing_obeyed(golden);
}

struct RunCase {
    const char* name;
    std::map<uint8_t, Bytes> superb;
    std::map<uint8_t, Bytes> ftdia;
    std::vector<std::string> lines;      // status lines the run shows, in order
    std::vector<std::string> not_lines;  // and lines it must not show
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class SelftestGoldenHostileRun : public testing::TestWithParam<RunCase> {};

// A whole run of the self-starting Golden unit (the tested unit answers its
// link check at once, so the run starts 3 s later) against a tested side
// that sends requests and lines where answers are awaited.
TEST_P(SelftestGoldenHostileRun, FailsWhereNoAnswerCameAndObeysNothing) {
    const RunCase& c = GetParam();
    SolvaneUnit golden(golden_options());
    TestedSide console(bench::host_end(golden.ttys0()), {{35, frame_of(36)}});
    TestedSide superb(bench::host_end(golden.superb()), c.superb);
    TestedSide ftdia(bench::host_end(golden.ftdia()), c.ftdia);
    const bench::RunResult r = golden.run({kGolden}, 90000);
    EXPECT_TRUE(r.exited) << r.out << r.err;
    // What was dropped is counted on the Golden unit's console.
    EXPECT_NE(r.err.find("bench_check: SuperB: "), std::string::npos) << r.err;
    const std::string shown = console.text_received();
    size_t at = 0;
    for (const std::string& line : c.lines) {
        const size_t found = shown.find("$SLV:" + line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << shown;
        if (found != std::string::npos) at = found;
    }
    for (const std::string& line : c.not_lines) EXPECT_EQ(shown.find(line), std::string::npos) << line << "\n" << shown;
    // Nothing went back to the tested side but the Golden unit's requests
    // and its closing notification: no answer, no echo of a line.
    for (const TestedSide* side : {&superb, &ftdia}) {
        for (const Message& m : messages_in(side->received())) {
            EXPECT_EQ(m.kind, KIND_FRAME) << std::string(m.bytes.begin(), m.bytes.end());
            if (m.kind == KIND_FRAME) {
                EXPECT_TRUE(m.bytes[4] == 35 || m.bytes[4] == 62 || m.bytes[4] == 1 || m.bytes[4] == 60 ||
                            m.bytes[4] == 11 || m.bytes[4] == 51)
                    << int(m.bytes[4]);
            }
        }
    }
    expect_nothing_obeyed(golden);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelftestGoldenHostileRun,
    testing::Values(
        RunCase{"RequestsInsteadOfAnswers",
                {{35, kPowerOff + kSetSerial + kAsc}},
                {{35, kToggle + kHbm + frame_of(38)}},
                {"Waiting for tested unit ready......", "SuperB test fail.\n", "FTDIA test fail!!!!!!\n",
                 "======Solvane test done======\n"},
                {"SuperB test pass.", "FTDIA test pass.", "Start reading Solvane versions"}},
        RunCase{"LineInsteadOfAnswer",
                {{35, kAsc}},
                {{35, kAsc}},
                {"SuperB test fail.\n", "FTDIA test fail!!!!!!\n"},
                {"SuperB test pass.", "FTDIA test pass."}},
        // Each answer comes after requests: the steps pass on the answers
        // alone, and the tested unit's "$RTM:" line reaches the console.
        RunCase{"RequestsBeforeEachAnswer",
                {{35, kRelayPowerOff + text("$RTM:tested side\r\n") + frame_of(36)},
                 {62, frame_of(66, text("EVIL0001")) + frame_of(61, {1, 2, 3, 4, 5, 6, 1}) + frame_of(63, {1})},
                 {1, frame_of(70, text("EVIL0002")) + kHbm + frame_of(2, {1})},
                 {60, kToggle + frame_of(61, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 1})},
                 {11, kPowerOff + kAsc + frame_of(12, {0, 0, 0, 0, 0})}},
                {{35, kPowerOff + frame_of(36)}},
                {"$RTM:tested side\r\n", "SuperB test pass.\n", "FTDIA test pass.\n", "USB1 test pass!\n",
                 "USB2 test pass!\n", "MAC:001a2b3c4d5e\r\n", "Ethernet test fail!\n"},
                {"sVersions", "GetMAC"}}),
    [](const testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

// ------------------------------------------------------- Golden relay ----

// The relay in test mode, with the test as the host on its FTDIB and as
// the tested side on its SuperB.
struct RelayBench {
    SolvaneUnit golden{golden_options()};
    Peer host{bench::host_end(golden.ftdib())};
    Daemon relay;

    void start() {
        relay.start(golden, kRelay);
        enter_test_mode(host, 44, guard(guard_b), 46);
        host.clear();
    }
    bool alive() const { return relay.pid > 0 && kill(relay.pid, 0) == 0; }
};

// What the tested side sends when a request is forwarded: requests and a
// line before the answer (the host gets the answer), or instead of it (the
// host gets nothing).
TEST(SelftestGoldenHostile, RelayForwardTakesOnlyTheAnswer) {
    RelayBench b;
    ASSERT_NO_FATAL_FAILURE(b.start());
    struct Case {
        const char* name;
        Bytes request;
        Bytes from_tested;
        Bytes to_host;  // empty: nothing within the forward's 5 polls
    } cases[] = {
        {"39 before 65", frame_of(64), kRelayPowerOff + frame_of(65, text("SN000001")), frame_of(65, text("SN000001"))},
        {"37 before 67", frame_of(66, text("SN000001")), kPowerOff + frame_of(67, {1}), frame_of(67, {1})},
        {"54 and a line before 71", frame_of(70, text("00000002")), frame_of(54) + kAsc + frame_of(71, {1}),
         frame_of(71, {1})},
        {"35, 64 and a wrong answer before 73", frame_of(72), frame_of(35) + frame_of(64) + frame_of(69) + frame_of(73),
         frame_of(73)},
        {"39, 37 and 54 instead of 69", frame_of(68), kRelayPowerOff + kPowerOff + frame_of(54), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestedSide tested(bench::host_end(b.golden.superb()), {{c.request[4], c.from_tested}});
        b.host.clear();
        b.host.send(c.request);
        if (!c.to_host.empty()) {
            EXPECT_TRUE(b.host.wait_for(c.to_host, 4000)) << hex(b.host.received());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(7500));
        }
        EXPECT_EQ(hex(b.host.received()), hex(c.to_host)) << "exactly the answer, or nothing";
        EXPECT_EQ(hex(tested.received()), hex(c.request)) << "forwarded once; nothing answered or echoed";
    }
    EXPECT_TRUE(b.host.ask(frame_of(35), frame_of(36)));
    EXPECT_TRUE(b.alive());
    for (const char* command : {"shutdown", "SetGPO", "hbm_test"}) {
        EXPECT_FALSE(called(b.golden, command)) << calls_text(b.golden);
    }
}

// A tested side that answers a forward with 60,000 requests 64: the relay
// forwards nothing more, gives the host nothing for it, and goes on
// answering the host at once.
TEST(SelftestGoldenHostile, RelaySurvivesAFloodDuringAForward) {
    RelayBench b;
    ASSERT_NO_FATAL_FAILURE(b.start());
    Bytes flood;
    flood.reserve(60000 * 7);
    const Bytes one = frame_of(64);
    for (int i = 0; i < 60000; ++i) flood.insert(flood.end(), one.begin(), one.end());
    TestedSide tested(bench::host_end(b.golden.superb()), {});
    b.host.send(64);
    ASSERT_TRUE(tested.wait_code(64, 5000));
    tested.send(flood);
    std::this_thread::sleep_for(std::chrono::milliseconds(7500));
    EXPECT_TRUE(b.host.received().empty()) << hex(b.host.received());
    EXPECT_TRUE(b.host.ask(frame_of(35, {1}), frame_of(36), 3000)) << "the relay still answers the host";
    EXPECT_TRUE(b.alive());
    EXPECT_EQ(tested.codes(), std::vector<uint8_t>{64}) << "one forward, none started by the flood";
}

}  // namespace
