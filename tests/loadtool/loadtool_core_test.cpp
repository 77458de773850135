// Unit tests of the load tool's pure parts.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "loadtool_core.h"

using namespace loadtool;

namespace {

// ------------------------------------------------------ command line ----

struct CommandCase {
    // A row lists only what follows the program name. The test adds that name itself, so an empty
    // list stands for a call with no arguments.
    std::vector<const char*> args;  // without the program name
    // The number of times the usage text is due. It can be above 0 for a kind other than usage,
    // when the command is known but its processor is refused.
    int usage_count;
    command_kind kind;
    uint8_t processor;
    const char* image_path;
    int exit_status;  // checked for usage and can only
};

class LoadtoolCommandLine : public testing::TestWithParam<CommandCase> {};

// Each row becomes an argument vector like the one main receives, and the decision is compared
// field by field. Fields that have no meaning for a kind are left unchecked.
TEST_P(LoadtoolCommandLine, Decides) {
    const CommandCase& c = GetParam();
    std::vector<const char*> argv{"SolvaneLoadTool"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The closing null pointer is part of the array but not of the count, as for main. For
    // {"--can", "1"} the vector has 4 entries and the count passed is 3.
    argv.push_back(nullptr);
    const command_decision d = decide_command(static_cast<int>(argv.size() - 1), argv.data());
    EXPECT_EQ(d.usage_count, c.usage_count);
    EXPECT_EQ(d.kind, c.kind);
    // For the other kinds the processor is checked even when it was refused: those rows expect 0,
    // which cannot be mistaken for processor 1 or 2.
    if (c.kind != command_kind::usage) {
        EXPECT_EQ(d.processor, c.processor);
    }
    if (c.kind == command_kind::usage || c.kind == command_kind::can) {
        EXPECT_EQ(d.exit_status, c.exit_status);
    }
    // A null path in the row is an expectation too: the decision must then carry no path. The row
    // with processor 3 still expects "a.h86", so refusing the processor does not drop the path.
    if (c.image_path != nullptr) {
        ASSERT_NE(d.image_path, nullptr);
        EXPECT_STREQ(d.image_path, c.image_path);
    } else {
        EXPECT_EQ(d.image_path, nullptr);
    }
}

// Short names keep each row of the table below on one line.
const command_kind U = command_kind::usage;
const command_kind P = command_kind::prepare_for_update;
const command_kind V = command_kind::get_firmware_version;
const command_kind F = command_kind::update_firmware;
const command_kind C = command_kind::can;

// Two faults add up in the usage count: a second argument that is not exactly "1" or "2", and a
// command that is unknown or has the wrong form. So "--bogus x" gives 2, "--get_firmware 1" gives
// 1, and "--get_firmware_version 3" gives 1 but keeps its kind. Extra arguments are ignored except
// after --update_firmware, which needs exactly four. For can, the exit status is 2 with a valid
// processor and 1 with a refused one.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadtoolCommandLine,
    testing::Values(
        CommandCase{{}, 1, U, 0, nullptr, 1},
        CommandCase{{"--get_firmware_version"}, 1, U, 0, nullptr, 1},
        CommandCase{{"--can"}, 1, U, 0, nullptr, 1},
        CommandCase{{"--get_firmware_version", "1"}, 0, V, 1, nullptr, 0},
        CommandCase{{"--get_firmware_version", "2", "ignored"}, 0, V, 2, nullptr, 0},
        CommandCase{{"--get_firmware_version", "3"}, 1, V, 0, nullptr, 0},
        CommandCase{{"--get_firmware_version", "01"}, 1, V, 0, nullptr, 0},
        CommandCase{{"--get_firmware_version", "1 "}, 1, V, 0, nullptr, 0},
        CommandCase{{"--get_firmware_version", ""}, 1, V, 0, nullptr, 0},
        CommandCase{{"--prepare_for_update", "2"}, 0, P, 2, nullptr, 0},
        CommandCase{{"--prepare_for_update", "0"}, 1, P, 0, nullptr, 0},
        CommandCase{{"--update_firmware", "1", "--filename", "a.h86"}, 0, F, 1, "a.h86", 0},
        CommandCase{{"--update_firmware", "3", "--filename", "a.h86"}, 1, F, 0, "a.h86", 0},
        CommandCase{{"--update_firmware", "1", "--filename"}, 1, U, 0, nullptr, 1},
        CommandCase{{"--update_firmware", "1", "--filename", "a", "b"}, 1, U, 0, nullptr, 1},
        CommandCase{{"--update_firmware", "1", "--file", "a"}, 1, U, 0, nullptr, 1},
        CommandCase{{"--update_firmware", "1", "--FILENAME", "a"}, 1, U, 0, nullptr, 1},
        CommandCase{{"--update_firmware", "1", "--filename=a", "a"}, 1, U, 0, nullptr, 1},
        CommandCase{{"--update_firmware", "x", "--filename"}, 2, U, 0, nullptr, 1},
        CommandCase{{"--can", "1"}, 0, C, 1, nullptr, 2},
        CommandCase{{"--can", "2", "more", "args"}, 0, C, 2, nullptr, 2},
        CommandCase{{"--can", "7"}, 1, C, 0, nullptr, 1},
        CommandCase{{"--CAN", "1"}, 1, U, 0, nullptr, 1},
        CommandCase{{"--get_firmware", "1"}, 1, U, 0, nullptr, 1},
        CommandCase{{"--bogus", "x"}, 2, U, 0, nullptr, 1},
        CommandCase{{"1", "--get_firmware_version"}, 2, U, 0, nullptr, 1}));

TEST(LoadtoolTexts, UsageTextByteForByte) {
    EXPECT_EQ(usage_text("./tool"),
              "\nSolvaneLoadTool Version 1.1.0\nUSAGE: ./tool [command] [Device]\n"
              "Commands:\n"
              "\t--prepare_for_update [processor # 1 or 2]\n"
              "\t--get_firmware_version [processor # 1 or 2]\n"
              "\t--update_firmware [processor # 1 or 2] --filename <filename.h86>\n"
              "\t--can\n");
    // The invocation name goes in as it stands, % signs included.
    EXPECT_NE(usage_text("a%sb").find("USAGE: a%sb [command]"), std::string::npos);
}

// Shorter numbers are padded with zeros to three digits. 0 and 255 are the ends of a one-byte
// version.
TEST(LoadtoolTexts, VersionHasThreeDigits) {
    EXPECT_EQ(version_line(0), "000\n");
    EXPECT_EQ(version_line(7), "007\n");
    EXPECT_EQ(version_line(42), "042\n");
    EXPECT_EQ(version_line(255), "255\n");
}

// ---------------------------------------------------------- messages ----

TEST(LoadtoolMessages, RequestBytes) {
    // Copying into vectors makes a mismatch print all the bytes. The length is given by hand, so
    // each array must hold at least the 8 or 2 bytes read here.
    EXPECT_EQ(std::vector<unsigned char>(kApplicationVersionRequest, kApplicationVersionRequest + 8),
              (std::vector<unsigned char>{0x55, 0x04, 0x05, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<unsigned char>(kPrepareForUpdateRequest, kPrepareForUpdateRequest + 8),
              (std::vector<unsigned char>{0x55, 0x22, 0x05, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<unsigned char>(kLoaderVersionRequest, kLoaderVersionRequest + 2),
              (std::vector<unsigned char>{0x55, 0x04}));
    EXPECT_EQ(std::vector<unsigned char>(kUpdateStartRequest, kUpdateStartRequest + 2),
              (std::vector<unsigned char>{0x55, 0x23}));
}

// 0x4F 0x4B is "OK" in ASCII. The first byte may have any value, but the letters must be capitals
// and stand in the second and third bytes.
TEST(LoadtoolMessages, UpdateStartReplyNeedsOkInBytesOneAndTwo) {
    const unsigned char ok[3] = {0x00, 0x4F, 0x4B};
    const unsigned char ok_any_first[3] = {0xFF, 'O', 'K'};
    const unsigned char no[3] = {0x00, 0x4E, 0x4F};
    const unsigned char shifted[3] = {'O', 'K', 0x00};
    const unsigned char lower[3] = {0x00, 'o', 'k'};
    EXPECT_TRUE(update_start_accepted(ok));
    EXPECT_TRUE(update_start_accepted(ok_any_first));
    EXPECT_FALSE(update_start_accepted(no));
    EXPECT_FALSE(update_start_accepted(shifted));
    EXPECT_FALSE(update_start_accepted(lower));
}

// The low byte comes first: 0x01, 0x02 is 1 + 2 * 256 = 513, or 0x0201. The expected count is
// reduced modulo 65536 before comparing, so 65536 matches 0 and 65537 matches 1 but not 0.
TEST(LoadtoolMessages, AcknowledgementIsLittleEndianCountModulo65536) {
    const unsigned char one[2] = {0x01, 0x00};
    const unsigned char big[2] = {0x01, 0x02};
    const unsigned char zero[2] = {0x00, 0x00};
    EXPECT_EQ(ack_count(big), 0x0201);
    EXPECT_TRUE(ack_matches(one, 1));
    EXPECT_FALSE(ack_matches(one, 2));
    EXPECT_TRUE(ack_matches(big, 0x0201));
    EXPECT_FALSE(ack_matches(big, 0x0102));
    EXPECT_TRUE(ack_matches(zero, 65536));
    EXPECT_TRUE(ack_matches(one, 65537));
    EXPECT_FALSE(ack_matches(zero, 0x10001));
}

// The block is one 24-byte record given twice, so the comparison also fixes kCanBlockSize at 48.
// The progress line counts records, not bytes: 48 bytes are 2 messages.
TEST(LoadtoolCanBlock, BlockBytes) {
    const std::vector<unsigned char> record{0xAB, 0xAB, 0, 0, 0x16, 0, 0, 0, 0, 0, 0, 0,
                                            0,    0,    0, 0, 0,    0, 0, 0, 0xCD, 0xCD, 0, 0};
    std::vector<unsigned char> expected = record;
    expected.insert(expected.end(), record.begin(), record.end());
    unsigned char block[kCanBlockSize];
    // Filled with a value that is not in the record, so a byte the function leaves unwritten shows
    // up, even where zero is expected.
    std::fill(block, block + kCanBlockSize, 0x77);
    can_burst_block(block);
    EXPECT_EQ(std::vector<unsigned char>(block, block + kCanBlockSize), expected);
    EXPECT_EQ(can_progress_line(kCanBlockSize), "Sent 2 CAN Messages\n");
}

// ---------------------------------------------------- image reading ----

struct MemorySource {
    std::string data;
    size_t pos = 0;
    size_t chunk = 0;       // most bytes per read (0: as many as asked)
    long fail_after = -1;   // fail once this many bytes were handed out
};

// Read callback for image_reader: returns the number of bytes copied, 0 at the end of the data and
// -1 on failure.
long read_memory(void* source, unsigned char* buffer, size_t size) {
    MemorySource* m = static_cast<MemorySource*>(source);
    if (m->fail_after >= 0 && m->pos >= static_cast<size_t>(m->fail_after)) return -1;
    // pos never passes the end of the data, so this subtraction cannot wrap, and at the end it
    // gives 0.
    size_t n = std::min(size, m->data.size() - m->pos);
    if (m->chunk != 0) n = std::min(n, m->chunk);
    // Cuts the read off at the failure point, so exactly fail_after bytes are delivered first and
    // only the next call fails. The check at the top keeps this difference above zero.
    if (m->fail_after >= 0) n = std::min(n, static_cast<size_t>(m->fail_after) - m->pos);
    std::copy(m->data.begin() + static_cast<long>(m->pos), m->data.begin() + static_cast<long>(m->pos + n), buffer);
    m->pos += n;
    return static_cast<long>(n);
}

struct ReadResult {
    std::vector<std::string> lines;
    // Status of the last call. It stays at line when the whole source was split, otherwise it
    // tells why reading stopped.
    line_status last = line_status::line;
};

// Drives the reader as a caller would, until at_end or the first status other than line. The
// reader keeps a pointer to source, which must outlive it.
ReadResult read_all(MemorySource& source) {
    auto reader = std::make_unique<image_reader>();
    image_reader_init(reader.get(), read_memory, &source);
    ReadResult r;
    // at_end is tested before each call and is still false after init, so an empty file yields one
    // empty line instead of none.
    while (!reader->at_end) {
        const unsigned char* data = nullptr;
        size_t length = 0;
        r.last = image_reader_next(reader.get(), &data, &length);
        if (r.last != line_status::line) break;
        // Copied with its explicit length, since a line may hold zero bytes.
        r.lines.emplace_back(reinterpret_cast<const char*>(data), length);
    }
    return r;
}

struct SplitCase {
    std::string name;
    std::string data;
    std::vector<std::string> lines;
    line_status last;
};

// Only a line feed splits; a carriage return stays in its line. A file with n feeds gives n + 1
// lines, so a final feed adds an empty one: "\n\nz\n\n" has 4 feeds and 5 lines. A line of
// kMaxLineLength bytes passes, and one byte more ends the reading with too_long after the earlier
// lines.
std::vector<SplitCase> split_cases() {
    const std::string max_line(kMaxLineLength, 'x');
    const std::string over_line(kMaxLineLength + 1, 'y');
    return {
        {"crlf_final_feed", "a\r\nbb\r\nccc\r\n", {"a\r", "bb\r", "ccc\r", ""}, line_status::line},
        {"crlf_no_final_feed", "a\r\nbb\r\nccc", {"a\r", "bb\r", "ccc"}, line_status::line},
        {"empty_file", "", {""}, line_status::line},
        {"only_feed", "\n", {"", ""}, line_status::line},
        {"blank_lines", "\n\nz\n\n", {"", "", "z", "", ""}, line_status::line},
        {"lone_cr", "\r", {"\r"}, line_status::line},
        {"binary_bytes", std::string("\0\xff\n\x01", 4), {std::string("\0\xff", 2), "\x01"}, line_status::line},
        {"longest_line", max_line + "\nq", {max_line, "q"}, line_status::line},
        {"longest_line_at_end", "p\n" + max_line, {"p", max_line}, line_status::line},
        {"too_long_first", over_line + "\nq\n", {}, line_status::too_long},
        {"too_long_at_end", "p\n" + over_line, {"p"}, line_status::too_long},
        {"too_long_second", "p\n" + over_line + over_line + "\n", {"p"}, line_status::too_long},
    };
}

TEST(LoadtoolImageReader, SplitsLinesWhateverTheReadSizes) {
    for (const SplitCase& c : split_cases()) {
        // The result must not depend on how the bytes arrive. Small chunks cut lines and CR LF
        // pairs apart, and 0 lets the source fill the whole request.
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}, size_t{4096}, size_t{65536}, size_t{70001}}) {
            if (chunk == 1 && c.data.size() > 70000) continue;  // slow and adds nothing
            SCOPED_TRACE(c.name + " chunk " + std::to_string(chunk));
            MemorySource source;
            source.data = c.data;
            source.chunk = chunk;
            const ReadResult r = read_all(source);
            EXPECT_EQ(r.last, c.last);
            EXPECT_EQ(r.lines, c.lines);
        }
    }
}

TEST(LoadtoolImageReader, ManyLinesAcrossBufferBoundariesRejoinToTheFile) {
    // The fixed seed gives the same data in every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string data;
    // More than three buffers of data, so that lines cross the buffer's end several times.
    while (data.size() < 3 * kReaderBufferSize + 12345) {
        // About a third of the lines have up to 59999 bytes, the rest up to 79. Even with a
        // carriage return they stay below the length limit.
        const size_t length = random() % 3 == 0 ? random() % 60000 : random() % 80;
        // The characters run from '0' to 'W', so line ends come only from the statement below.
        for (size_t i = 0; i < length; ++i) data.push_back(static_cast<char>('0' + random() % 40));
        data += random() % 2 ? "\r\n" : "\n";
    }
    data += "tail";
    for (size_t chunk : {size_t{0}, size_t{777}, size_t{65535}}) {
        MemorySource source;
        source.data = data;
        source.chunk = chunk;
        const ReadResult r = read_all(source);
        ASSERT_EQ(r.last, line_status::line);
        std::string joined;
        // Feeds go back only between lines, while carriage returns are still in them. A lost,
        // doubled or moved byte makes the result differ from the data.
        for (size_t i = 0; i < r.lines.size(); ++i) joined += (i ? "\n" : "") + r.lines[i];
        EXPECT_EQ(joined, data) << "chunk " << chunk;
    }
}

// The source hands out "one\ntwo\nth" and then fails. The two finished lines are delivered, and
// the partial "th" is not passed on as a line.
TEST(LoadtoolImageReader, ReadErrorStopsAfterTheCompleteLines) {
    MemorySource source;
    source.data = "one\ntwo\nthree\n";
    source.fail_after = 10;  // inside "three"
    const ReadResult r = read_all(source);
    EXPECT_EQ(r.last, line_status::read_error);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two"}));
}

// --------------------------------------------------- image transfer ----

// A loader that takes lines and answers with a count chosen by the test.
struct FakeLoader {
    std::vector<std::string> lines;
    // Lines taken so far, not wrapped here. fake_ack sends only the low 16 bits. Lines count from
    // 1, so 0 in the fields below means the fault is off.
    uint64_t count = 0;
    uint64_t fail_send_at = 0;   // refuse this line
    uint64_t fail_ack_at = 0;    // fail the acknowledgement read of this line
    uint64_t wrong_at = 0;       // acknowledge this line with wrong_value
    uint16_t wrong_value = 0;
    uint64_t short_from = 0;     // from this line on, leave the buffer as it was
    bool saturate = false;       // count never wraps (a broken loader)
};

bool fake_send(void* device, const unsigned char* data, uint16_t length) {
    FakeLoader* f = static_cast<FakeLoader*>(device);
    // The line about to arrive has number size + 1. A refused line is neither stored nor counted,
    // so with fail_send_at = 3 the list ends at two lines.
    if (f->lines.size() + 1 == f->fail_send_at) return false;
    f->lines.emplace_back(reinterpret_cast<const char*>(data), length);
    ++f->count;
    return true;
}

bool fake_ack(void* device, unsigned char ack[2]) {
    FakeLoader* f = static_cast<FakeLoader*>(device);
    // Relies on a line having been sent first: before that, count is 0 and would match the default
    // fail_ack_at.
    if (f->count == f->fail_ack_at) return false;
    // Reports success without touching ack, so the caller compares whatever its buffer held
    // before.
    if (f->short_from != 0 && f->count >= f->short_from) return true;
    uint64_t value = f->saturate ? std::min<uint64_t>(f->count, 0xFFFF) : f->count;
    if (f->count == f->wrong_at) value = f->wrong_value;
    // Low byte first. Higher bits are dropped, so a count of 65536 is answered as 0, 0, and 65535
    // as 0xFF, 0xFF.
    ack[0] = static_cast<unsigned char>(value & 0xFF);
    ack[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
    return true;
}

// Runs one whole transfer from memory. Reads of at most 1000 bytes make longer images arrive in
// pieces, and the source lives until transfer_lines has returned.
transfer_report run_transfer(const std::string& image, FakeLoader& loader) {
    MemorySource source;
    source.data = image;
    source.chunk = 1000;
    auto reader = std::make_unique<image_reader>();
    image_reader_init(reader.get(), read_memory, &source);
    return transfer_lines(reader.get(), image_link{&loader, fake_send, fake_ack});
}

struct TransferCase {
    std::string name;
    std::string image;
    FakeLoader loader;
    int result;
    transfer_stop stop;
    // The number of the line at which the transfer stopped, or of the last line sent when it
    // succeeded.
    uint64_t line;
    // What the loader took. A line with a bad acknowledgement is in it, since it was sent first; a
    // refused or too long line is not.
    std::vector<std::string> sent;
};

TEST(LoadtoolTransferLogic, Cases) {
    const std::string over(kMaxLineLength + 1, 'L');
    FakeLoader plain;
    FakeLoader wrong2 = plain;
    wrong2.wrong_at = 2;
    wrong2.wrong_value = 3;
    FakeLoader send3 = plain;
    send3.fail_send_at = 3;
    FakeLoader ack1 = plain;
    ack1.fail_ack_at = 1;
    FakeLoader short1 = plain;
    short1.short_from = 1;
    FakeLoader short3 = plain;
    short3.short_from = 3;
    const std::vector<TransferCase> cases{
        {"crlf_final_feed", "a\r\nb\r\nc\r\n", plain, 0, transfer_stop::none, 4, {"a\r", "b\r", "c\r", ""}},
        {"crlf_no_final_feed", "a\r\nb\r\nc", plain, 0, transfer_stop::none, 3, {"a\r", "b\r", "c"}},
        {"empty", "", plain, 0, transfer_stop::none, 1, {""}},
        {"wrong_ack_line_2", "a\nb\nc\nd\n", wrong2, 1, transfer_stop::wrong_ack, 2, {"a", "b"}},
        {"send_fails_line_3", "a\nb\nc\nd\n", send3, 1, transfer_stop::send_failed, 3, {"a", "b"}},
        {"ack_read_fails_line_1", "a\nb\n", ack1, 1, transfer_stop::ack_failed, 1, {"a"}},
        // A short first acknowledgement leaves the buffer at 0: wrong count.
        {"short_first_ack", "a\nb\n", short1, 1, transfer_stop::wrong_ack, 1, {"a"}},
        // Later short acknowledgements compare the count left from before.
        {"short_later_ack", "a\nb\nc\n", short3, 1, transfer_stop::wrong_ack, 3, {"a", "b", "c"}},
        {"too_long_line_2", "a\n" + over + "\nc\n", plain, 1, transfer_stop::line_too_long, 2, {"a"}},
    };
    for (const TransferCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the cases are const and the loader records lines and counts as it runs.
        FakeLoader loader = c.loader;
        const transfer_report r = run_transfer(c.image, loader);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.stop, c.stop);
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(loader.lines, c.sent);
        EXPECT_EQ(update_exit_status(r), c.result == 0 ? 0 : 3);
    }
}

TEST(LoadtoolTransferLogic, WrongAckReportsBothCounts) {
    FakeLoader loader;
    loader.wrong_at = 2;
    loader.wrong_value = 0x0103;
    const transfer_report r = run_transfer("a\nb\nc\n", loader);
    EXPECT_EQ(r.ack_received, 0x0103);
    EXPECT_EQ(r.ack_expected, 2);
    EXPECT_EQ(r.lines_sent, 2u);
}

TEST(LoadtoolTransferLogic, CountsWrapAt65536) {
    std::string image;
    for (int i = 0; i < 65536; ++i) image += ":00" + std::to_string(i) + "\n";
    FakeLoader loader;
    const transfer_report r = run_transfer(image, loader);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.lines_sent, 65537u);  // the trailing empty message too
    EXPECT_EQ(loader.lines.back(), "");

    FakeLoader broken;  // answers 65535 for line 65536 instead of 0
    broken.saturate = true;
    const transfer_report b = run_transfer(image, broken);
    EXPECT_EQ(b.stop, transfer_stop::wrong_ack);
    EXPECT_EQ(b.line, 65536u);
    EXPECT_EQ(b.ack_expected, 0);
}

TEST(LoadtoolTransferLogic, FailureTexts) {
    EXPECT_EQ(transfer_failure_text(transfer_report{0, transfer_stop::none, 4, 0, 0, 4}, "x.h86"), "");
    EXPECT_EQ(transfer_failure_text(not_opened_report(), "missing.h86"),
              "Update failed: cannot open image file missing.h86\n");
    EXPECT_EQ(transfer_failure_text(transfer_report{1, transfer_stop::wrong_ack, 2, 3, 2, 2}, "x"),
              "Update failed: image line 2 acknowledged with count 3 instead of 2\n");
    EXPECT_EQ(transfer_failure_text(transfer_report{1, transfer_stop::ack_failed, 70000, 0, 0, 70000}, "x"),
              "Update failed: no acknowledgement for image line 70000\n");
    EXPECT_EQ(transfer_failure_text(transfer_report{1, transfer_stop::send_failed, 5, 0, 0, 4}, "x"),
              "Update failed: image line 5 was not taken by the loader\n");
    EXPECT_EQ(transfer_failure_text(transfer_report{1, transfer_stop::line_too_long, 9, 0, 0, 8}, "x"),
              "Update failed: image line 9 is 65536 bytes or longer, nothing of it was sent\n");
    EXPECT_EQ(transfer_failure_text(transfer_report{1, transfer_stop::read_error, 3, 0, 0, 2}, "d"),
              "Update failed: cannot read image file d at line 3\n");
    EXPECT_EQ(update_exit_status(not_opened_report()), 3);
    EXPECT_EQ(transfer_failure_text(not_regular_file_report(), "/tmp/fifo"),
              "Update failed: image file /tmp/fifo is not a regular file\n");
    EXPECT_EQ(update_exit_status(not_regular_file_report()), 3);
    EXPECT_EQ(not_regular_file_report().lines_sent, 0u);
}

}  // namespace
