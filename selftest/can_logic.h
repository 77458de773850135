// The self-test tool's CAN messages and the decisions of its CAN tests, as
// functions over frames and text, apart from the channels and the clock.
#ifndef SELFTEST_CAN_LOGIC_H
#define SELFTEST_CAN_LOGIC_H

#include <cstddef>
#include <cstdint>

#include "can_msg.h"

// Test messages T1, T2, T3: len 8, flags 0x80, ids 0x11111111 to 0x11111113,
// eight data bytes 0x01, 0x02 or 0x03.
constexpr int CAN_TEST_MESSAGES = 3;
_CAN_MSG can_test_message(int index);  // index 0 (T1) to 2 (T3)
bool can_is_test_id(uint32_t id);

// The link-mark request (id 0x0CEFFF1C) and the id of its answer.
constexpr uint32_t CAN_LINK_MARK_REQUEST_ID = 0x0CEFFF1C;
constexpr uint32_t CAN_LINK_MARK_ANSWER_ID = 0x0CEF1C1D;
_CAN_MSG can_link_mark_request();

// The frame that goes out for a message: its id and len (at most 8), flags
// 0x80, reserved 0, type 1, its first len data bytes and zeros after them.
_CAN_MSG can_build_frame(const _CAN_MSG& msg);

// Takes a received frame (n bytes, at most 16; missing bytes count as 0)
// into out: id, flags, type, len and the first len data bytes. A len above 8
// is taken as 8. Other bytes of out are left as they were.
void can_take_frame(const unsigned char* bytes, size_t n, _CAN_MSG* out);

// The text that shows a message: "  e 0x11111111 8 0x01 ... \n" (letter e for
// an extended id, s otherwise; at most 8 data bytes). Returns its length.
int can_format_message(const _CAN_MSG& msg, char* text, size_t size);

// The tested unit's echo: for a test message, the same id and len with each
// of the eight data bytes plus one; false for any other message.
bool can_echo_answer(const _CAN_MSG& received, _CAN_MSG* answer);
// Whether a received message is the echo of a sent one (same id, data byte 0
// one above the sent one).
bool can_is_echo_of(const _CAN_MSG& sent, const _CAN_MSG& received);

// Counters of the cross-channel test: per entry (0 to 2) how many test
// messages the channel received, and how often each test message was seen.
struct can_cross_counts {
    uint8_t received[CAN_TEST_MESSAGES];
    uint8_t seen[CAN_TEST_MESSAGES];
};
void can_cross_count(can_cross_counts* counts, int slot, const _CAN_MSG& msg);
// " test pass.\n" or " test fail!!!!!!\n" for an entry; expect_silence
// exchanges the two.
const char* can_cross_verdict(const can_cross_counts& counts, int entry, bool expect_silence);

// The numbered message of the rate test: id 0x11111111, len 8, the sequence
// number in data bytes 0-3 (little-endian), the package count modulo 256 in
// byte 4, bytes 5-7 zero.
_CAN_MSG can_numbered_message(uint32_t sequence, int count);
uint32_t can_sequence_number(const _CAN_MSG& msg);  // data bytes 0-3
uint32_t can_package_count(const _CAN_MSG& msg);    // data bytes 4-7
// Pause after each message of the rate test, in microseconds; -1 for a rate
// below 1, which the test refuses.
long can_rate_pause_us(int rate);

// The hand-off from the library's event thread: a pipe whose write end never
// blocks (a frame that does not fit is dropped) and which is made larger than
// the default where the system allows. Both ends close on exec. Answers
// false when no pipe could be made.
bool can_make_pipe(int fds[2]);
// Writes one frame (at most 16 bytes) into the pipe whole, or not at all;
// false when it was dropped.
bool can_pipe_put(int write_fd, const unsigned char* frame, size_t length);

// Frames the forwarder of a channel had to drop because its pipe was full.
uint32_t can_dropped_frames(int id);

#endif
