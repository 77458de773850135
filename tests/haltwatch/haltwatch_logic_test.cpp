/*
 * Checks the decision functions of the halt watcher with values held in memory, so no device or
 * input node is opened. The tests follow a run from its time limit argument, through the state
 * chosen after each step, to the key record it sends. Halt messages go through both the recogniser
 * and the state function from one table, which keeps the two in agreement. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "haltwatch_logic.h"

using namespace haltwatch;

namespace {

TEST(HaltWatchTimeout, IsRead) {
    // A missing or negative argument gives 1000, but an explicit 0 stays 0. Leading digits count,
    // so "40x" gives 40 and "abc" gives 0.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{}, 1000},    {{"-1"}, 1000},       {{"-5"}, 1000}, {{"0"}, 0},
        {{"abc"}, 0},  {{"250"}, 250},       {{"40x"}, 40},
        {{"250", "7", "9"}, 250},  // further arguments are ignored
    };
    for (const auto& c : cases) {
        // The program name fills index 0, so the first real argument sits at index 1. The pointers
        // added below borrow from the case's strings, which outlive argv.
        std::vector<const char*> argv{"slv_haltwatch"};
        for (const auto& a : c.first) argv.push_back(a.c_str());
        EXPECT_EQ(read_timeout(static_cast<int>(argv.size()), argv.data()), c.second)
            << (c.first.empty() ? "(none)" : c.first[0]);
    }
}

struct PowerCase {
    std::vector<uint8_t> buffer;
    int received;
    int packet_size;
    bool halts;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PowerCase. It reads three bytes unchecked, so each buffer needs at least three.
void PrintTo(const PowerCase& c, std::ostream* os) {
    *os << c.received << " of " << c.packet_size << " bytes:";
    for (int i = 0; i < 3; ++i) *os << " " << static_cast<int>(c.buffer[i]);
}

class HaltWatchPowerMessages : public testing::TestWithParam<PowerCase> {};

TEST_P(HaltWatchPowerMessages, AreRecognised) {
    const PowerCase& c = GetParam();
    EXPECT_EQ(is_power_message(c.buffer.data(), c.received, c.packet_size), c.halts);
    // A wait result of 0 leaves the decision to the message itself.
    EXPECT_EQ(state_after_wait(0, c.buffer.data(), c.received, c.packet_size),
              c.halts ? kStateHalt : kStateWaitForMessage);
}

// Bit 0 of the third byte decides: 0x01, 0x03 and 0xFF have it set, 0x02 and 0x00 do not. The
// first two bytes must match as well, and a transfer shorter than the packet size is refused even
// when its bytes would halt.
INSTANTIATE_TEST_SUITE_P(
    Cases, HaltWatchPowerMessages,
    testing::Values(PowerCase{{0x55, 0x30, 0x01, 0, 0, 0}, 3, 3, true},
                    PowerCase{{0x55, 0x30, 0x03, 0, 0, 0}, 3, 3, true},
                    PowerCase{{0x55, 0x30, 0xFF, 0, 0, 0}, 3, 3, true},
                    PowerCase{{0x55, 0x30, 0x02, 0, 0, 0}, 3, 3, false},
                    PowerCase{{0x55, 0x30, 0x00, 0, 0, 0}, 3, 3, false},
                    PowerCase{{0x55, 0x31, 0x01, 0, 0, 0}, 3, 3, false},
                    PowerCase{{0x54, 0x30, 0x01, 0, 0, 0}, 3, 3, false},
                    // A short transfer with a stale halt bit behind it.
                    PowerCase{{0x55, 0x30, 0x01, 0, 0, 0}, 2, 3, false},
                    PowerCase{{0x55, 0x30, 0x01, 0, 0, 0}, 3, 8, false}));

TEST(HaltWatchTransitions, AfterSearchClearAndWaitErrors) {
    EXPECT_EQ(state_after_search(false, 3), kStateDeviceNotFound);
    EXPECT_EQ(state_after_search(true, 3), kStateDeviceFound);
    EXPECT_EQ(state_after_search(true, 8), kStateOperationalFailure);
    EXPECT_EQ(state_after_search(true, -5), kStateOperationalFailure);

    // This buffer would halt after a successful wait, so the cases below show that the result code
    // is considered first.
    const uint8_t power[6] = {0x55, 0x30, 0x01, 0, 0, 0};
    const std::vector<std::pair<int, int>> cases = {
        {-7, kStateWaitForMessage},
        {-4, kStateOperationalFailure},
        {-9, kStateOperationalFailure},
        {-1, kStateOperationalFailure},
    };
    for (const auto& c : cases) {
        // An error or time limit never halts, whatever the buffer holds.
        EXPECT_EQ(state_after_wait(c.first, power, 3, 3), c.second) << c.first;
        EXPECT_EQ(state_after_clear_halt(c.first),
                  c.first == -7 ? kStateWaitForMessage : kStateOperationalFailure);
    }
    EXPECT_EQ(state_after_clear_halt(0), kStateWaitForMessage);
}

TEST(HaltWatchNodePath, FitsEveryNumber) {
    // The longer path has 18 characters, so the buffer needs at least 19 bytes with the
    // terminating zero.
    char path[kNodePathSize];
    input_node_path(path, 0);
    EXPECT_STREQ(path, "/dev/input/event0");
    input_node_path(path, 31);
    EXPECT_STREQ(path, "/dev/input/event31");
}

TEST(HaltWatchKeyBitmap, LetterRowOnly) {
    uint8_t bits[kKeyBitmapSize];
    std::memset(bits, 0, sizeof bits);
    EXPECT_FALSE(has_letter_keys(bits, sizeof bits));
    // Sets one bit at a time: key 25 is bit 1 of byte 3. A single key from 16 to 25 is enough for
    // a match.
    for (int key = 0; key < static_cast<int>(kKeyBitmapSize * 8); ++key) {
        std::memset(bits, 0, sizeof bits);
        bits[key / 8] = static_cast<uint8_t>(1u << (key % 8));
        EXPECT_EQ(has_letter_keys(bits, sizeof bits), key >= 16 && key <= 25) << key;
    }
    // A mouse: buttons and wheel, every key around the letter row but none in it.
    std::memset(bits, 0xFF, sizeof bits);
    bits[2] = 0x00;                  // keys 16..23
    bits[3] = static_cast<uint8_t>(0xFC);  // keys 24, 25 clear
    EXPECT_FALSE(has_letter_keys(bits, sizeof bits));
}

TEST(HaltWatchKeyEvent, PlatformRecordLayout) {
    // The platform's record: two time words of the kernel's long, then type,
    // code and value; 16 bytes on the unit, 24 on a 64-bit host.
    const size_t word = sizeof(__kernel_ulong_t);
    ASSERT_EQ(sizeof(input_event), 2 * word + 8);
    ASSERT_EQ(offsetof(input_event, type), 2 * word);
    ASSERT_EQ(offsetof(input_event, code), 2 * word + 2);
    ASSERT_EQ(offsetof(input_event, value), 2 * word + 4);

    for (int32_t value : {1, 0}) {
        input_event ev = key_event(116, value);
        // Comparing the whole record also proves that both time words are zero. Code 116 is 0x74,
        // stored low byte first.
        uint8_t bytes[sizeof(input_event)];
        std::memcpy(bytes, &ev, sizeof ev);
        std::vector<uint8_t> expected(2 * word, 0x00);
        const uint8_t tail[8] = {0x01, 0x00, 0x74, 0x00, static_cast<uint8_t>(value), 0, 0, 0};
        expected.insert(expected.end(), tail, tail + 8);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof bytes), expected) << value;
    }
}

}  // namespace
