// The link and the dispatcher in the test's own process: ports are socket
// pairs (or pseudo-terminals for the line set-up), the shell and the sleeps
// are replaced by recorders, so nothing runs on the machine and the
// specified one-second polls are counted instead of lived through.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame_bytes.h"
#include "selftest.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> commands;
int sleeps = 0;
std::function<void(int)> on_sleep;  // called with the number of the sleep (1, 2, ...)

int record_command(const char* command) {
    commands.push_back(command);
    return 0;
}

void count_sleep(unsigned ms) {
    (void)ms;
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
}

using frame_bytes::frame_of;
using frame_bytes::hex;
using frame_bytes::text;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes cat_bytes(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A socket pair of the kind given; [0] goes into a port slot.
void make_pair(int type, int* ours, int* theirs) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, type, 0, sv), 0);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    *ours = sv[0];
    *theirs = sv[1];
}

// The packets (writes) waiting on a packet socket.
std::vector<std::string> packets(int fd) {
    std::vector<std::string> out;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
}

// Everything the peer end has received within wait_ms (reads until quiet).
Bytes drain(int fd, int wait_ms = 50) {
    Bytes out;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN)) {
        uint8_t buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
        wait_ms = 10;
    }
    return out;
}

void put(int fd, const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

class SelftestLink : public ::testing::Test {
protected:
    void SetUp() override {
        commands.clear();
        sleeps = 0;
        on_sleep = nullptr;
        set_command_hook(record_command);
        set_sleep_hook(count_sleep);
        unit_role = ROLE_NONE;
        test_mode = false;
        active_port = 0;
        std::memset(&current_message, 0, sizeof current_message);
        for (int slot = 0; slot < PORT_COUNT; ++slot) make_pair(SOCK_STREAM, &port_slots[slot], &peer[slot]);
    }
    void TearDown() override {
        close_all_ports(port_slots);
        for (int fd : peer) close(fd);
        set_command_hook(nullptr);
        set_sleep_hook(nullptr);
        on_sleep = nullptr;
    }
    int dispatch(int slot, const Bytes& frame) { return dispatch_message(slot, frame.data(), KIND_FRAME); }
    int dispatch_line(int slot, const std::string& line, uint8_t kind) {
        return dispatch_message(slot, reinterpret_cast<const uint8_t*>(line.c_str()), kind);
    }
    int peer[PORT_COUNT] = {-1, -1, -1};
};

// Requests that dispatch_message answers by itself or through the
// co-processor hooks, and codes it leaves unanswered.
TEST_F(SelftestLink, DispatchRequests) {
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;  // empty: no answer
    } cases[] = {
        {"35 is answered with 36 and its data", frame_of(35, {1, 2, 3}), frame_of(36, {1, 2, 3})},
        {"35 without data", frame_of(35, {}), frame_of(36, {})},
        {"39 is answered with 40", frame_of(39, {}), frame_of(40, {})},
        {"hook 3 repeats the request", frame_of(3, {7, 8}), frame_of(3, {7, 8})},
        {"hook 5", frame_of(5, {}), frame_of(5, {})},
        {"hook 7", frame_of(7, {1, 2, 3, 4}), frame_of(7, {1, 2, 3, 4})},
        {"hook 13", frame_of(13, {}), frame_of(13, {})},
        {"hook 15", frame_of(15, {}), frame_of(15, {})},
        {"hook 29", frame_of(29, {}), frame_of(29, {})},
        {"hook 31", frame_of(31, {}), frame_of(31, {})},
        {"hook 33", frame_of(33, {}), frame_of(33, {})},
        {"hook 52", frame_of(52, {1, 0, 0, 0}), frame_of(52, {1, 0, 0, 0})},
        {"address 17", frame_of(35, {}, 17), {}},
        {"code 0", frame_of(0, {}), {}},
        {"41 is the listener's", frame_of(41, Bytes(guard_a, guard_a + GUARD_SIZE)), {}},
        {"44 is the listener's", frame_of(44, Bytes(guard_b, guard_b + GUARD_SIZE)), {}},
        {"43", frame_of(43, {}), {}},
        {"51", frame_of(51, {}), {}},
        {"54 is the relay's", frame_of(54, {}), {}},
        {"74 is the relay's", frame_of(74, {}), {}},
        {"above 73", frame_of(100, {}), {}},
        {"an answer without its request", frame_of(36, {}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(&current_message, 0, sizeof current_message);
        EXPECT_EQ(dispatch(SLOT_FTDIA, c.request), c.reply.empty() ? -1 : 0);
        EXPECT_EQ(hex(drain(peer[SLOT_FTDIA])), hex(c.reply));
        EXPECT_TRUE(drain(peer[SLOT_SUPERB], 0).empty());
        EXPECT_TRUE(drain(peer[SLOT_FTDIB], 0).empty());
        if (!c.reply.empty()) {
            EXPECT_EQ(current_message.code, c.reply[4]);
            EXPECT_EQ(current_message.pending, 1);
        }
    }
    EXPECT_TRUE(commands.empty());
}

// Request 37 in every role but 1: "/sbin/shutdown -h now" and answer 38,
// nothing more.
TEST_F(SelftestLink, PowerOffRequestOutsideTheTestedUnit) {
    for (uint8_t role : {ROLE_NONE, ROLE_GOLDEN_RELAY, ROLE_GOLDEN_AUTO, ROLE_STANDALONE}) {
        unit_role = role;
        commands.clear();
        EXPECT_EQ(dispatch(SLOT_SUPERB, frame_of(37, {})), 0);
        EXPECT_EQ(hex(drain(peer[SLOT_SUPERB])), hex(frame_of(38, {})));
        EXPECT_EQ(commands, std::vector<std::string>{"/sbin/shutdown -h now"});
        EXPECT_EQ(sleeps, 0);
    }
}

// Answers are taken into current_message by their kind when they match the
// request in progress.
TEST_F(SelftestLink, DispatchAnswers) {
    enum Taken { NOT_TAKEN, DATA, WHOLE, BARE };
    struct Case {
        uint8_t in_progress;
        Bytes answer;
        Taken taken;
    } cases[] = {
        {1, frame_of(2, {1}), DATA},          {3, frame_of(4, {1, 2, 3, 4}), DATA},
        {41, frame_of(42, {}), DATA},         {58, frame_of(59, {5}), DATA},
        {62, frame_of(63, {1}), WHOLE},       {60, frame_of(61, {1, 2, 3, 4, 5, 6, 1}), WHOLE},
        {72, frame_of(73, {}), WHOLE},        {35, frame_of(36, {9}), BARE},
        {37, frame_of(38, {}), BARE},         {31, frame_of(32, {}), BARE},
        {62, frame_of(61, {1}), NOT_TAKEN},   {1, frame_of(4, {1}), NOT_TAKEN},
        {0, frame_of(36, {}), NOT_TAKEN},     {35, frame_of(36, {}, 17), NOT_TAKEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("answer " + std::to_string(c.answer[4]) + " to " + std::to_string(c.in_progress));
        const uint8_t request_data[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
        make_request(LINK_ADDRESS, c.in_progress, 3, request_data, &current_message);
        set_checksum(&current_message);
        const message_record before = current_message;
        message_record answer;
        parse_frame(c.answer.data(), &answer);

        EXPECT_EQ(dispatch(SLOT_SUPERB, c.answer), c.taken == NOT_TAKEN ? -1 : 0);
        EXPECT_TRUE(drain(peer[SLOT_SUPERB], 0).empty()) << "an answer is never answered";
        if (c.taken == NOT_TAKEN) {
            EXPECT_EQ(std::memcmp(&current_message, &before, sizeof before), 0);
            continue;
        }
        EXPECT_EQ(current_message.pending, 0);
        EXPECT_EQ(current_message.req_address, 0);
        EXPECT_EQ(current_message.req_code, 0);
        const bool whole = c.taken == WHOLE;
        EXPECT_EQ(current_message.code, whole ? answer.code : before.code);
        EXPECT_EQ(current_message.header, whole ? answer.header : before.header);
        const uint8_t* data = c.taken == BARE ? before.data : answer.data;
        EXPECT_EQ(hex(Bytes(current_message.data, current_message.data + 8)), hex(Bytes(data, data + 8)));
    }
}

TEST_F(SelftestLink, TextLines) {
    unit_role = ROLE_TESTED_UNIT;
    // "$ASC:" from any port becomes "$SLV:" on SuperB, without a line end.
    for (int slot = 0; slot < PORT_COUNT; ++slot) {
        EXPECT_EQ(dispatch_line(slot, "$ASC:abc", KIND_ASC), 0);
        EXPECT_EQ(str(drain(peer[SLOT_SUPERB])), "$SLV:abc");
    }
    // "$RTM:" goes on as status output, and the exchange goes on waiting.
    EXPECT_EQ(dispatch_line(SLOT_SUPERB, "$RTM:temp 41", KIND_RTM), -1);
    EXPECT_EQ(str(drain(peer[SLOT_FTDIB])), "$SLV:$RTM:temp 41\r\n\r\n");
    EXPECT_EQ(dispatch_line(SLOT_SUPERB, "$SLV:x", KIND_SLV), -1);
    EXPECT_EQ(dispatch_line(SLOT_SUPERB, "$PRT:x", KIND_PRT), -1);
    EXPECT_EQ(dispatch_line(SLOT_SUPERB, "$ASC:x", KIND_INCOMPLETE), -1);
    EXPECT_EQ(dispatch_line(SLOT_SUPERB, "$ASC:x", KIND_NOTHING), -1);
    for (int fd : peer) EXPECT_TRUE(drain(fd, 0).empty());
}

TEST_F(SelftestLink, TestModeRequests) {
    Bytes wrong_a(guard_a, guard_a + GUARD_SIZE);
    wrong_a[5] ^= 0x01;
    const Bytes short_a(guard_a, guard_a + GUARD_SIZE - 1);
    struct Case {
        const char* name;
        uint8_t role;
        bool already;
        Bytes request;
        uint8_t answer;  // 0: none
    } cases[] = {
        {"41 with guard A to the tested unit", ROLE_TESTED_UNIT, false, frame_of(41, Bytes(guard_a, guard_a + 8)), 42},
        {"44 with guard B to the relay", ROLE_GOLDEN_RELAY, false, frame_of(44, Bytes(guard_b, guard_b + 8)), 45},
        {"one guard byte changed", ROLE_TESTED_UNIT, false, frame_of(41, wrong_a), 0},
        {"guard cut short", ROLE_TESTED_UNIT, false, frame_of(41, short_a), 0},
        {"41 to the relay", ROLE_GOLDEN_RELAY, false, frame_of(41, Bytes(guard_a, guard_a + 8)), 0},
        {"44 to the tested unit", ROLE_TESTED_UNIT, false, frame_of(44, Bytes(guard_b, guard_b + 8)), 0},
        {"guard B in 41", ROLE_TESTED_UNIT, false, frame_of(41, Bytes(guard_b, guard_b + 8)), 0},
        {"second 41", ROLE_TESTED_UNIT, true, frame_of(41, Bytes(guard_a, guard_a + 8)), 0},
        {"second 44", ROLE_GOLDEN_RELAY, true, frame_of(44, Bytes(guard_b, guard_b + 8)), 0},
        {"35 while listening", ROLE_TESTED_UNIT, false, frame_of(35, {}), 0},
        {"address 17", ROLE_TESTED_UNIT, false, frame_of(41, Bytes(guard_a, guard_a + 8), 17), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unit_role = c.role;
        test_mode = c.already;
        commands.clear();
        EXPECT_EQ(handle_test_mode_request(SLOT_FTDIB, c.request.data(), KIND_FRAME), c.answer ? 0 : -1);
        EXPECT_EQ(hex(drain(peer[SLOT_FTDIB])), c.answer ? hex(frame_of(c.answer, {})) : "");
        EXPECT_EQ(test_mode, c.already || c.answer != 0);
        const std::vector<std::string> expected =
            c.answer == 42 ? std::vector<std::string>{"invoke-rc.d ventora stop > /dev/null 2> /dev/null "}
                           : std::vector<std::string>{};
        EXPECT_EQ(commands, expected);
    }
    unit_role = ROLE_TESTED_UNIT;
    test_mode = false;
    EXPECT_EQ(handle_test_mode_request(SLOT_FTDIB, reinterpret_cast<const uint8_t*>("$ASC:x"), KIND_ASC), -1);
}

TEST_F(SelftestLink, RelayAnswersItself) {
    struct Case {
        Bytes request;
        int result;
        uint8_t code;  // of current_message afterwards
    } cases[] = {
        {frame_of(35, {4, 5}), 0, 36},
        {frame_of(39, {}), 0, 40},
        {frame_of(54, {1}), 0, 55},
        {frame_of(60, {}), -1, 0},   // MAC and versions are not relayed
        {frame_of(62, {}), -1, 0},
        {frame_of(1, {1}), -1, 0},
        {frame_of(35, {}, 17), -2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.request[4]));
        std::memset(&current_message, 0, sizeof current_message);
        EXPECT_EQ(relay_dispatch(c.request.data()), c.result);
        EXPECT_EQ(current_message.code, c.code);
        if (c.result == 0) {
            EXPECT_EQ(current_message.header, 0) << "answered without data";
            EXPECT_EQ(current_message.pending, 1);
        }
    }
    // relay_handle sends the answer back on the host's port; lines are dropped.
    EXPECT_EQ(relay_handle(SLOT_FTDIB, frame_of(35, {4, 5}).data(), KIND_FRAME), 0);
    EXPECT_EQ(hex(drain(peer[SLOT_FTDIB])), hex(frame_of(36, {})));
    EXPECT_EQ(relay_handle(SLOT_FTDIB, reinterpret_cast<const uint8_t*>("$ASC:x"), KIND_ASC), -1);
    EXPECT_EQ(relay_handle(SLOT_FTDIB, frame_of(35, {}, 17).data(), KIND_FRAME), -2);
    EXPECT_TRUE(drain(peer[SLOT_FTDIB], 0).empty());
    EXPECT_TRUE(drain(peer[SLOT_SUPERB], 0).empty());
}

// Forwarded requests: the tested unit's answer (or, for 58, the host's own
// data with code 59) goes back; no answer within 5 polls gives nothing.
TEST_F(SelftestLink, RelayForwards) {
    struct Case {
        Bytes request;
        Bytes tested_answer;  // empty: silent
        int result;
        Bytes to_host;
    } cases[] = {
        {frame_of(56, {'-', 'x'}), frame_of(57, {'-', 'x', 0, 0, 0, 0, 0, 0}), 0, frame_of(57, {'-', 'x', 0, 0, 0, 0, 0, 0})},
        {frame_of(64, {}), frame_of(65, {'S', 'N', '0', '1', '2', '3', '4', '5'}), 0,
         frame_of(65, {'S', 'N', '0', '1', '2', '3', '4', '5'})},
        {frame_of(58, {7, 7}), frame_of(59, {1}), 0, frame_of(59, {7, 7})},
        {frame_of(72, {}), frame_of(73, {}), 0, frame_of(73, {})},
        {frame_of(66, {1, 2, 3, 4, 5, 6, 7, 8}), frame_of(69, {}), -1, {}},  // not the matching answer
        {frame_of(70, {}), {}, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.request[4]));
        sleeps = 0;
        Bytes forwarded;
        on_sleep = [&](int n) {
            if (n == 1) {
                forwarded = drain(peer[SLOT_SUPERB], 0);
                if (!c.tested_answer.empty()) put(peer[SLOT_SUPERB], c.tested_answer);
            }
        };
        EXPECT_EQ(relay_handle(SLOT_FTDIB, c.request.data(), KIND_FRAME), c.result);
        EXPECT_EQ(hex(forwarded), hex(c.request));
        EXPECT_EQ(hex(drain(peer[SLOT_FTDIB], 10)), hex(c.to_host));
        EXPECT_EQ(sleeps, c.result == 0 ? 1 : 6) << "a silent tested unit is polled 6 times";
    }
}

TEST_F(SelftestLink, ExchangeBudgets) {
    const Bytes request = frame_of(9, {0});
    // Budget 255: send and return at once (the zero data byte included).
    EXPECT_EQ(exchange_message(SLOT_SUPERB, request.data(), KIND_FRAME, 255), -1);
    EXPECT_EQ(hex(drain(peer[SLOT_SUPERB])), hex(request));
    EXPECT_EQ(sleeps, 0);

    // Budget 3 against a silent peer: 4 polls, a sleep after each.
    make_request(LINK_ADDRESS, 9, 1, request.data() + 5, &current_message);
    EXPECT_EQ(exchange_message(SLOT_SUPERB, request.data(), KIND_FRAME, 3), -1);
    EXPECT_EQ(sleeps, 4);
    // The answer after the third sleep is found by the fourth poll; after
    // the fourth sleep there is no further poll.
    for (int when : {3, 4}) {
        sleeps = 0;
        make_request(LINK_ADDRESS, 9, 1, request.data() + 5, &current_message);
        on_sleep = [&](int n) {
            if (n == when) put(peer[SLOT_SUPERB], frame_of(10, {1}));
        };
        EXPECT_EQ(exchange_message(SLOT_SUPERB, request.data(), KIND_FRAME, 3), when == 3 ? 0 : -1) << when;
        drain(peer[SLOT_SUPERB], 0);
        drain(port_slots[SLOT_SUPERB], 0);
    }

    // A text line as the prepared message: written up to its zero.
    sleeps = 0;
    on_sleep = nullptr;
    EXPECT_EQ(exchange_message(SLOT_FTDIA, reinterpret_cast<const uint8_t*>("$SLV:hi\r\n"), KIND_SLV, 0), -1);
    EXPECT_EQ(str(drain(peer[SLOT_FTDIA])), "$SLV:hi\r\n");
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(exchange_message(SLOT_FTDIA, request.data(), 0, 0), -1);
    EXPECT_TRUE(drain(peer[SLOT_FTDIA], 0).empty());

    // The exchange also ends with a request of the peer that it served.
    sleeps = 0;
    make_request(LINK_ADDRESS, 1, 1, request.data() + 5, &current_message);
    put(peer[SLOT_SUPERB], frame_of(35, {}));
    EXPECT_EQ(exchange_message(SLOT_SUPERB, frame_of(1, {1}).data(), KIND_FRAME, 3), 0);
    EXPECT_EQ(hex(drain(peer[SLOT_SUPERB])), hex(cat_bytes(frame_of(1, {1}), frame_of(36, {}))));
    EXPECT_EQ(sleeps, 0);
}

// A Golden unit's exchange ends only with the answer its request awaits:
// requests, lines and wrong answers from the tested side are dropped, never
// served, so nothing runs and nothing goes back.
TEST_F(SelftestLink, GoldenExchangeTakesOnlyTheAwaitedAnswer) {
    // Only requests whose handlers stay inside this process (their commands
    // are recorded): the ones that start programs or write files are tried
    // on the bench.
    const Bytes hostile = cat_bytes(cat_bytes(cat_bytes(frame_of(37), frame_of(39)), cat_bytes(frame_of(72), frame_of(35))),
                                    cat_bytes(text("$ASC:abc\r\n"), frame_of(54)));
    const Bytes guard_bytes(guard_a, guard_a + GUARD_SIZE);
    struct Case {
        const char* name;
        uint8_t request;
        Bytes from_tested;
        int result;
        uint8_t code_after;  // of current_message
    } cases[] = {
        {"requests and a line instead of 36", 35, hostile, -1, 35},
        {"wrong answers to 35", 35, cat_bytes(cat_bytes(frame_of(38), frame_of(40)), frame_of(36, {}, 17)), -1, 35},
        {"requests, then 36", 35, cat_bytes(hostile, frame_of(36)), 0, 35},
        {"41 mirrored and 43 before 42", 41, cat_bytes(cat_bytes(frame_of(41, guard_bytes), frame_of(43)), frame_of(42)),
         0, 41},
        {"61 and 35 before 63", 62, cat_bytes(cat_bytes(frame_of(61, {1}), frame_of(35)), frame_of(63, {1})), 0, 63},
        {"37 instead of 2", 1, frame_of(37), -1, 1},
    };
    on_sleep = [&](int n) {
        // A unit that powered off idles for ever: stop here.
        if (n > 20) {
            ADD_FAILURE() << "still sleeping; commands: " << (commands.empty() ? "" : commands.front());
            _exit(1);
        }
    };
    for (uint8_t role : {ROLE_GOLDEN_AUTO, ROLE_GOLDEN_RELAY}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", role " + std::to_string(role));
            unit_role = role;
            commands.clear();
            sleeps = 0;
            make_request(LINK_ADDRESS, c.request, 0, nullptr, &current_message);
            const Bytes request = frame_of(c.request);
            put(peer[SLOT_SUPERB], c.from_tested);
            EXPECT_EQ(exchange_message(SLOT_SUPERB, request.data(), KIND_FRAME, 3), c.result);
            EXPECT_EQ(sleeps, c.result == 0 ? 0 : 4);
            EXPECT_EQ(current_message.code, c.code_after);
            EXPECT_EQ(hex(drain(peer[SLOT_SUPERB])), hex(request)) << "nothing answered, nothing echoed";
            EXPECT_EQ(commands, std::vector<std::string>{});
            for (int fd : peer) EXPECT_TRUE(drain(fd, 0).empty());
        }
    }
    // The tested unit's "$RTM:" lines still reach the console, and the
    // exchange goes on waiting for its answer.
    unit_role = ROLE_GOLDEN_AUTO;
    make_request(LINK_ADDRESS, 1, 0, nullptr, &current_message);
    put(peer[SLOT_SUPERB], cat_bytes(text("$RTM:usb\r\n"), frame_of(2, {1})));
    EXPECT_EQ(exchange_message(SLOT_SUPERB, frame_of(1).data(), KIND_FRAME, 3), 0);
    EXPECT_EQ(current_message.data[0], 1);
    EXPECT_EQ(str(drain(peer[SLOT_FTDIB])), "$SLV:$RTM:usb\r\n\r\n");
}

// During a forward the relay takes only the tested unit's answer to it: a
// request from the tested side is neither served nor forwarded again, and
// the host gets the answer, or nothing. (54, which starts a Golden test
// run, is tried on the bench.)
TEST_F(SelftestLink, RelayForwardObeysNothingFromTheTestedSide) {
    unit_role = ROLE_GOLDEN_RELAY;
    Bytes flood;
    for (int i = 0; i < 300; ++i) flood = cat_bytes(flood, frame_of(64));
    struct Case {
        const char* name;
        Bytes from_tested;
        Bytes to_host;
    } cases[] = {
        {"39 instead of 65", frame_of(39), {}},
        {"37 instead of 65", frame_of(37), {}},
        {"35 and a line, then 65", cat_bytes(cat_bytes(frame_of(35), text("$ASC:x\r\n")), frame_of(65, text("SN000001"))),
         frame_of(65, text("SN000001"))},
        {"a flood of 64", flood, {}},
    };
    on_sleep = [&](int n) {
        // A relay that powered off idles for ever; nested forwards sleep on.
        if (n > 20) {
            ADD_FAILURE() << "still sleeping; commands: " << (commands.empty() ? "" : commands.front());
            _exit(1);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        commands.clear();
        sleeps = 0;
        put(peer[SLOT_SUPERB], c.from_tested);
        const int result = relay_handle(SLOT_FTDIB, frame_of(64).data(), KIND_FRAME);
        EXPECT_EQ(result, c.to_host.empty() ? -1 : 0);
        EXPECT_EQ(hex(drain(peer[SLOT_FTDIB], 10)), hex(c.to_host));
        EXPECT_EQ(hex(drain(peer[SLOT_SUPERB], 10)), hex(frame_of(64))) << "forwarded once, nothing answered";
        EXPECT_EQ(commands, std::vector<std::string>{});
        drain(port_slots[SLOT_SUPERB], 0);
    }
}

TEST_F(SelftestLink, WaitForEcho) {
    message_record expected;
    make_request(LINK_ADDRESS, 43, 0, nullptr, &expected);
    // Budget 30: 31 polls and 30 sleeps.
    EXPECT_EQ(wait_for_echo(SLOT_FTDIB, &expected, 30), -1);
    EXPECT_EQ(sleeps, 30);
    sleeps = 0;
    on_sleep = [&](int n) {
        if (n == 30) put(peer[SLOT_FTDIB], frame_of(43, {}));
    };
    EXPECT_EQ(wait_for_echo(SLOT_FTDIB, &expected, 30), 0);
    // Budget 0: no limit.
    sleeps = 0;
    on_sleep = [&](int n) {
        if (n == 100) put(peer[SLOT_FTDIB], frame_of(43, {}));
    };
    EXPECT_EQ(wait_for_echo(SLOT_FTDIB, &expected, 0), 0);
    EXPECT_EQ(sleeps, 100);
    // Lines and other frames are dropped, not dispatched.
    sleeps = 0;
    on_sleep = nullptr;
    put(peer[SLOT_FTDIB], text("$ASC:abc\r\n"));
    put(peer[SLOT_FTDIB], frame_of(35, {}));
    put(peer[SLOT_FTDIB], frame_of(43, {}, 17));
    put(peer[SLOT_FTDIB], frame_of(43, {}));
    EXPECT_EQ(wait_for_echo(SLOT_FTDIB, &expected, 2), 0);
    EXPECT_EQ(sleeps, 0);
    for (int fd : peer) EXPECT_TRUE(drain(fd, 0).empty());
}

TEST_F(SelftestLink, StatusOutput) {
    // A packet socket on slot 2 shows every write apart.
    close_port(SLOT_FTDIB);
    close(peer[SLOT_FTDIB]);
    make_pair(SOCK_SEQPACKET, &port_slots[SLOT_FTDIB], &peer[SLOT_FTDIB]);
    unit_role = ROLE_TESTED_UNIT;
    print_status("fw: 1.04\n");
    EXPECT_EQ(packets(peer[SLOT_FTDIB]), std::vector<std::string>{"$SLV:fw: 1.04\n\r\n"});
    print_rtm_line("ETH open file faill");
    EXPECT_EQ(packets(peer[SLOT_FTDIB]), std::vector<std::string>{"$RTM:ETH open file faill\r\n"});

    // Too long for 256 bytes with tag and line end: cut to fit.
    const std::string long_text(400, 'L');
    print_status(long_text.c_str());
    EXPECT_EQ(packets(peer[SLOT_FTDIB]), std::vector<std::string>{"$SLV:" + long_text.substr(0, 249) + "\r\n"});

    // Slot 2 closed: dropped.
    close_port(SLOT_FTDIB);
    print_status("nobody");
    print_rtm_line("nobody");
    EXPECT_TRUE(drain(peer[SLOT_FTDIB], 0).empty());

    // Standalone: the text as it is on standard output, nothing on a port.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    fflush(stdout);
    const int saved = dup(1);
    dup2(pipefd[1], 1);
    unit_role = ROLE_STANDALONE;
    close(peer[SLOT_FTDIB]);
    make_pair(SOCK_STREAM, &port_slots[SLOT_FTDIB], &peer[SLOT_FTDIB]);  // an open slot 2 changes nothing
    print_status("MAC read pass.\n");
    print_rtm_line("not sent");
    dup2(saved, 1);
    close(saved);
    close(pipefd[1]);
    EXPECT_EQ(str(drain(pipefd[0])), "MAC read pass.\n");
    close(pipefd[0]);
    for (int fd : peer) EXPECT_TRUE(drain(fd, 0).empty());
}

TEST_F(SelftestLink, PortSetUp) {
    int master = -1;
    int slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);

    termios before;
    termios after;
    std::memset(&before, 0, sizeof before);
    std::memset(&after, 0, sizeof after);
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    EXPECT_FALSE(set_port_speed(slave, 14400));
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "a refused speed changes nothing";
    for (int baud : {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 300}) EXPECT_TRUE(set_port_speed(slave, baud));

    EXPECT_FALSE(set_port_format(slave, 6, 1, 'N'));
    EXPECT_FALSE(set_port_format(slave, 8, 3, 'N'));
    EXPECT_FALSE(set_port_format(slave, 8, 1, 'X'));
    // (A pseudo-terminal keeps 8 bits without parity whatever is asked.)
    EXPECT_TRUE(set_port_format(slave, 7, 2, 'e'));
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_cflag & CSTOPB);
    EXPECT_TRUE(set_port_format(slave, 8, 1, 'O'));
    EXPECT_TRUE(set_port_format(slave, 8, 1, 'n'));
    EXPECT_TRUE(set_port_format(slave, 8, 1, 's'));
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_iflag, 0u);
    EXPECT_EQ(after.c_oflag, 0u);
    EXPECT_EQ(after.c_lflag, 0u);
    EXPECT_EQ(after.c_cc[VTIME], 150);
    EXPECT_EQ(after.c_cc[VMIN], 0);
    EXPECT_FALSE(set_port_speed(port_slots[SLOT_SUPERB], 115200)) << "not a terminal";

    // open_port drains what was waiting; open_port_nodrain keeps it; an
    // open slot is left alone; a path that does not open leaves the slot 0.
    close_all_ports(port_slots);
    put(master, text("stale"));
    usleep(20000);
    open_port(SLOT_FTDIA, name);
    ASSERT_NE(port_slots[SLOT_FTDIA], 0);
    const int fd = port_slots[SLOT_FTDIA];
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
    uint8_t buf[256];
    EXPECT_LE(read_port_chunk(SLOT_FTDIA, buf, 128), 0);
    open_port(SLOT_FTDIA, name);
    EXPECT_EQ(port_slots[SLOT_FTDIA], fd);

    open_port_nodrain(SLOT_FTDIB, name);
    ASSERT_NE(port_slots[SLOT_FTDIB], 0);
    put(master, text("kept"));
    usleep(20000);
    EXPECT_EQ(read_port_chunk(SLOT_FTDIB, buf, 128), 4);

    // Reads are bounded by the room given, and never above 128 bytes.
    put(master, Bytes(300, 'r'));
    usleep(20000);
    EXPECT_EQ(read_port_chunk(SLOT_FTDIB, buf, 10), 10);
    EXPECT_EQ(read_port_chunk(SLOT_FTDIB, buf, 250), 128);
    close_port(SLOT_FTDIB);
    EXPECT_EQ(port_slots[SLOT_FTDIB], 0);
    EXPECT_EQ(read_port_chunk(SLOT_FTDIB, buf, 128), -1);

    open_port(SLOT_SUPERB, "/nonexistent/ttyS1");
    EXPECT_EQ(port_slots[SLOT_SUPERB], 0);
    open_port(SLOT_SUPERB, "/dev/null");  // opens, but is no terminal
    EXPECT_EQ(port_slots[SLOT_SUPERB], 0);
    close_all_ports(port_slots);
    close(master);
    close(slave);
}

// A port whose far end is gone reads the end of input: its slot is closed
// (to be opened again later, not read in a loop), and the other ports are
// served as before.
TEST_F(SelftestLink, HungUpPortIsClosed) {
    unit_role = ROLE_TESTED_UNIT;
    close(peer[SLOT_FTDIA]);
    peer[SLOT_FTDIA] = -1;
    put(peer[SLOT_SUPERB], frame_of(35, {1}));
    poll_ports(port_slots);
    EXPECT_EQ(port_slots[SLOT_FTDIA], 0);
    EXPECT_EQ(hex(drain(peer[SLOT_SUPERB])), hex(frame_of(36, {1})));
    put(peer[SLOT_FTDIB], frame_of(35, {2}));
    poll_ports(port_slots);
    EXPECT_EQ(hex(drain(peer[SLOT_FTDIB])), hex(frame_of(36, {2})));
    close_port(SLOT_FTDIA);  // closed on purpose now: never opened again here
}

// The service reads every open port and answers on the port a request came
// from; noise and a damaged frame do not block a port.
TEST_F(SelftestLink, PollPortsAnswersAfterNoise) {
    unit_role = ROLE_TESTED_UNIT;
    Bytes bad = frame_of(35, {1});
    bad[2] ^= 0x30;
    Bytes noise;
    for (int i = 0; i < 2048; ++i) noise.push_back(static_cast<uint8_t>((i * 37 + 11) ^ (i >> 3)));
    put(peer[SLOT_SUPERB], bad);
    put(peer[SLOT_SUPERB], frame_of(35, {2}));
    for (size_t at = 0; at < noise.size(); at += 500) {
        put(peer[SLOT_FTDIA], Bytes(noise.begin() + at, noise.begin() + std::min(noise.size(), at + 500)));
    }
    put(peer[SLOT_FTDIA], Bytes(FRAME_MAX, 0xFF));
    put(peer[SLOT_FTDIA], frame_of(35, {3}));
    put(peer[SLOT_FTDIB], text("$ASC:hello\r\n"));
    for (int i = 0; i < 40; ++i) poll_ports(port_slots);
    EXPECT_EQ(hex(drain(peer[SLOT_FTDIA])), hex(frame_of(36, {3})));
    EXPECT_EQ(hex(drain(peer[SLOT_SUPERB])), hex(cat_bytes(frame_of(36, {2}), text("$SLV:hello"))));
    EXPECT_TRUE(drain(peer[SLOT_FTDIB], 0).empty());
}

}  // namespace
