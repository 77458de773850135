// The host's reading of the relay's byte stream (frames and tagged lines
// however the bytes are split), and what the run log makes of steps left
// open, cut lines and floods; the terminal's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "line_reader.h"
#include "records.h"
#include "run_log.h"
#include "../selftest_link/frame_bytes.h"

namespace {

std::string frame_text(uint8_t code, const std::vector<uint8_t>& data = {}) {
    const frame_bytes::Bytes f = frame_bytes::frame_of(code, data);
    return std::string(f.begin(), f.end());
}

// What came out, one word per message: "F51" a frame, the raw line
// otherwise, with "+cut" when cut and "+open" when it had no line end.
std::string shown(const std::vector<read_message>& got) {
    std::string out;
    for (const read_message& m : got) {
        if (m.kind == KIND_FRAME) out += "F" + std::to_string(m.rec.code);
        else out += m.raw.size() > 40 ? m.raw.substr(0, 12) + "..(" + std::to_string(m.raw.size()) + ")" : m.raw;
        if (m.truncated) out += "+cut";
        if (m.unterminated) out += "+open";
        out += "|";
    }
    return out;
}

// The stream fed in pieces of the given sizes in turn (0: all at once),
// then finished.
std::string read_in_pieces(const std::string& bytes, const std::vector<size_t>& pieces) {
    line_reader r;
    std::vector<read_message> got;
    size_t at = 0;
    for (size_t k = 0; at < bytes.size(); ++k) {
        size_t n = pieces[k % pieces.size()];
        if (n == 0 || n > bytes.size() - at) n = bytes.size() - at;
        reader_feed(r, reinterpret_cast<const uint8_t*>(bytes.data() + at), n, &got);
        at += n;
    }
    reader_finish(r, &got);
    return shown(got);
}

struct reader_case {
    const char* name;
    std::string bytes;
    std::string messages;
};

const std::string kLong(4096 - 5, 'x');  // a line of 4096 bytes with its tag

const reader_case kReaderCases[] = {
    {"lines_and_frames", "$SLV:a b\r\n" + frame_text(55) + "$RTM:c\n\r\n" + frame_text(61, {1, 2, 3}),
     "$SLV:a b|F55|$RTM:c\n|F61|"},
    {"tag_ends_unterminated_line", "$SLV:USB1 test fail!$SLV:Start USB2 port test...\r\n",
     "$SLV:USB1 test fail!+open|$SLV:Start USB2 port test...|"},
    {"other_tag_ends_line", "$SLV:x$ASC:y\r\n", "$SLV:x+open|$ASC:y|"},
    {"frame_ends_line", "$SLV:USB1 test fail!" + frame_text(51), "$SLV:USB1 test fail!+open|F51|"},
    {"nul_and_noise_before_tags",
     std::string(2, '\0') + "\xff junk\r\n" + std::string(1, '\0') + "$SLV:a\r\n" + std::string(2, '\0') +
         "$SLV:b\r\n\x01x$SLV:c\r\n",
     "$SLV:a|$SLV:b|$SLV:c|"},
    {"partial_tag_noise", "$SL$S$SLV:a\r\n", "$SLV:a|"},
    {"bad_frames_then_line",
     "\x01\x02\x0f\x10" + std::string("\x01\x02\x01\x10\x33\x00\x03\x04", 8) + "$SLV:a\r\n" + frame_text(36),
     "$SLV:a|F36|"},
    {"carriage_return_and_nul_inside", std::string("$SLV:a\rb\0c\r\n", 12), std::string("$SLV:a\rb\0c|", 11)},
    {"line_at_the_limit_is_whole", "$SLV:" + kLong + "\r\n$SLV:b\r\n", "$SLV:xxxxxxx..(4096)|$SLV:b|"},
    {"longer_line_is_cut_and_marked", "$SLV:" + kLong + "yz\r\n$SLV:b\r\n", "$SLV:xxxxxxx..(4096)+cut|$SLV:b|"},
    {"very_long_line_ended_by_tag", "$SLV:" + std::string(20000, 'q') + "$SLV:USB1 test fail!\r\n",
     "$SLV:qqqqqqq..(4096)+cut|$SLV:USB1 test fail!|"},
    {"unfinished_line_at_the_end", "$SLV:a\r\n$SLV:USB1 test fail!", "$SLV:a|$SLV:USB1 test fail!+open|"},
    {"unfinished_frame_and_tag_at_the_end", "$SLV:a\r\n" + frame_text(51).substr(0, 4) + "$SL", "$SLV:a|"},
};

class LineReader : public testing::TestWithParam<reader_case> {};

// Every message comes out the same whichever way the bytes are split.
TEST_P(LineReader, SameMessagesWhateverTheSplit) {
    const reader_case& c = GetParam();
    EXPECT_EQ(read_in_pieces(c.bytes, {0}), c.messages);
    EXPECT_EQ(read_in_pieces(c.bytes, {1}), c.messages);
    EXPECT_EQ(read_in_pieces(c.bytes, {62}), c.messages);
    EXPECT_EQ(read_in_pieces(c.bytes, {3, 1, 7, 2, 5}), c.messages);
    for (size_t cut = 1; cut < c.bytes.size() && cut < 400; ++cut)
        EXPECT_EQ(read_in_pieces(c.bytes, {cut, 0}), c.messages) << "cut at " << cut;
}

INSTANTIATE_TEST_SUITE_P(Streams, LineReader, testing::ValuesIn(kReaderCases),
                         [](const testing::TestParamInfo<reader_case>& i) { return std::string(i.param.name); });

// What it holds stays bounded however long a line goes on.
TEST(LineReaderBounds, EndlessLineHoldsLittle) {
    line_reader r;
    std::vector<read_message> got;
    const std::string tag = "$SLV:";
    reader_feed(r, reinterpret_cast<const uint8_t*>(tag.data()), tag.size(), &got);
    const std::string piece(4096, 'z');
    for (int i = 0; i < 1000; ++i) {
        reader_feed(r, reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), &got);
        ASSERT_LE(r.held.size(), 2 * kLineMax);
    }
    EXPECT_EQ(shown(got), "$SLV:zzzzzzz..(4096)+cut|");
}

// ------------------------------------------------------------ run log ----

std::string steps_text(const run_log& log) {
    std::string out;
    for (const step_result& s : log.steps)
        out += s.name + "=" + verdict_word(s.word) + (s.truncated ? "(cut)" : "") + " ";
    return out;
}

struct log_line_in {
    std::string raw;
    bool truncated;
};

struct log_case {
    const char* name;
    std::vector<log_line_in> lines;
    bool complete;
    const char* steps;
};

class RunLogSteps : public testing::TestWithParam<log_case> {};

// A step never vanishes: left open when another begins, it is dead; a cut
// line never lets a step pass.
TEST_P(RunLogSteps, OpenAndCutSteps) {
    const log_case& c = GetParam();
    run_log log;
    double t = 0;
    for (const log_line_in& l : c.lines) log_line(log, l.raw, t += 1, l.truncated);
    if (c.complete) close_run(log, t + 1);
    EXPECT_EQ(steps_text(log), c.steps);
    EXPECT_NE(run_exit_status(summarize(log, 1), run_end::complete, 0), 0);
}

// A run that ends without its notification keeps its open step as dead,
// also the step whose pass is told by silence: the run never went past it.
TEST(RunLogSteps, ARunCutShortKeepsItsOpenStepAsDead) {
    for (const char* opener : {"$SLV:Start USB1 port test...\n", "$SLV:Start reading Solvane versions...\n"}) {
        run_log log;
        log_line(log, "$SLV:SuperB test pass.\n", 1);
        log_line(log, opener, 2);
        const std::vector<step_result> closed = cut_run_short(log, 3);
        ASSERT_EQ(closed.size(), 1u) << opener;
        EXPECT_EQ(closed[0].word, verdict::dead) << opener;
        EXPECT_EQ(summarize(log, 3).dead, 1) << opener;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunLogSteps,
    testing::Values(
        log_case{"next_step_begins",
                 {{"$SLV:Start USB1 port test...\n", false}, {"$SLV:Start USB2 port test...\n", false},
                  {"$SLV:USB2 test pass!\n", false}},
                 true,
                 "USB1=dead USB2=pass "},
        log_case{"other_step_verdict",
                 {{"$SLV:Start Ethernet test...\n", false}, {"$SLV:USB2 test pass!\n", false}},
                 false,
                 "Ethernet=dead USB2=pass "},
        log_case{"done_banner",
                 {{"$SLV:SuperB test pass.\n", false}, {"$SLV:Start Ethernet test...\n", false},
                  {"$SLV:======Solvane test done======\n", false}},
                 true,
                 "SuperB=pass Ethernet=dead "},
        log_case{"cut_verdict_line", {{"$SLV:USB1 test pass " + std::string(100, '!'), true}}, true,
                 "USB1=dead(cut) "},
        log_case{"cut_line_in_a_step",
                 {{"$SLV:Start USB1 port test...\n", false}, {"$SLV:USB1 port xxxxxxxx", true},
                  {"$SLV:USB1 test pass!\n", false}},
                 true,
                 "USB1=dead(cut) "},
        log_case{"cut_line_in_a_silent_step",
                 {{"$SLV:Start reading Solvane versions...\n", false}, {"$SLV:ventora 1.2 fw", true},
                  {"$SLV:Start USB1 port test...\n", false}, {"$SLV:USB1 test pass!\n", false}},
                 true,
                 "sVersions=dead(cut) USB1=pass "},
        log_case{"cut_fail_stays_fail", {{"$SLV:USB1 test fail", true}}, true, "USB1=fail(cut) "},
        log_case{"cut_line_outside_steps", {{"$SLV:SuperB test pass.\n", false}, {"$SLV:CANa xxxxxxx", true}},
                 true, "SuperB=pass CANa=dead(cut) "}),
    [](const testing::TestParamInfo<log_case>& i) { return std::string(i.param.name); });

TEST(RunLogLimits, FloodStopsTheLog) {
    run_log log;
    for (size_t i = 0; i < kRunLinesMax + 10; ++i) log_line(log, "$SLV:Waiting for tested unit ready......", 1);
    EXPECT_TRUE(log.flooded);
    EXPECT_EQ(log.lines.size(), kRunLinesMax);

    run_log steps;
    for (size_t i = 0; i < kRunStepsMax + 10; ++i) log_line(steps, "$SLV:USB1 test pass!\n", 1);
    EXPECT_TRUE(steps.flooded);
    EXPECT_LE(steps.steps.size(), kRunStepsMax);
    EXPECT_GE(steps.steps.size(), kRunStepsMax - 1);

    EXPECT_EQ(run_exit_status(summarize(steps, 1), run_end::flooded, 0), 2);
    EXPECT_EQ(run_exit_status(summarize(steps, 1), run_end::hung_up, 0), 2);
}

// -------------------------------------------------------------- text ----

TEST(DisplayText, ControlsAndBadBytesBecomeQuestionMarks) {
    struct text_case {
        std::string in, out;
    };
    const text_case kCases[] = {
        {"plain text\tand tab", "plain text\tand tab"},
        {"a\x01" "b\x1b[2Jc\x7f", "a?b?[2Jc?"},
        {"C1 \xc2\x80 \xc2\x85 \xc2\x9b" "31m \xc2\x9f", "C1 ? ? ?31m ?"},  // U+0080, NEL, CSI, U+009F
        {"kept \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "kept \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad \xff \xc2 \xe2\x82 \xc0\xaf \xed\xa0\x80", "bad ? ? ?? ?? ???"},
        {"cut at the end \xe2\x82", "cut at the end ??"},
    };
    for (const text_case& c : kCases) EXPECT_EQ(display_text(c.in), c.out) << c.in;
}

// ----------------------------------------------------------- records ----

TEST(RecordMarks, CutLinesHangUpsAndFloods) {
    run_record r;
    r.end = run_end::hung_up;
    log_line(r.log, "$SLV:USB1 test pass " + std::string(50, '.'), 1, true);
    r.summary = summarize(r.log, 2);
    std::string text, error;
    ASSERT_TRUE(record_json(r, &text, &error)) << error;
    nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_EQ(j["status"], "hung-up");
    EXPECT_EQ(j["hung_up"], true);
    EXPECT_EQ(j["flooded"], false);
    EXPECT_EQ(j["truncated"], true);
    EXPECT_EQ(j["lines"][0]["truncated"], true);
    EXPECT_EQ(j["steps"][0]["truncated"], true);
    EXPECT_EQ(j["steps"][0]["verdict"], "dead");

    r = run_record{};
    r.end = run_end::flooded;
    log_line(r.log, "$SLV:USB1 test pass!\n", 1);
    ASSERT_TRUE(record_json(r, &text, &error)) << error;
    j = nlohmann::json::parse(text);
    EXPECT_EQ(j["status"], "flooded");
    EXPECT_EQ(j["flooded"], true);
    EXPECT_EQ(j["hung_up"], false);
    EXPECT_EQ(j["truncated"], false);
    EXPECT_FALSE(j["steps"][0].contains("truncated"));
}

}  // namespace
