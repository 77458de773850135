// The recorded production run that perf_line20 replays: the file's form,
// and the stand-in relay's replay of it, read as the host reads its port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_relay.h"
#include "golden_stream.h"
#include "line_reader.h"

namespace {

// A file that cannot be opened gives an empty text here and no error. The caller has to catch
// that, which it does by requiring a successful parse and a run that is not empty.
std::string fixture_text() {
    std::ifstream f(GOLDEN_STREAM_FILE);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(GoldenStream, BytesSurviveTheirText) {
    // The third case passes its length of 7 because it holds a zero byte, where a plain literal
    // would be cut off. The last one is a real backslash followed by x41: it has to come back as
    // those characters and not be decoded to A.
    const std::vector<std::string> cases = {
        "", "$SLV:plain text\r\n", std::string("\x01\x02\x00\x10@\x03\x04", 7), "quote \" and backslash \\",
        "\t\x7f\xff\x80 end", "\\x41 is not A",
    };
    for (const std::string& bytes : cases) {
        std::string back;
        ASSERT_TRUE(golden_stream::unescaped(golden_stream::escaped(bytes), &back)) << golden_stream::escaped(bytes);
        EXPECT_EQ(back, bytes);
    }
}

TEST(GoldenStream, MalformedFilesAreRefusedWithTheLine) {
    struct Case {
        const char* text;
        const char* why;  // "" when it is good
    };
    const Case cases[] = {
        {"# c\n1.0 > \"a\"\n2.0 < \"b\"\nrun\n3.0 < \"c\"\n", ""},
        {"1.0 > \"a\"\n", "no \"run\" line"},
        {"run\n1.0 < \"a\"\n", "\"run\" before answer 55"},
        {"1.0 < \"a\"\nrun\nrun\n", "line 3: a second \"run\""},
        {"1.0 < \"a\"\nrun\n0.5 < \"b\"\n", "line 3: a time before the one above"},
        {"1.0 = \"a\"\nrun\n", "line 1: not TIME"},
        {"1.0 < a\nrun\n", "line 1: not TIME"},
        {"< \"a\"\nrun\n", "line 1: not TIME"},
        {"1.0 < \"\\x4\"\nrun\n", "line 1: bytes malformed"},
        {"1.0 < \"\\q\"\nrun\n", "line 1: bytes malformed"},
        {"1.0 < \"a\"b\"\nrun\n", "line 1: bytes malformed"},
        {"1.0 < \"\"\nrun\n", "line 1: bytes malformed or empty"},
    };
    for (const Case& c : cases) {
        golden_stream::stream s;
        std::string why;
        const bool ok = golden_stream::parse(c.text, &s, &why);
        EXPECT_EQ(ok, c.why[0] == '\0') << c.text << " -> " << why;
        if (!ok) {
            // rfind from position 0 tests for a prefix, so a reason may go on after the part
            // listed in the case.
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.text << " -> " << why;
        }
    }
    // The letters alone fill kLineMax, so the time and the quotes push the line over the limit
    // whatever its value.
    const std::string too_long = "1.0 < \"" + std::string(golden_stream::kLineMax, 'a') + "\"\nrun\n";
    golden_stream::stream s;
    std::string why;
    EXPECT_FALSE(golden_stream::parse(too_long, &s, &why));
    EXPECT_EQ(why.rfind("line 1: longer than", 0), 0u) << why;
}

// The fixture's run, replayed (20 times faster) after request 54, reaches
// the host's side of the port line for line, in order, and ends with
// notification 51.
TEST(GoldenStream, ReplayGivesTheRunsLinesInOrder) {
    golden_stream::stream s;
    std::string why;
    ASSERT_TRUE(golden_stream::parse(fixture_text(), &s, &why)) << why;
    const std::vector<golden_stream::piece> run = golden_stream::run_part(s);
    ASSERT_FALSE(run.empty());
    std::string all;
    fake_options o;
    for (const golden_stream::piece& p : run) {
        // Times are divided by 20, so a piece at 2000 ms is due at 100 ms. The bytes are also
        // joined in all, because a piece need not hold exactly one whole line.
        o.run_pieces.push_back({p.at_ms / 20, p.bytes});
        all += p.bytes;
    }
    // The lines as the file holds them: "$SLV:" up to "\r\n".
    std::vector<std::string> expected;
    // Cuts at "\r\n" and leaves both characters out. The first and last lines below still end in
    // "\n" because the stream has "\n\r\n" there, and the search stops only at the "\r". Going on
    // at end + 2 keeps the lines from overlapping.
    for (size_t at = 0; (at = all.find("$SLV:", at)) != std::string::npos;) {
        const size_t end = all.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        expected.push_back(all.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_GE(expected.size(), 20u);
    EXPECT_EQ(expected.front(), "$SLV:======Solvane test start======\n");
    EXPECT_EQ(expected.back(), "$SLV:======Solvane test done======\n");

    FakeRelay relay(o);
    ASSERT_TRUE(relay.ok());
    const int fd = open(relay.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    // Raw mode has to be set before the request is sent. Otherwise the terminal layer could echo
    // bytes, change line ends or act on control characters, and binary frames would not survive.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    message_record rec{};
    make_request(LINK_ADDRESS, 54, 0, nullptr, &rec);
    uint8_t frame[FRAME_MAX];
    uint8_t kind = 0;
    prepare_frame(&rec, frame, &kind);
    // The replay starts on this request, so a short write is a failure of its own and must not
    // show up later as a timeout.
    ASSERT_EQ(write(fd, frame, static_cast<size_t>(frame_length(frame))), frame_length(frame));

    line_reader reader;
    std::vector<std::string> lines;
    std::vector<int> frames;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(20);
    // Ends at notification 51 or after 20 s. The poll waits at most 100 ms at a time, so the limit
    // is checked even when the port stays silent.
    while (std::chrono::steady_clock::now() < end && (frames.empty() || frames.back() != 51)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::vector<read_message> msgs;
        reader_feed(reader, buf, static_cast<size_t>(n), &msgs);
        for (const read_message& m : msgs) {
            // Whatever is not a frame goes into lines, so stray or damaged text breaks the
            // comparison below. Order is checked within the frames and within the lines, not
            // between the two.
            if (m.kind == KIND_FRAME) frames.push_back(m.rec.code);
            else lines.push_back(m.raw);
        }
    }
    const double took_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    EXPECT_EQ(frames, (std::vector<int>{55, 51}));
    EXPECT_EQ(lines, expected);
    // At the file's pace (here 20 times faster): not all at once.
    EXPECT_GE(took_ms, run.back().at_ms / 20 * 0.9);
    // The relay notes a piece's time once its write returned, which may be
    // just after the reader has it.
    for (int i = 0; i < 100 && relay.piece_times().size() < run.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(relay.piece_times().size(), run.size());
}

}  // namespace
