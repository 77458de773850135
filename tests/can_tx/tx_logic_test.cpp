// brisk_can_tx decisions: command line, schedule and the receive queue.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tx_logic.h"

namespace {

TEST(CanTxClassifyArgument, Table) {
    struct Case {
        const char* arg;
        tx_argument kind;
    };
    // Leading dashes are skipped and the next character alone decides, so "-10" is channel 1 and
    // "-quiet" a single pass. An argument without a leading dash is a file name, even an empty
    // one. The last row holds a byte above 0x7F, which is negative where char is signed.
    const Case cases[] = {
        {"msgs.txt", tx_argument::file_name},  {"", tx_argument::file_name},
        {"x-1", tx_argument::file_name},       {"-0", tx_argument::channel0},
        {"--0", tx_argument::channel0},        {"-1", tx_argument::channel1},
        {"-1=x", tx_argument::channel1},       {"-10", tx_argument::channel1},
        {"-?", tx_argument::help},             {"-h", tx_argument::help},
        {"-H", tx_argument::help},             {"-help", tx_argument::help},
        {"--help", tx_argument::help},         {"-q", tx_argument::single_pass},
        {"-Q", tx_argument::single_pass},      {"---q", tx_argument::single_pass},
        {"-quiet", tx_argument::single_pass},  {"-2", tx_argument::unknown},
        {"-", tx_argument::unknown},           {"--", tx_argument::unknown},
        {"-=", tx_argument::unknown},          {"-x", tx_argument::unknown},
        {"-\xe4", tx_argument::unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(c.kind, classify_argument(c.arg)) << '"' << c.arg << '"';
}

tx_settings settings_for(const std::vector<const char*>& args) {
    tx_settings s;
    for (const char* a : args) apply_argument(s, classify_argument(a), a);
    return s;
}

TEST(CanTxApplyArgument, LaterFileNameAndChannelWin) {
    tx_settings s = settings_for({"a.txt", "-1", "b.txt", "-0"});
    EXPECT_STREQ("b.txt", s.file_name);
    EXPECT_EQ(0, s.channel);
    EXPECT_TRUE(s.channel_given);
    EXPECT_TRUE(s.loop);
    EXPECT_EQ(0, s.error);
}

TEST(CanTxApplyArgument, UnknownSetsInvalidArgumentAndParsingGoesOn) {
    tx_settings s = settings_for({"-2", "-1", "m.txt", "-q"});
    // The valid arguments after "-2" take effect but do not clear the error.
    EXPECT_EQ(22, s.error);
    EXPECT_EQ(1, s.channel);
    EXPECT_TRUE(s.channel_given);
    EXPECT_FALSE(s.loop);
    EXPECT_STREQ("m.txt", s.file_name);
}

TEST(CanTxApplyArgument, NothingGiven) {
    tx_settings s = settings_for({"-h"});
    EXPECT_FALSE(s.channel_given);
    EXPECT_EQ(nullptr, s.file_name);
    EXPECT_EQ(0, s.error);
}

TEST(CanTxUsageText, EndsWithOneEmptyLine) {
    std::string usage = kUsageText;
    ASSERT_GE(usage.size(), 2u);
    EXPECT_EQ("\n\n", usage.substr(usage.size() - 2));
    // The last character is cut off so that the closing pair of line feeds does not match and only
    // an earlier empty line, or a third line feed at the end, is found.
    EXPECT_EQ(std::string::npos, usage.substr(0, usage.size() - 1).find("\n\n"));
}

TEST(CanTxSchedule, DeadlinesDoNotAccumulateSendingTime) {
    // 1000 messages 2 ms apart: the last one is due 2.000 s after the start,
    // whatever each send costs, as long as the sends keep up.
    tx_time_ns start = 5000000000;
    tx_time_ns deadline = start;
    // Each deadline is made from the one before and not from the clock: 1000 steps of 2 ms are
    // 2000000000 ns.
    for (int i = 0; i < 1000; ++i) deadline = next_deadline(deadline, 2);
    EXPECT_EQ(start + 2000000000, deadline);
}

TEST(CanTxSchedule, LargestDelayDoesNotOverflow) {
    tx_time_ns deadline = 0;
    for (int i = 0; i < 1000; ++i) deadline = next_deadline(deadline, 0xFFFFFFFFu);
    // The sum is about 4.29e18, below 2^63, which is about 9.22e18. The cast comes before the
    // multiplication because the product would wrap in 32 bits.
    EXPECT_EQ(static_cast<tx_time_ns>(0xFFFFFFFFu) * 1000000 * 1000, deadline);
}

TEST(CanTxSchedule, TimeLeft) {
    // The present time comes first and the deadline second, both in nanoseconds.
    EXPECT_EQ(1500000000, time_left(1000, 1000 + 1500000000));
    EXPECT_EQ(0, time_left(2000, 2000));
    EXPECT_EQ(0, time_left(3000, 2000));  // late: send at once
}

TEST(CanTxReceiveQueue, KeepsArrivalOrderUpToTheBoundAndCountsTheRest) {
    std::deque<CCANMessage> queue;
    uint64_t dropped = 0;
    for (uint32_t i = 0; i < 10; ++i) {
        _CAN_MSG frame;
        std::memset(&frame, 0, sizeof frame);
        frame.id = i;
        frame.type = 1;
        // The first four frames are taken; from the fifth on the new frame is refused and counted,
        // which makes 10 - 4 = 6 dropped.
        EXPECT_EQ(i < 4, queue_received(queue, CCANMessage(frame), 4, dropped));
    }
    ASSERT_EQ(4u, queue.size());
    // Identifiers 0 to 3 show that the oldest frames stay; making room for new ones would leave 6
    // to 9.
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(i, queue[i].getData().id);
    EXPECT_EQ(6u, dropped);
}

}  // namespace
