// The emulated CAN bus and its scripted nodes (no USB involved).
#include <gtest/gtest.h>

#include "canbus.h"

namespace {

using bench::Bytes;

// Identifier 0x11223344 goes out lowest byte first, then length 2 at byte 4, 0x80 at byte 5 and
// the type at byte 7, which is 1 when no third argument is given. Data starts at byte 8, so two
// bytes leave six zeros.
TEST(CanFrames, FrameLayoutIsLittleEndianWithZeroPadding) {
    EXPECT_EQ(bench::can_frame(0x11223344, {0xAA, 0xBB}),
              (Bytes{0x44, 0x33, 0x22, 0x11, 2, 0x80, 0, 1, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0}));
    // can_fields cuts the data to the length, giving back three bytes and not the eight of the
    // frame.
    const bench::CanFields f = bench::can_fields(bench::can_frame(0x1FFFFFFF, {1, 2, 3}, 0));
    EXPECT_EQ(f.id, 0x1FFFFFFFu);
    EXPECT_EQ(f.len, 3);
    EXPECT_EQ(f.type, 0);
    EXPECT_EQ(f.data, (Bytes{1, 2, 3}));
}

TEST(CanFrames, EchoAddsOneToTheValidDataBytesOnly) {
    Bytes frame = bench::can_frame(0x11111112, {0x02, 0xFF, 0x10});
    frame[12] = 0x55;  // beyond len: not data
    const Bytes echo = bench::can_echo_of(frame);
    // Each byte wraps by itself: 0xFF becomes 0x00 and carries nothing into its neighbour.
    EXPECT_EQ(bench::can_fields(echo).data, (Bytes{0x03, 0x00, 0x11}));
    EXPECT_EQ(echo[12], 0x55);
    EXPECT_EQ(bench::can_fields(echo).id, 0x11111112u);
}

TEST(CanBus, FramesGoToEveryOtherNodeAndAreRecordedWithTheirSender) {
    bench::CanBus bus;
    std::vector<std::pair<int, Bytes>> at_a, at_b;
    const int a = bus.add_node("a", [&](const Bytes& f, int from) { at_a.push_back({from, f}); });
    const int b = bus.add_node("b", [&](const Bytes& f, int from) { at_b.push_back({from, f}); });
    const Bytes f1 = bench::can_frame(1, {1});
    bus.send(a, f1);
    // inject sends as the bus's own test node, so a hears this frame but not its own f1, while b
    // hears both.
    bus.inject(bench::can_frame(2, {}, 7));
    EXPECT_TRUE(at_a.size() == 1 && at_a[0].first == bus.test_node());
    ASSERT_EQ(at_b.size(), 2u);
    EXPECT_EQ(at_b[0], (std::pair<int, Bytes>{a, f1}));
    EXPECT_EQ(bus.frames_from(a), (std::vector<Bytes>{f1}));
    EXPECT_EQ(bus.count(), 2u);
    bus.remove_node(b);
    bus.send(a, f1);
    EXPECT_EQ(at_b.size(), 2u);
}

TEST(CanBus, ScriptedNodesAnswerMessagesOnly) {
    const Bytes reply = bench::can_frame(0x99, {0x42});
    // The second frame has type 0, so neither node answers it. The third has another identifier,
    // which the echo node answers and the answer node ignores.
    const Bytes frames[] = {bench::can_frame(0x123, {5}), bench::can_frame(0x123, {5}, 0),
                            bench::can_frame(0x124, {6})};

    bench::CanBus echo_bus;
    const int echo = bench::add_echo_node(echo_bus);
    bench::CanBus answer_bus;
    const int answer = bench::add_answer_node(answer_bus, 0x123, reply);
    for (const Bytes& f : frames) {
        echo_bus.inject(f);
        answer_bus.inject(f);
    }
    EXPECT_EQ(echo_bus.frames_from(echo),
              (std::vector<Bytes>{bench::can_frame(0x123, {6}), bench::can_frame(0x124, {7})}));
    EXPECT_EQ(answer_bus.frames_from(answer), (std::vector<Bytes>{reply}));
}

}  // namespace
