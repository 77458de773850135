// libFuzzer target for the message description parser: any byte sequence,
// parsed as one line (line feeds inside), line by line, and as a file read
// by Messages. Accepted records must be well formed, and Messages must give
// exactly the records of the lines parsed one by one, or fail with the
// line-length error when a line is longer than kMaxLineLength.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "parser.h"

namespace {

void check_record(const CAN_MSG_TX& msg) {
    bool ok = msg.id <= 0x3FFFFFFF && msg.len <= 8 && msg.flags == 0x80 && msg.type == 1 && msg.reserved == 0;
    for (unsigned i = msg.len; ok && i < 8; ++i) ok = msg.data[i] == 0;
    if (!ok) {
        std::fprintf(stderr, "malformed record: id=0x%X len=%u flags=0x%X type=%u reserved=%u\n", msg.id,
                     msg.len, msg.flags, msg.type, msg.reserved);
        std::abort();
    }
}

// Parses text (a copy, NUL-terminated and exactly sized so that the sanitizer
// sees any read past its end) and checks the record when it is accepted.
bool parse_copy(parser& p, const uint8_t* data, size_t size, CAN_MSG_TX* msg) {
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    std::memset(msg, 0, sizeof *msg);
    int result = p.parse_input_message(line.data(), msg);
    if (result == 0) check_record(*msg);
    return result == 0;
}

int memory_file() {
    static int fd = memfd_create("parser_fuzz", 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    parser p;
    CAN_MSG_TX msg;

    // The whole input as one line, line feeds and all.
    parse_copy(p, data, size, &msg);

    // Line by line, as Messages splits a file.
    std::vector<CAN_MSG_TX> expected;
    bool too_long = false;
    size_t start = 0;
    while (start < size) {
        const void* lf = std::memchr(data + start, '\n', size - start);
        size_t end = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) : size;
        if (end - start > kMaxLineLength) too_long = true;
        if (parse_copy(p, data + start, end - start, &msg)) expected.push_back(msg);
        start = end + 1;
    }

    // The same bytes as a file.
    int fd = memory_file();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    parser file_parser(path);
    CAN_MSG_TX_LIST* list = file_parser.Messages();
    if (too_long) {
        if (list != nullptr || file_parser.nGetLastError() != kLineTooLongError) {
            std::fprintf(stderr, "a line over the limit did not end reading with the line-length error\n");
            std::abort();
        }
        return 0;
    }
    if (list == nullptr || list->size() != expected.size()) {
        std::fprintf(stderr, "Messages gave %s records, lines give %zu\n", list ? "other" : "no", expected.size());
        std::abort();
    }
    size_t i = 0;
    for (const CAN_MSG_TX& record : *list) {
        if (std::memcmp(&record, &expected[i++], sizeof record) != 0) {
            std::fprintf(stderr, "Messages record %zu differs from its line\n", i - 1);
            std::abort();
        }
    }
    return 0;
}
