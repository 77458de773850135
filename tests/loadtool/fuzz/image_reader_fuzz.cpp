// libFuzzer target for the load tool's streaming reader of firmware image
// files and the line-by-line transfer on top of it.
//
// Input: byte 0 seeds the sizes in which the source hands out its bytes;
// byte 1 holds flags (bit 0: the rest is run-length coded, so that lines of
// 64 KiB and more are reachable from short inputs, a line feed never
// repeated; bit 1: the source fails after as many bytes as bytes 2 and 3
// say, times 8 when run-length coded; bit 2: the loader acknowledges one
// line with a wrong count); the rest is the image. Every line the reader hands out, and every line the transfer
// sends, must be what a plain split of the whole image at its line feeds
// gives, whatever the read sizes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "loadtool_core.h"

namespace {

using loadtool::image_reader;
using loadtool::line_status;

constexpr size_t kMaxImage = 160 * 1024;  // more than the reader's buffer

void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct source {
    const unsigned char* data;
    size_t size;
    size_t given;
    size_t fail_after;  // SIZE_MAX: never fails
    uint32_t random;
    size_t least;  // smallest read size that is not the last bytes
};

long read_source(void* opaque, unsigned char* buffer, size_t size) {
    source* s = static_cast<source*>(opaque);
    if (size == 0) fail("read asked for no bytes");
    if (s->given >= s->fail_after) return -1;
    s->random = s->random * 1103515245u + 12345u;
    size_t chunk = static_cast<size_t>(1) << ((s->random >> 16) % 19);  // 1 to 256 KiB
    chunk = 1 + (s->random >> 8) % chunk;
    if ((s->random & 3) == 0) chunk = size;  // as much as asked
    if (chunk < s->least) chunk = s->least;  // few reads for a large image
    if (chunk > size) chunk = size;
    if (chunk > s->size - s->given) chunk = s->size - s->given;
    if (s->fail_after != SIZE_MAX && chunk > s->fail_after - s->given) chunk = s->fail_after - s->given;
    if (chunk != 0) std::memcpy(buffer, s->data + s->given, chunk);
    s->given += chunk;
    return static_cast<long>(chunk);
}

// What the reader must hand out: every line up to a line feed, then the
// rest (possibly empty); a line of more than kMaxLineLength bytes ends it.
struct expected_line {
    line_status status;
    size_t offset;
    size_t length;
    size_t end;  // one past its line feed (or the image's end)
};

std::vector<expected_line> split_image(const std::vector<unsigned char>& image) {
    std::vector<expected_line> lines;
    size_t start = 0;
    for (;;) {
        const void* feed = image.empty() || start >= image.size()
                               ? nullptr
                               : std::memchr(image.data() + start, '\n', image.size() - start);
        const size_t stop = feed ? static_cast<size_t>(static_cast<const unsigned char*>(feed) - image.data())
                                 : image.size();
        const size_t length = stop - start;
        if (length > loadtool::kMaxLineLength) {
            lines.push_back({line_status::too_long, start, length, stop});
            return lines;
        }
        lines.push_back({line_status::line, start, length, feed ? stop + 1 : stop});
        if (!feed) return lines;
        start = stop + 1;
    }
}

image_reader reader;  // 128 KiB: one for the whole run

struct fake_loader {
    const std::vector<unsigned char>* image;
    const std::vector<expected_line>* lines;
    uint64_t sent;
    uint64_t wrong_at;  // 0: never
};

bool send_line(void* device, const unsigned char* data, uint16_t length) {
    fake_loader* f = static_cast<fake_loader*>(device);
    if (f->sent >= f->lines->size()) fail("transfer sent more lines than the image has");
    const expected_line& e = (*f->lines)[f->sent];
    if (e.status != line_status::line || e.length != length ||
        (length != 0 && std::memcmp(data, f->image->data() + e.offset, length) != 0))
        fail("transfer sent a line that is not the image's");
    ++f->sent;
    return true;
}

bool read_ack(void* device, unsigned char ack[loadtool::kAckSize]) {
    fake_loader* f = static_cast<fake_loader*>(device);
    const uint64_t count = f->sent == f->wrong_at ? f->sent + 1 : f->sent;
    ack[0] = static_cast<unsigned char>(count & 0xFF);
    ack[1] = static_cast<unsigned char>((count >> 8) & 0xFF);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t seed = data[0];
    const uint8_t flags = data[1];
    const size_t fail_field = static_cast<size_t>(data[2]) | static_cast<size_t>(data[3]) << 8;
    const uint8_t* body = data + 4;
    const size_t body_size = size - 4;

    static std::vector<unsigned char> image;  // kept: no large allocation per input
    image.clear();
    if (flags & 1) {
        // Pairs (byte, count): count & 0x7F plus one copies, times 1024 when
        // count has bit 7 set; a line feed stands once, so that the number
        // of lines stays as small as the input.
        for (size_t i = 0; i + 1 < body_size && image.size() < kMaxImage; i += 2) {
            size_t n = (body[i + 1] & 0x7Fu) + 1u;
            if (body[i + 1] & 0x80u) n *= 1024;
            if (body[i] == '\n') n = 1;
            if (n > kMaxImage - image.size()) n = kMaxImage - image.size();
            image.insert(image.end(), n, body[i]);
        }
    } else {
        image.assign(body, body + body_size);
    }
    const size_t fail_after = (flags & 2) ? fail_field * ((flags & 1) ? 8 : 1) : SIZE_MAX;
    const std::vector<expected_line> lines = split_image(image);

    // The reader alone.
    source src{image.data(), image.size(), 0, fail_after, seed, image.size() / 64};
    loadtool::image_reader_init(&reader, read_source, &src);
    size_t handed = 0;
    for (;;) {
        const unsigned char* line = nullptr;
        size_t length = 0;
        const line_status status = loadtool::image_reader_next(&reader, &line, &length);
        if (status == line_status::read_error) {
            if (fail_after == SIZE_MAX) fail("read error from a source that never fails");
            // A line whose line feed lies within the bytes read must come
            // before the error.
            if (handed < lines.size() && lines[handed].status == line_status::line &&
                lines[handed].end > lines[handed].offset + lines[handed].length && lines[handed].end <= fail_after)
                fail("read error before a line that was wholly read");
            if (!reader.failed) fail("read error without the reader failed");
            break;
        }
        if (handed >= lines.size()) fail("more lines than the image has");
        const expected_line& e = lines[handed];
        if (status != e.status) fail("line status differs from the image's");
        if (status == line_status::too_long) {
            if (!reader.failed) fail("too long without the reader failed");
            break;
        }
        if (length != e.length || (length != 0 && std::memcmp(line, image.data() + e.offset, length) != 0))
            fail("line differs from the image's");
        if (line < reader.buffer || line + length > reader.buffer + loadtool::kReaderBufferSize)
            fail("line outside the reader's buffer");
        ++handed;
        if (reader.at_end) {
            if (handed != lines.size()) fail("end before the image's last line");
            break;
        }
        if (handed > lines.size()) fail("no end after the image's last line");
    }
    // Once stopped, the reader stays where it is.
    const unsigned char* line = nullptr;
    size_t length = 1;
    const line_status again = loadtool::image_reader_next(&reader, &line, &length);
    if (length != 0 || (reader.at_end && again != line_status::line) ||
        (reader.failed && again != line_status::read_error))
        fail("a stopped reader handed out more");

    // The transfer over a loader that answers every line at once.
    source src2{image.data(), image.size(), 0, fail_after, seed, image.size() / 64};
    loadtool::image_reader_init(&reader, read_source, &src2);
    fake_loader loader{&image, &lines, 0, (flags & 4) ? 1u + fail_field % (lines.size() + 1) : 0};
    const loadtool::image_link link{&loader, send_line, read_ack};
    const loadtool::transfer_report report = loadtool::transfer_lines(&reader, link);
    if (report.lines_sent != loader.sent) fail("lines sent miscounted");
    if (report.result == 0) {
        if (lines.back().status != line_status::line || loader.sent != lines.size())
            fail("transfer passed without every line sent");
    } else if (report.result != 1) {
        fail("transfer result other than 0 or 1");
    }
    switch (report.stop) {
    case loadtool::transfer_stop::none:
        if (report.result != 0) fail("stopped without a reason");
        break;
    case loadtool::transfer_stop::wrong_ack:
        if (loader.wrong_at == 0 || report.line != loader.wrong_at) fail("wrong count at another line");
        break;
    case loadtool::transfer_stop::line_too_long:
        if (lines.back().status != line_status::too_long || report.line != lines.size()) fail("too long misplaced");
        break;
    case loadtool::transfer_stop::read_error:
        if (fail_after == SIZE_MAX) fail("transfer read error from a sound source");
        break;
    default:
        fail("transfer stopped for a reason the loader never gave");
    }
    const std::string text = loadtool::transfer_failure_text(report, "image.h86");
    if ((report.stop == loadtool::transfer_stop::none) != text.empty()) fail("failure text");
    return 0;
}
