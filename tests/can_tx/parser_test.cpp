// Message description file parser: one table of lines and the records they
// give, then whole files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parser.h"

namespace {

// What a line should give, without the parts shared by all accepted records: make_record adds
// flags 0x80 and type 1. It copies data without a bound, so a row may give at most eight bytes.
struct Expected {
    uint32_t id;
    std::vector<uint8_t> data;  // len = data.size()
    uint32_t delay;
};

// The accepted member decides which half of a row counts: record is compared only for an accepted
// line, error only for a rejected one, and the other holds a filler.
struct LineCase {
    const char* name;
    std::string line;
    bool accepted;
    Expected record;  // when accepted
    int error;        // when rejected: the exact number, or -1 for "any non-zero"
};

CAN_MSG_TX make_record(const Expected& e) {
    CAN_MSG_TX r;
    // same_record compares raw bytes, so unused data bytes, the reserved field and any padding
    // must be zero before the fields are set.
    std::memset(&r, 0, sizeof r);
    r.id = e.id;
    r.len = static_cast<uint8_t>(e.data.size());
    for (size_t i = 0; i < e.data.size(); ++i) r.data[i] = e.data[i];
    r.flags = 0x80;
    r.type = 1;
    r.delay = e.delay;
    return r;
}

std::string describe(const CAN_MSG_TX& r) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "id=0x%X len=%u flags=0x%02X res=%u type=%u data=%02X %02X %02X %02X %02X %02X %02X %02X delay=%u",
                  r.id, r.len, r.flags, r.reserved, r.type, r.data[0], r.data[1], r.data[2], r.data[3],
                  r.data[4], r.data[5], r.data[6], r.data[7], r.delay);
    return text;
}

// Comparing the whole structure also catches stray values in data bytes beyond len. Both records
// must have every byte defined, or equal fields could still compare as different.
bool same_record(const CAN_MSG_TX& a, const CAN_MSG_TX& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

const int ANY = -1;

// In these rows 22 means that the two letters were not found or that a line feed follows them, and
// 34 that a required number was not there. ANY covers numbers out of range and a line feed in
// place of a required number. In "m e 1 2 08" the identifier is 1 and the length 2; the leading 0
// makes the next number octal, 8 is no octal digit, so 0 is the first data byte and 8 the second.
// Nothing is left for the delay, which becomes 0.
const std::vector<LineCase> kLines = {
    // Lines that are not messages.
    {"empty", "", false, {}, 22},
    {"blanks_only", " \t ", false, {}, 22},
    {"hash_comment", "# m e 1 0", false, {}, 22},
    {"semicolon_comment", "; m e 1 0", false, {}, 22},
    {"upper_case_M", "M e 1 0", false, {}, 22},
    {"upper_case_E", "m E 1 0", false, {}, 22},
    {"wrong_second_letter", "m x 1 0", false, {}, 22},
    {"first_letter_only", "m", false, {}, 22},
    {"letters_only", "me", false, {}, 34},
    {"line_feed_after_first_letter", "m\ne 1 0", false, {}, 22},
    {"line_feed_after_second_letter", "m e\n1 0", false, {}, 22},
    // The example and the grammar's corners.
    {"example", "m e 0x0CEFFF1C 8 0xF0 0x1F 0x7D 0x80 0xFC 0xFF 0xFF 0xFF 250", true,
     {0x0CEFFF1C, {0xF0, 0x1F, 0x7D, 0x80, 0xFC, 0xFF, 0xFF, 0xFF}, 250}, 0},
    {"no_blanks_after_letters", "me0x100 2 0x11 0x22", true, {0x100, {0x11, 0x22}, 0}, 0},
    {"r_s_letters", "rs 5 0", true, {5, {}, 0}, 0},
    {"m_s_and_r_e", "r e 6 1 7 8", true, {6, {7}, 8}, 0},
    {"leading_blanks_and_tabs", " \t m \t e\t 0x10\t1\t2\t3", true, {0x10, {2}, 3}, 0},
    {"identifier_above_limit", "m e 0x40000000 0", false, {}, ANY},
    {"identifier_at_limit", "m e 0x3FFFFFFF 0", true, {0x3FFFFFFF, {}, 0}, 0},
    {"identifier_beyond_32_bits_saturates", "m e 0x100000001 0", false, {}, ANY},
    {"identifier_negative_wraps", "m e -1 0", false, {}, ANY},
    {"identifier_missing", "m e x 0", false, {}, 34},
    {"length_above_8", "m e 1 9 1 2 3 4 5 6 7 8 9", false, {}, ANY},
    {"length_8", "m e 1 8 1 2 3 4 5 6 7 8 9", true, {1, {1, 2, 3, 4, 5, 6, 7, 8}, 9}, 0},
    {"length_missing", "m e 1", false, {}, 34},
    {"length_after_line_feed", "m e 1\n0", false, {}, ANY},
    {"length_glued_to_identifier_hex", "m e 0x1g 0", false, {}, 34},
    {"data_byte_above_255", "m e 1 2 0x100 0", false, {}, ANY},
    {"data_byte_255", "m e 1 1 255", true, {1, {255}, 0}, 0},
    {"third_data_byte_missing", "m e 1 3 1 2", false, {}, 34},
    {"data_byte_after_line_feed", "m e 1 1\n5", false, {}, ANY},
    {"data_byte_not_a_number", "m e 1 2 1,2", false, {}, 34},
    {"octal_data_byte", "m e 1 1 010", true, {1, {8}, 0}, 0},
    {"08_is_two_numbers", "m e 1 2 08", true, {1, {0, 8}, 0}, 0},
    {"0x_without_digits_reads_0", "m e 1 1 0x", true, {1, {0}, 0}, 0},
    {"plus_sign", "m e +3 1 +4 +5", true, {3, {4}, 5}, 0},
    {"minus_zero_length", "m e 1 -0", true, {1, {}, 0}, 0},
    {"sign_then_blank_is_no_number", "m e 1 1 - 4", false, {}, 34},
    // Delay.
    {"delay_garbage", "m e 1 0 abc", true, {1, {}, 0}, 0},
    {"delay_minus_one_wraps", "m e 1 0 -1", true, {1, {}, 4294967295u}, 0},
    {"delay_max", "m e 1 0 4294967295", true, {1, {}, 4294967295u}, 0},
    {"delay_overflow_saturates", "m e 1 0 4294967296", true, {1, {}, 4294967295u}, 0},
    {"delay_minus_overflow_saturates", "m e 1 0 -4294967296", true, {1, {}, 4294967295u}, 0},
    {"delay_minus_max_wraps_to_1", "m e 1 0 -4294967295", true, {1, {}, 1}, 0},
    {"delay_hex", "m e 1 0 0x10", true, {1, {}, 16}, 0},
    {"delay_octal", "m e 1 0 010", true, {1, {}, 8}, 0},
    {"delay_1500", "m e 0x7 1 0x42 1500", true, {7, {0x42}, 1500}, 0},
    {"delay_after_line_feed_is_0", "m e 1 0\n5", true, {1, {}, 0}, 0},
    {"trailing_text_ignored", "m e 1 1 2 3 and then some text 99", true, {1, {2}, 3}, 0},
    {"carriage_return", "r s 0x123 1 5\r", true, {0x123, {5}, 0}, 0},
    {"carriage_return_after_delay", "r s 0x123 1 5 20\r", true, {0x123, {5}, 20}, 0},
};

// GoogleTest finds this by the argument's type, so it must stay in the namespace of LineCase.
// Without it a failing row is shown as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CanTxParseLine : public testing::TestWithParam<LineCase> {};

TEST_P(CanTxParseLine, GivesTheRecord) {
    const LineCase& c = GetParam();
    parser p;
    std::vector<char> line(c.line.begin(), c.line.end());
    // parse_input_message takes no length, so this NUL ends the line. The vector holds nothing
    // after it, which lets a sanitizer see a read past the end.
    line.push_back('\0');
    CAN_MSG_TX msg;
    std::memset(&msg, 0, sizeof msg);
    int result = p.parse_input_message(line.data(), &msg);
    if (c.accepted) {
        ASSERT_EQ(0, result);
        CAN_MSG_TX expected = make_record(c.record);
        EXPECT_TRUE(same_record(expected, msg)) << describe(msg) << "\nexpected " << describe(expected);
    } else if (c.error == ANY) {
        EXPECT_NE(0, result);
    } else {
        EXPECT_EQ(c.error, result);
    }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, CanTxParseLine, testing::ValuesIn(kLines),
                         [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// An accepted line leaves no stale bytes of an earlier record behind.
TEST(CanTxParseRecord, ClearsUnusedBytesOfAReusedRecord) {
    parser p;
    CAN_MSG_TX msg;
    // The table test starts from a zeroed record; here the parser itself has to clear data bytes 2
    // to 7 and whatever else the line does not set.
    std::memset(&msg, 0xAA, sizeof msg);
    char line[] = "m e 1 2 3 4";
    ASSERT_EQ(0, p.parse_input_message(line, &msg));
    EXPECT_TRUE(same_record(make_record({1, {3, 4}, 0}), msg)) << describe(msg);
}

// ---------------------------------------------------------------- helpers ----

TEST(CanTxParserHelpers, SkipBlanksStopsAtOtherWhiteSpace) {
    parser p;
    char text[] = " \t \r x";
    char* cursor = text;
    p.skip_blanks(&cursor);
    EXPECT_EQ(text + 3, cursor);
}

TEST(CanTxParserHelpers, TestForLineFeed) {
    parser p;
    char with_lf[] = "  \n";
    char* cursor = with_lf;
    // A line feed gives -1 and the cursor stays on it. scan_unsigned_number skips line feeds as
    // white space, so a caller that must stay within the line has to ask here first.
    EXPECT_EQ(-1, p.skip_blanks_and_test_for_CR(&cursor));
    EXPECT_EQ(with_lf + 2, cursor);
    char with_cr[] = " \r\n";
    cursor = with_cr;
    // Despite the method's name a carriage return is not reported, even with a line feed right
    // behind it.
    EXPECT_EQ(0, p.skip_blanks_and_test_for_CR(&cursor));
}

// The consumed count starts at the beginning of text, so it includes leading white space, sign and
// prefix.
struct NumberCase {
    const char* text;
    int result;
    uint32_t value;
    int consumed;
};

TEST(CanTxParserHelpers, ScanUnsignedNumberReadsLikeStrtoulOn32Bits) {
    // The limit is 32 bits even where unsigned long is wider: 4294967296 gives 0xFFFFFFFF with all
    // ten digits consumed. A minus negates modulo 2^32, so -0x80000000 gives 0x80000000 again.
    // "0x" without a digit is the number 0, and the cursor is left on the x.
    const NumberCase cases[] = {
        {"0", 0, 0, 1},           {"42 x", 0, 42, 2},        {"0x1F,", 0, 31, 4},     {"0X1f", 0, 31, 4},
        {"017", 0, 15, 3},        {"08", 0, 0, 1},           {"0x", 0, 0, 1},         {"  \r\n\v\f7", 0, 7, 7},
        {"-1", 0, 0xFFFFFFFF, 2}, {"+9", 0, 9, 2},           {"4294967296", 0, 0xFFFFFFFF, 10},
        {"99999999999999999999999", 0, 0xFFFFFFFF, 23},     {"-0x80000000", 0, 0x80000000, 11},
        {"", 34, 0, 0},           {"x1", 34, 0, 0},          {"- 1", 34, 0, 0},       {"+-1", 34, 0, 0},
        {"  ", 34, 0, 0},
    };
    parser p;
    for (const NumberCase& c : cases) {
        std::string text = c.text;
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        char* cursor = buffer.data();
        uint32_t value = 0;
        EXPECT_EQ(c.result, p.scan_unsigned_number(&cursor, &value)) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(c.value, value) << c.text;
        }
        // Checked for failures too: a scan that finds no number must leave the cursor at the
        // start, even if it had to look past blanks or a sign, as in "- 1".
        EXPECT_EQ(c.consumed, cursor - buffer.data()) << c.text;
    }
}

TEST(CanTxParserHelpers, ScanCharAdvancesByOne) {
    parser p;
    char text[] = "ab";
    char* cursor = text;
    EXPECT_EQ('a', p.scan_char(&cursor));
    EXPECT_EQ('b', p.scan_char(&cursor));
    EXPECT_EQ(text + 2, cursor);
}

// ------------------------------------------------------------------ files ----

class CanTxParserFile : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the Xs, so this must be a writable array.
        char pattern[] = "/tmp/can_tx_parser_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
    }
    // Permissions are given back first, because rm needs them on directories and a test may have
    // changed them. The status checked is that of rm, the last command.
    void TearDown() override { EXPECT_EQ(0, std::system(("chmod -R u+rwx '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str())); }

    // The stream closes on return, so the file is complete before a parser opens it. Binary mode
    // and the string's own length keep NUL bytes as given.
    std::string write_file(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out << content;
        return path;
    }

    std::string dir_;
};

std::vector<CAN_MSG_TX> as_vector(const CAN_MSG_TX_LIST* list) { return {list->begin(), list->end()}; }

// A failed ASSERT leaves only this function; the calling test goes on. The size check before the
// loop keeps expected[i] in range.
void expect_records(const std::vector<Expected>& expected, const CAN_MSG_TX_LIST* list) {
    ASSERT_NE(nullptr, list);
    std::vector<CAN_MSG_TX> got = as_vector(list);
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(same_record(make_record(expected[i]), got[i])) << "record " << i << ": " << describe(got[i]);
    }
}

TEST_F(CanTxParserFile, ReadsValidLinesInOrderAndSkipsTheRest) {
    std::string path = write_file("msgs.txt",
                                  "# a comment\n"
                                  "m e 0x100 1 1 10\n"
                                  "garbage line\n"
                                  "\n"
                                  "m e 0x40000000 0\n"
                                  "r s 0x200 2 2 3 20\n");
    parser p(path.c_str());
    // Two of the six lines count: three do not start with the message letters, and 0x40000000 is
    // one above the highest identifier, 0x3FFFFFFF.
    expect_records({{0x100, {1}, 10}, {0x200, {2, 3}, 20}}, p.Messages());
    EXPECT_EQ(0, p.nGetLastError());
}

TEST_F(CanTxParserFile, LastLineWithoutLineFeed) {
    std::string path = write_file("msgs.txt", "m e 1 0 5\nm e 2 1 9 7");
    parser p(path.c_str());
    expect_records({{1, {}, 5}, {2, {9}, 7}}, p.Messages());
}

TEST_F(CanTxParserFile, CrlfLines) {
    std::string path = write_file("msgs.txt", "m e 1 1 5\r\nm e 2 0 30\r\n# c\r\nm e 3 0\r\n");
    parser p(path.c_str());
    expect_records({{1, {5}, 0}, {2, {}, 30}, {3, {}, 0}}, p.Messages());
}

TEST_F(CanTxParserFile, VeryLongLines) {
    // The 16 bytes leave room for the message text: 11 bytes in the first line and 10 in the
    // second, so both stay below the limit.
    const size_t kLong = kMaxLineLength - 16;  // long, but within the line limit
    std::string content = std::string(kLong, ' ') + "m e 1 1 2 3\n";  // long run of blanks first
    content += "m e 4 0 5 " + std::string(kLong, 'z') + "\n";         // long tail
    content += std::string(kMaxLineLength, 'x') + "\n";               // longest invalid line
    content += "m e 6 0";
    std::string path = write_file("long.txt", content);
    parser p(path.c_str());
    expect_records({{1, {2}, 3}, {4, {}, 5}, {6, {}, 0}}, p.Messages());
    EXPECT_EQ(0, p.nGetLastError());
}

// A line longer than the limit ends reading as a failed read, wherever it
// stands and whatever it holds; so does one at the end without a line feed.
TEST_F(CanTxParserFile, LineOverTheLimitIsAFailedRead) {
    // A valid record before the long line is not handed out either: the result is null, not a
    // partial list. The last file shows that the length counts all bytes, not those up to the
    // first NUL.
    const std::vector<std::string> files = {
        "m e 1 0\n" + std::string(kMaxLineLength + 1, '7') + "\nm e 2 0\n",
        std::string(4 * 1024 * 1024, ' ') + "m e 1 1 2 3\n",
        "m e 1 0\n" + std::string(kMaxLineLength + 1, 'x'),
        std::string(kMaxLineLength + 1, '\0') + "\n",
    };
    for (size_t i = 0; i < files.size(); ++i) {
        std::string path = write_file("long" + std::to_string(i) + ".txt", files[i]);
        parser p(path.c_str());
        EXPECT_EQ(nullptr, p.Messages()) << "file " << i;
        EXPECT_EQ(kLineTooLongError, p.nGetLastError()) << "file " << i;
    }
}

// The longest line is kMaxLineLength bytes, with or without a line feed.
TEST_F(CanTxParserFile, LongestLineIsRead) {
    // "m e 7 1 9 " has 10 bytes, so the filling is 10 short of the limit. A y where the delay
    // would stand makes the delay 0.
    const std::string line = "m e 7 1 9 " + std::string(kMaxLineLength - 10, 'y');
    ASSERT_EQ(kMaxLineLength, line.size());
    const std::string path = write_file("a.txt", line + "\n" + line);
    parser p(path.c_str());
    expect_records({{7, {9}, 0}, {7, {9}, 0}}, p.Messages());
    EXPECT_EQ(0, p.nGetLastError());
}

TEST_F(CanTxParserFile, NulByteEndsTheLineForTheParser) {
    // The NUL cuts the first line after the 3, so the delay is 3 and not 39. Reading still goes on
    // to the line feed, and the next line counts.
    std::string content = std::string("m e 1 1 2 3") + '\0' + "9\nm e 2 0\n";
    std::string path = write_file("nul.txt", content);
    parser p(path.c_str());
    expect_records({{1, {2}, 3}, {2, {}, 0}}, p.Messages());
}

TEST_F(CanTxParserFile, SecondCallAppends) {
    std::string path = write_file("msgs.txt", "m e 1 0\nm e 2 0\n");
    parser p;
    p.setFileName(path.c_str());
    CAN_MSG_TX_LIST* first = p.Messages();
    ASSERT_NE(nullptr, first);
    // The size has to be checked now: the second call reads the file again and adds to this same
    // list, which then holds four records.
    EXPECT_EQ(2u, first->size());
    CAN_MSG_TX_LIST* second = p.Messages();
    EXPECT_EQ(first, second);
    expect_records({{1, {}, 0}, {2, {}, 0}, {1, {}, 0}, {2, {}, 0}}, second);
}

TEST_F(CanTxParserFile, NoValidLineGivesAnEmptyList) {
    std::string path = write_file("empty.txt", "# nothing\n\nxx\n");
    parser p(path.c_str());
    CAN_MSG_TX_LIST* list = p.Messages();
    // Null means that reading failed; a file that was read but has no valid line gives an empty
    // list and no error.
    ASSERT_NE(nullptr, list);
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(0, p.nGetLastError());
}

TEST_F(CanTxParserFile, MissingFile) {
    std::string path = dir_ + "/absent.txt";
    parser p(path.c_str());
    EXPECT_EQ(nullptr, p.Messages());
    EXPECT_EQ(ENOENT, p.nGetLastError());
    EXPECT_EQ(0, p.nGetLastError());  // read once, then reset
}

TEST_F(CanTxParserFile, DirectoryIsAReadError) {
    parser p(dir_.c_str());
    // On Linux a directory can be opened for reading and only the read itself fails, so this tests
    // a failure after opening.
    EXPECT_EQ(nullptr, p.Messages());
    EXPECT_EQ(EISDIR, p.nGetLastError());
}

TEST_F(CanTxParserFile, UnreadableFile) {
    std::string path = write_file("secret.txt", "m e 1 0\n");
    ASSERT_EQ(0, chmod(path.c_str(), 0));
    // mkdtemp gives the directory mode 0700. Without this the child, as another user, would get
    // EACCES from the directory, and the file's own mode would not be tested.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    // Root reads any file: check it as an ordinary user in a child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. The exit
        // codes tell the parent what happened: 100 the user could not be changed, 101 the file was
        // read, 102 the error number was another one. _exit keeps the child from running the test
        // program's exit handlers.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
        parser p(path.c_str());
        if (p.Messages() != nullptr) _exit(101);
        _exit(p.nGetLastError() == EACCES ? 0 : 102);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
