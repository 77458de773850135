// The self-test tool's CAN messages and test decisions, over frames and text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "can_logic.h"

namespace {

// Fields that are not passed, reserved and type among them, stay 0. The length is independent of
// the number of data bytes, which lets a case pair a length of 12 with eight bytes.
_CAN_MSG msg(uint32_t id, uint8_t len, uint8_t flags, std::initializer_list<uint8_t> data) {
    _CAN_MSG m{};
    m.id = id;
    m.len = len;
    m.flags = flags;
    int i = 0;
    // The index is not checked against the array, so callers must pass at most eight data bytes.
    for (uint8_t b : data) m.data[i++] = b;
    return m;
}

std::string format(const _CAN_MSG& m) {
    char text[128];
    const int n = can_format_message(m, text, sizeof text);
    // The returned length leaves out the terminator and is checked on every use of this helper.
    EXPECT_EQ(n, static_cast<int>(strlen(text)));
    return text;
}

// Comparing these strings covers the whole structure, so a wrong reserved, type or unused data
// byte shows up as well as a wrong id.
std::string bytes_of(const _CAN_MSG& m) { return std::string(reinterpret_cast<const char*>(&m), sizeof m); }

TEST(CanLogic, TestMessagesAndTheLinkMarkRequest) {
    for (int t = 0; t < CAN_TEST_MESSAGES; ++t) {
        // Ids and data rise together: message 1 has id 0x11111112 and eight bytes of 2.
        const uint8_t v = static_cast<uint8_t>(t + 1);
        EXPECT_EQ(bytes_of(can_test_message(t)),
                  bytes_of(msg(0x11111111u + t, 8, 0x80, {v, v, v, v, v, v, v, v})));
    }
    EXPECT_EQ(bytes_of(can_link_mark_request()),
              bytes_of(msg(0x0CEFFF1C, 8, 0x80, {0xF0, 0x1F, 0x7D, 0x80, 0xFC, 0xFF, 0xFF, 0xFF})));
}

TEST(CanLogic, PrintedForm) {
    struct Case {
        _CAN_MSG m;
        const char* text;
    };
    // The letter follows the top bit of the flags alone: 0x80 and 0x81 print "e", 0x00 and 0x7F
    // print "s". The id is padded to eight digits, and the length is printed as stored, even 12.
    const Case cases[] = {
        {can_test_message(0), "  e 0x11111111 8 0x01 0x01 0x01 0x01 0x01 0x01 0x01 0x01 \n"},
        {msg(0x123, 2, 0x00, {0xAB, 0x0C}), "  s 0x00000123 2 0xab 0x0c \n"},
        {msg(0x1, 0, 0x7F, {}), "  s 0x00000001 0 \n"},
        {msg(0xFFFFFFFF, 1, 0x81, {0xFF}), "  e 0xffffffff 1 0xff \n"},
        // A length above 8 never shows more than the eight data bytes a frame holds.
        {msg(0x7, 12, 0x80, {1, 2, 3, 4, 5, 6, 7, 8}), "  e 0x00000007 12 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 \n"},
    };
    for (const Case& c : cases) EXPECT_EQ(format(c.m), c.text);
}

TEST(CanLogic, ReceivedFrameIsTakenFieldByField) {
    // The id comes low byte first, then length and flags. Byte 6, here 0x55, is the reserved one,
    // byte 7 is the type, and the data starts at byte 8.
    const uint8_t frame[16] = {0x78, 0x56, 0x34, 0x12, 3, 0x80, 0x55, 1, 9, 8, 7, 6, 5, 4, 3, 2};
    _CAN_MSG out;
    // The fill value occurs nowhere in the frame, so a field that still holds 0xEE was not
    // written.
    memset(&out, 0xEE, sizeof out);
    can_take_frame(frame, sizeof frame, &out);
    EXPECT_EQ(out.id, 0x12345678u);
    EXPECT_EQ(out.len, 3);
    EXPECT_EQ(out.flags, 0x80);
    EXPECT_EQ(out.type, 1);
    EXPECT_EQ(out.reserved, 0xEE);  // not taken
    EXPECT_EQ(out.data[0], 9);
    EXPECT_EQ(out.data[2], 7);
    EXPECT_EQ(out.data[3], 0xEE);  // beyond len: left as it was

    // A length above 8 is taken as 8, with all eight data bytes.
    uint8_t long_frame[16];
    memcpy(long_frame, frame, sizeof frame);
    long_frame[4] = 200;
    can_take_frame(long_frame, sizeof long_frame, &out);
    EXPECT_EQ(out.len, 8);
    EXPECT_EQ(0, memcmp(out.data, frame + 8, 8));

    // Bytes that did not come count as 0.
    _CAN_MSG short_out{};
    // Six bytes reach only through the flags. The length of 3 is kept although no data byte
    // arrived, so those data bytes read as 0.
    can_take_frame(frame, 6, &short_out);
    EXPECT_EQ(short_out.id, 0x12345678u);
    EXPECT_EQ(short_out.len, 3);
    EXPECT_EQ(short_out.type, 0);
    EXPECT_EQ(short_out.data[0], 0);
}

TEST(CanLogic, OutgoingFrameTakesOnlyIdLengthAndData) {
    // The five data bytes beyond the length, the clear flags and the reserved value of 9 are all
    // set so that it shows if any of them gets through.
    _CAN_MSG m = msg(0x42, 3, 0x00, {1, 2, 3, 4, 5, 6, 7, 8});
    m.reserved = 9;
    m.type = 0;
    // The expected frame has flags 0x80 and type 1 whatever the message held, and zeros beyond its
    // length. msg cannot set the type, hence the small function.
    EXPECT_EQ(bytes_of(can_build_frame(m)), bytes_of([] {
                  _CAN_MSG f = msg(0x42, 3, 0x80, {1, 2, 3});
                  f.type = 1;
                  return f;
              }()));
    // A length above 8 is lowered to 8 and all eight data bytes go out; the length must not run
    // past the data array.
    m.len = 11;
    const _CAN_MSG f = can_build_frame(m);
    EXPECT_EQ(f.len, 8);
    EXPECT_EQ(f.data[7], 8);
}

TEST(CanLogic, EchoAnswersTestMessagesOnly) {
    // It starts uninitialised, so the comparisons of all its bytes hold only if the answer is
    // written completely, including the fields that are 0.
    _CAN_MSG answer;
    ASSERT_TRUE(can_echo_answer(can_test_message(1), &answer));
    EXPECT_EQ(bytes_of(answer), bytes_of(msg(0x11111112, 8, 0, {3, 3, 3, 3, 3, 3, 3, 3})));
    // Every one of the eight bytes goes up by one, modulo 256.
    ASSERT_TRUE(can_echo_answer(msg(0x11111113, 2, 0x80, {0xFF, 0x10, 0, 0, 0, 0, 0, 0xFE}), &answer));
    // The length of 2 is kept as it came and does not limit the increment; the last byte still
    // goes from 0xFE to 0xFF.
    EXPECT_EQ(bytes_of(answer), bytes_of(msg(0x11111113, 2, 0, {0x00, 0x11, 1, 1, 1, 1, 1, 0xFF})));
    // 0x11111110 and 0x11111114 lie just outside the three test ids and guard both ends of the
    // range.
    for (uint32_t id : {0x123u, 0x11111110u, 0x11111114u, 0x0CEFFF1Cu}) {
        EXPECT_FALSE(can_echo_answer(msg(id, 8, 0x80, {1}), &answer)) << id;
    }
}

TEST(CanLogic, EchoIsRecognisedByIdAndFirstByte) {
    const _CAN_MSG t1 = can_test_message(0);
    // The sent message starts with 1, so 2 makes it an echo; length, flags and the other data
    // bytes do not matter. A sender that hears its own unchanged frame must not take it for one.
    EXPECT_TRUE(can_is_echo_of(t1, msg(0x11111111, 8, 0x80, {2})));
    EXPECT_TRUE(can_is_echo_of(t1, msg(0x11111111, 1, 0x00, {2, 9})));
    EXPECT_FALSE(can_is_echo_of(t1, t1));
    EXPECT_FALSE(can_is_echo_of(t1, msg(0x11111112, 8, 0x80, {2})));
    // The sum has to be cut to eight bits before comparing, or 0xFF + 1 would never equal 0x00.
    EXPECT_TRUE(can_is_echo_of(msg(5, 1, 0, {0xFF}), msg(5, 1, 0, {0x00})));
}

TEST(CanLogic, CrossChannelVerdicts) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, _CAN_MSG>> received;  // slot, message
        const char* verdicts[3];                         // expect_silence false
    };
    const _CAN_MSG t1 = can_test_message(0), t2 = can_test_message(1), t3 = can_test_message(2);
    const char* pass = " test pass.\n";
    const char* fail = " test fail!!!!!!\n";
    // In these cases entry 0 passes after T1 or T2 on channel 0, and entry 1 after T2 on either
    // channel. The entries are thus not one per channel: T1 on channel 1 changes nothing. At 256
    // receptions the counter is back at 0, which reads as nothing received.
    const Case cases[] = {
        {"nothing received", {}, {fail, fail, fail}},
        {"T1 on channel 1 only (one bus, no echo of one's own frames)", {{1, t1}}, {fail, fail, fail}},
        {"T1 on both channels", {{0, t1}, {1, t1}}, {pass, fail, fail}},
        {"T1 on channel 0, T2 on channel 1", {{0, t1}, {1, t2}}, {pass, pass, fail}},
        {"T2 on channel 0 counts for channel 0 and for T2", {{0, t2}, {1, t1}}, {pass, pass, fail}},
        {"T3 is seen but the third entry is never received", {{0, t3}, {1, t3}}, {fail, fail, fail}},
        {"an echo (data byte 0 plus one) is no test message", {{0, msg(0x11111111, 8, 0x80, {2})}}, {fail, fail, fail}},
        {"256 receptions wrap the 8-bit counter",
         std::vector<std::pair<int, _CAN_MSG>>(256, {0, t1}), {fail, fail, fail}},
    };
    for (const Case& c : cases) {
        can_cross_counts counts{};
        for (const auto& [slot, m] : c.received) can_cross_count(&counts, slot, m);
        for (int entry = 0; entry < 3; ++entry) {
            EXPECT_STREQ(can_cross_verdict(counts, entry, false), c.verdicts[entry]) << c.what << " entry " << entry;
            // Expecting silence turns each verdict round. The test compares pointers, not text, so
            // the table must use the pass and fail variables themselves.
            EXPECT_STREQ(can_cross_verdict(counts, entry, true), c.verdicts[entry] == pass ? fail : pass)
                << c.what << " entry " << entry;
        }
    }
}

TEST(CanLogic, NumberedMessagesOfTheRateTest) {
    // Only the low byte of the count is stored: 300 is 0x012C, so 0x2C, or 44, remains. The reader
    // of the count still combines four bytes, low byte first, as the case with 0x04030201 shows.
    EXPECT_EQ(bytes_of(can_numbered_message(0, 300)), bytes_of(msg(0x11111111, 8, 0x80, {0, 0, 0, 0, 44, 0, 0, 0})));
    const _CAN_MSG m = can_numbered_message(0x01020304, 5);
    EXPECT_EQ(bytes_of(m), bytes_of(msg(0x11111111, 8, 0x80, {4, 3, 2, 1, 5, 0, 0, 0})));
    EXPECT_EQ(can_sequence_number(m), 0x01020304u);
    EXPECT_EQ(can_package_count(m), 5u);
    EXPECT_EQ(can_package_count(msg(0, 8, 0, {0, 0, 0, 0, 1, 2, 3, 4})), 0x04030201u);
    EXPECT_EQ(can_numbered_message(1, -2).data[4], 0xFE);
}

TEST(CanLogic, RatePause) {
    // The pause is one million microseconds divided by the rate, with the remainder dropped:
    // 1000000 / 300 = 3333. Above a million per second it becomes 0, a valid result, so only -1
    // means refusal.
    EXPECT_EQ(can_rate_pause_us(1), 1000000);
    EXPECT_EQ(can_rate_pause_us(300), 3333);
    EXPECT_EQ(can_rate_pause_us(2000000), 0);
    EXPECT_EQ(can_rate_pause_us(0), -1);   // refused, not divided by
    EXPECT_EQ(can_rate_pause_us(-2), -1);  // a rate that was no decimal number
}

TEST(CanLogic, ForwardingPipeNeverBlocksAndDropsWhatDoesNotFit) {
    int fds[2];
    ASSERT_TRUE(can_make_pipe(fds));
    // Only the writing end is non-blocking: a full pipe must not hold up the writer, while a
    // reader may wait for data. Both ends close on exec, so a program started later does not
    // inherit them.
    EXPECT_TRUE(fcntl(fds[1], F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
    // Larger than the default where the system allows it.
    EXPECT_GT(fcntl(fds[1], F_GETPIPE_SZ), 65536);

    // Shrunk to one page (256 frames), it takes 256 frames whole and drops the rest.
    ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    int kept = 0;
    for (uint32_t i = 0; i < 300; ++i) {
        const _CAN_MSG m = can_numbered_message(i, 0);
        // Nobody reads during this loop, so the last 44 of the 300 frames find the pipe full and
        // must be refused at once, without leaving part of a frame behind.
        if (can_pipe_put(fds[1], reinterpret_cast<const unsigned char*>(&m), sizeof m)) kept++;
    }
    EXPECT_EQ(kept, 256);
    // What is in the pipe is frames 0 to 255, each whole, in order.
    for (uint32_t i = 0; i < 256; ++i) {
        _CAN_MSG m;
        // The reading end blocks when the pipe is empty, so the loop takes just the 256 frames
        // that were kept. A partly written frame would shift every number after it.
        ASSERT_EQ(read(fds[0], &m, sizeof m), 16);
        ASSERT_EQ(can_sequence_number(m), i);
    }
    // Room again: the next frame goes in.
    const _CAN_MSG m = can_test_message(0);
    // The size of 40 is larger than the message, so it must be cut to 16 before anything is read
    // from m.
    EXPECT_TRUE(can_pipe_put(fds[1], reinterpret_cast<const unsigned char*>(&m), 40));  // never more than a frame
    unsigned char back[64];
    // The buffer has room for more than one frame, so extra bytes in the pipe would show as a
    // count above 16.
    EXPECT_EQ(read(fds[0], back, sizeof back), 16);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
