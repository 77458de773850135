// Records that cross a process, a wire or a device keep their size and
// layout on the unit's i386 and on x86_64: CAN frames, the self-test link's
// message record and frames, the key event record, usbfs request blocks,
// and the load tool's acknowledgements and CAN test records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <linux/input.h>
#include <linux/usbdevice_fs.h>

#include <gtest/gtest.h>

#include "can_msg.h"
#include "frame.h"
#include "haltwatch_logic.h"
#include "loadtool_core.h"

// CAN frame of the adapter (16 bytes) and the transmit record (frame + delay).
static_assert(sizeof(_CAN_MSG) == 16, "CAN frame");
static_assert(offsetof(_CAN_MSG, len) == 4 && offsetof(_CAN_MSG, type) == 7 && offsetof(_CAN_MSG, data) == 8,
              "CAN frame layout");
static_assert(sizeof(CAN_MSG_TX) == 20 && offsetof(CAN_MSG_TX, delay) == 16, "CAN transmit record");
static_assert(sizeof(CCANMessage) == 16, "received CAN message");

// The self-test link's record: bytes only, no padding anywhere.
static_assert(sizeof(message_record) == 14, "message record");
static_assert(offsetof(message_record, header) == 0 && offsetof(message_record, address) == 1 &&
                  offsetof(message_record, code) == 2 && offsetof(message_record, pending) == 3 &&
                  offsetof(message_record, data) == 4 && offsetof(message_record, req_address) == 12 &&
                  offsetof(message_record, req_code) == 13,
              "message record layout");

// The Linux records that the programs hand to the kernel: the unit's (i386)
// forms, also with 64-bit time; the 64-bit forms on x86_64.
#if defined(__i386__)
static_assert(sizeof(input_event) == 16, "key event record on the unit");
static_assert(offsetof(input_event, type) == 8 && offsetof(input_event, code) == 10 &&
                  offsetof(input_event, value) == 12,
              "key event layout on the unit");
static_assert(sizeof(usbdevfs_urb) == 44, "usbfs request block on the unit");
static_assert(offsetof(usbdevfs_urb, buffer) == 12 && offsetof(usbdevfs_urb, actual_length) == 20 &&
                  offsetof(usbdevfs_urb, usercontext) == 40,
              "usbfs request block layout on the unit");
static_assert(sizeof(usbdevfs_ctrltransfer) == 16, "usbfs control request on the unit");
#elif defined(__x86_64__)
static_assert(sizeof(input_event) == 24, "key event record, x86_64");
static_assert(offsetof(input_event, type) == 16, "key event layout, x86_64");
static_assert(sizeof(usbdevfs_urb) == 56, "usbfs request block, x86_64");
static_assert(offsetof(usbdevfs_urb, buffer) == 16 && offsetof(usbdevfs_urb, actual_length) == 28 &&
                  offsetof(usbdevfs_urb, usercontext) == 48,
              "usbfs request block layout, x86_64");
#endif

// The load tool's messages are byte arrays of fixed length.
static_assert(loadtool::kAckSize == 2 && loadtool::kCanRecordSize == 24 && loadtool::kCanBlockSize == 48,
              "load tool records");

namespace {

std::vector<uint8_t> bytes_of(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

TEST(Records, CanFrameBytesAreLittleEndianIdThenLengthFlagsTypeData) {
    _CAN_MSG m = {};
    m.id = 0x12345678u;
    m.len = 2;
    m.flags = 1;
    m.type = 3;
    m.data[0] = 0xAA;
    m.data[1] = 0xBB;
    const std::vector<uint8_t> want = {0x78, 0x56, 0x34, 0x12, 2, 1, 0, 3, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes_of(&m, sizeof m), want);
}

TEST(Records, LinkFrameOfARequestIsTheSameOnEveryMachine) {
    message_record rec;
    std::memset(&rec, 0, sizeof rec);
    const uint8_t one = 1;
    make_request(LINK_ADDRESS, 1, 1, &one, &rec);
    uint8_t frame[FRAME_MAX];
    uint8_t kind = 0;
    prepare_frame(&rec, frame, &kind);
    ASSERT_EQ(kind, KIND_FRAME);
    ASSERT_EQ(frame_length(frame), 8);
    EXPECT_EQ(bytes_of(frame, 8), (std::vector<uint8_t>{0x01, 0x02, 0x21, 0x10, 0x01, 0x01, 0x03, 0x04}));
}

TEST(Records, KeyEventCarriesTypeCodeValueAtTheKernelsOffsets) {
    const input_event ev = haltwatch::key_event(116, 1);
    const std::vector<uint8_t> raw = bytes_of(&ev, sizeof ev);
    const size_t at = offsetof(input_event, type);
    EXPECT_EQ(raw.size(), at + 8);
    EXPECT_EQ(std::vector<uint8_t>(raw.begin() + at, raw.end()),
              (std::vector<uint8_t>{1, 0, 116, 0, 1, 0, 0, 0}));
    for (size_t i = 0; i < at; ++i) EXPECT_EQ(raw[i], 0) << "time byte " << i;
}

}  // namespace
