// The shared CAN records and the channel map.
#include <gtest/gtest.h>

#include <deque>

#include "libcan.h"

namespace {

// The comparison is on raw memory, so it fixes both the order of the fields and the absence of
// padding: the frame fills bytes 0 to 15 and the delay starts at 16, where 250 is stored as 250,
// 0, 0, 0 on a little-endian machine.
TEST(CanRecords, TransmitRecordIsAFrameFollowedByItsDelay) {
    CAN_MSG_TX tx = {};
    tx.id = 0x0CEFFF1C;
    tx.len = 2;
    tx.flags = 0x80;
    tx.type = 1;
    tx.data[0] = 0xF0;
    tx.data[1] = 0x1F;
    tx.delay = 250;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&tx);
    const unsigned char expected[20] = {0x1C, 0xFF, 0xEF, 0x0C, 2, 0x80, 0, 1, 0xF0, 0x1F, 0, 0, 0, 0, 0, 0,
                                        250,  0,    0,    0};
    EXPECT_EQ(0, memcmp(bytes, expected, sizeof expected));
}

TEST(CanRecords, ReceivedMessageKeepsItsOwnCopy) {
    unsigned char frame[16] = {0x11, 0x11, 0x11, 0x11, 8, 0x80, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2};
    std::deque<CCANMessage> queue;
    CCANMessage m;
    m.setData(frame);
    queue.push_back(m);
    frame[8] = 9;  // the library reuses its buffer
    // This overload takes the record where the first took raw bytes. Both must copy: the first
    // queued message still reads 2 although the buffer and m have changed since.
    m.setData(*reinterpret_cast<const _CAN_MSG*>(frame));
    queue.push_back(m);
    EXPECT_EQ(queue[0].getData().data[0], 2);
    EXPECT_EQ(queue[1].getData().data[0], 9);
    EXPECT_EQ(queue[0].getData().id, 0x11111111u);
}

TEST(CanChannelMap, ChannelsMapToDevicesEndpointsAndPartners) {
    struct Row {
        int id;
        uint32_t bcd;
        uint8_t endpoint;
        int partner;
    };
    // Partners are the two channels of one device, and the relation runs both ways: 0 with 1, 2
    // with 3.
    const Row rows[] = {{CAN0DeviceId, 1, 7, 1}, {CAN1DeviceId, 1, 10, 0}, {CAN2DeviceId, 2, 7, 3},
                        {CAN3DeviceId, 2, 10, 2}};
    for (const Row& r : rows) {
        EXPECT_EQ(bcdDeviceIds[r.id], r.bcd) << r.id;
        EXPECT_EQ(CANDataEndpoints[r.id], r.endpoint) << r.id;
        EXPECT_EQ(libcanPartner(r.id), r.partner) << r.id;
    }
    EXPECT_EQ(getVersion(), 1);
}

}  // namespace
