/*
 * Checks the seat-switch monitor's decisions as plain function calls, with no process or USB
 * device involved. Tables feed in argument lists, result codes and message buffers, and the tests
 * compare the settings, next states, actions and text that come back. Together they follow the
 * monitor's path: read the arguments, search, clear the halt, wait, judge the message, then choose
 * the script call. Each case stands alone, as no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "seatswitch_logic.h"

using namespace seatswitch;

namespace {

struct ArgCase {
    std::vector<std::string> args;
    int timeout;
    int display;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of ArgCase.
// The quotes keep an empty argument visible in a failure message.
void PrintTo(const ArgCase& c, std::ostream* os) {
    *os << "args";
    for (const auto& a : c.args) *os << " '" << a << "'";
}

class SeatSwitchArguments : public testing::TestWithParam<ArgCase> {};

TEST_P(SeatSwitchArguments, AreRead) {
    const ArgCase& c = GetParam();
    // Slot 0 holds the program name, so argc is one more than the number of arguments. The
    // pointers borrow from the strings in c.args, which must outlive the call.
    std::vector<const char*> argv{"slv_seatswitch"};
    for (const auto& a : c.args) argv.push_back(a.c_str());
    settings s = read_arguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(s.global_timeout, c.timeout);
    EXPECT_EQ(s.display_state, c.display);
}

// Leading digits count and the rest is dropped: "12ms" gives 12 and "abc" gives 0. A negative
// limit falls back to 1000, while 0 is kept as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeatSwitchArguments,
    testing::Values(ArgCase{{}, 1000, 1}, ArgCase{{"-5"}, 1000, 1}, ArgCase{{"0"}, 0, 1},
                    ArgCase{{"abc"}, 0, 1}, ArgCase{{"250"}, 250, 1}, ArgCase{{"12ms"}, 12, 1},
                    ArgCase{{"-5", "0"}, 1000, 0}, ArgCase{{"100", "7"}, 100, 7},
                    ArgCase{{"0", "abc"}, 0, 0},
                    // The display is read only when exactly two arguments are given.
                    ArgCase{{"100", "0", "x"}, 100, 1}));

TEST(SeatSwitchStateName, ForEveryValue) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "STATE_INVALID"},
        {1, "STATE_DEVICE_NOT_FOUND"},
        {2, "STATE_DEVICE_FOUND"},
        {3, "STATE_WAIT_FOR_MESSAGE"},
        {4, "STATE_OPERATIONAL_FAILURE"},
        {5, "*** INVALID - UNKNOWN ***"},
        {-1, "*** INVALID - UNKNOWN ***"},
    };
    for (const auto& c : cases) EXPECT_EQ(state_name(c.first), c.second) << c.first;
}

// The second argument matters only once the device is found: 3 is accepted, while 8, 2 and the
// negative -5 lead to the failure state.
TEST(SeatSwitchTransitions, AfterSearch) {
    EXPECT_EQ(state_after_search(false, 3), STATE_DEVICE_NOT_FOUND);
    EXPECT_EQ(state_after_search(true, 3), STATE_DEVICE_FOUND);
    EXPECT_EQ(state_after_search(true, 8), STATE_OPERATIONAL_FAILURE);
    EXPECT_EQ(state_after_search(true, 2), STATE_OPERATIONAL_FAILURE);
    EXPECT_EQ(state_after_search(true, -5), STATE_OPERATIONAL_FAILURE);
}

// Both functions must agree on every code here. Besides 0, only -7, libusb's timeout, keeps the
// monitor waiting.
TEST(SeatSwitchTransitions, AfterClearHaltAndWait) {
    const std::vector<std::pair<int, int>> cases = {
        {0, STATE_WAIT_FOR_MESSAGE},      {-7, STATE_WAIT_FOR_MESSAGE},
        {-9, STATE_OPERATIONAL_FAILURE},  {-4, STATE_OPERATIONAL_FAILURE},
        {-8, STATE_OPERATIONAL_FAILURE},  {-1, STATE_OPERATIONAL_FAILURE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(state_after_clear_halt(c.first), c.second) << c.first;
        EXPECT_EQ(state_after_wait(c.first), c.second) << c.first;
    }
}

struct MessageCase {
    std::vector<uint8_t> buffer;  // 6 bytes as the buffer holds them
    int received;
    bool show;
    bool notify;
    // Compared only when notify is set; the 0 in the other cases is a filler.
    uint8_t switch_state;
};

void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << c.received << " bytes of";
    // Prints three bytes even when fewer were received, so leftover bytes show up too.
    for (int i = 0; i < 3; ++i) *os << " " << static_cast<int>(c.buffer[i]);
}

class SeatSwitchMessages : public testing::TestWithParam<MessageCase> {};

TEST_P(SeatSwitchMessages, AreHandled) {
    const MessageCase& c = GetParam();
    message_action a = handle_message(c.buffer.data(), c.received, 3);
    EXPECT_EQ(a.show, c.show);
    EXPECT_EQ(a.notify, c.notify);
    if (c.notify) {
        EXPECT_EQ(a.switch_state, c.switch_state);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeatSwitchMessages,
    testing::Values(MessageCase{{0x55, 0x31, 0x00, 0, 0, 0}, 3, true, true, 0x00},
                    MessageCase{{0x55, 0x31, 0x01, 0, 0, 0}, 3, true, true, 0x01},
                    MessageCase{{0x55, 0x31, 0xFF, 0, 0, 0}, 3, true, true, 0xFF},
                    MessageCase{{0x55, 0x30, 0x01, 0, 0, 0}, 3, true, false, 0},
                    MessageCase{{0x54, 0x31, 0x00, 0, 0, 0}, 3, true, false, 0},
                    // Short transfers: the third byte is left from an earlier
                    // message and must not be acted on.
                    MessageCase{{0x55, 0x31, 0x00, 0, 0, 0}, 2, false, false, 0},
                    MessageCase{{0x55, 0x31, 0x01, 0, 0, 0}, 1, false, false, 0},
                    MessageCase{{0x55, 0x31, 0x01, 0, 0, 0}, 0, false, false, 0}));

// The argument is inverted: state 0x00 passes 1, and each nonzero state tried passes 0.
TEST(SeatSwitchNotification, CommandPerSwitchState) {
    EXPECT_STREQ(notification_command(0x00), "/usr/bin/seat_switch_notification.sh 1");
    for (uint8_t v : {0x01, 0x02, 0x80, 0xFF})
        EXPECT_STREQ(notification_command(v), "/usr/bin/seat_switch_notification.sh 0") << int(v);
}

TEST(SeatSwitchMessageLine, ShowsThreeBytesInUpperCaseHex) {
    const uint8_t buffer[6] = {0x55, 0x31, 0xab, 0x77, 0x77, 0x77};
    char line[64];
    int n = format_message(line, sizeof line, buffer);
    EXPECT_EQ(std::string(line), "MESSAGE: 0x55 0x31 0xAB\n");
    // 9 characters of "MESSAGE: ", 14 of hex with spaces and the newline make 24; the terminating
    // zero is not counted.
    EXPECT_EQ(n, 24);
}

}  // namespace
