// Message description file parser.
#include "parser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kErrNoLetters = 22;     // EINVAL: not a message line
constexpr int kErrNoNumber = 34;      // ERANGE: a required number is missing
constexpr int kErrOutOfRange = 34;    // a value outside its field's range
constexpr int kErrEndOfLine = 22;     // the line ended where a field is required

constexpr uint32_t kMaxIdentifier = 0x3FFFFFFF;
constexpr uint32_t kMaxLength = 8;
constexpr uint32_t kMaxDataByte = 255;

// White space as strtoul skips it in the C locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

parser::parser() : m_fileName(nullptr), m_lastError(0), m_messages() {}

parser::parser(const char* fileName) : m_fileName(fileName), m_lastError(0), m_messages() {}

parser::~parser() = default;

void parser::setFileName(const char* fileName) { m_fileName = fileName; }

int parser::nGetLastError() {
    int error = m_lastError;
    m_lastError = 0;
    return error;
}

namespace {

enum class line_read { line, end, too_long, failed };

// Reads the next line into line (kMaxLineLength + 1 bytes), without its line
// feed and with a terminating NUL; length gets its length. At the end of the
// file the bytes read so far form the last line; end means that none were
// left. failed: the stream reported an error (errno tells which).
line_read read_line(FILE* file, char* line, size_t* length) {
    size_t n = 0;
    for (;;) {
        const int c = getc_unlocked(file);
        if (c == '\n') break;
        if (c == EOF) {
            // Only the end of the file ends reading; anything else is a
            // failed read, whether or not the stream noted an error.
            if (!feof_unlocked(file) || ferror_unlocked(file)) return line_read::failed;
            if (n == 0) return line_read::end;
            break;
        }
        if (n == kMaxLineLength) return line_read::too_long;
        line[n++] = static_cast<char>(c);
    }
    line[n] = '\0';
    *length = n;
    return line_read::line;
}

}  // namespace

CAN_MSG_TX_LIST* parser::Messages() {
    FILE* file = m_fileName ? std::fopen(m_fileName, "r") : nullptr;
    if (file == nullptr) {
        m_lastError = m_fileName ? errno : EFAULT;
        return nullptr;
    }
    // A larger stream buffer than the default: description files may be long.
    constexpr size_t kStreamBufferSize = 1 << 16;
    char* stream_buffer = static_cast<char*>(std::malloc(kStreamBufferSize));
    if (stream_buffer != nullptr) std::setvbuf(file, stream_buffer, _IOFBF, kStreamBufferSize);
    char* line = static_cast<char*>(std::malloc(kMaxLineLength + 1));

    CAN_MSG_TX_LIST* result = &m_messages;
    if (line == nullptr) {
        m_lastError = ENOMEM;
        result = nullptr;
    }
    while (line != nullptr) {
        size_t length = 0;
        errno = 0;
        const line_read got = read_line(file, line, &length);
        if (got == line_read::end) break;
        if (got != line_read::line) {
            m_lastError = got == line_read::too_long ? kLineTooLongError : (errno != 0 ? errno : EIO);
            result = nullptr;
            break;
        }
        CAN_MSG_TX msg;
        std::memset(&msg, 0, sizeof msg);
        if (parse_input_message(line, &msg) == 0) m_messages.push_back(msg);
    }
    std::free(line);
    std::fclose(file);
    std::free(stream_buffer);
    return result;
}

void parser::skip_blanks(char** cursor) {
    while (is_blank(**cursor)) ++*cursor;
}

int parser::skip_blanks_and_test_for_CR(char** cursor) {
    skip_blanks(cursor);
    return **cursor == '\n' ? -1 : 0;
}

// strtoul with base 0 as on the unit, whose unsigned long has 32 bits: a
// value above 0xFFFFFFFF saturates to 0xFFFFFFFF (also after a minus sign),
// otherwise a minus sign negates modulo 2^32. strtoull does the digits; the
// sign is handled here so that the 32-bit rules hold on any host.
int parser::scan_unsigned_number(char** cursor, uint32_t* value) {
    const char* p = *cursor;
    while (is_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') return kErrNoNumber;

    int saved_errno = errno;
    errno = 0;
    char* end = nullptr;
    unsigned long long magnitude = std::strtoull(p, &end, 0);
    bool overflow = errno == ERANGE || magnitude > 0xFFFFFFFFull;
    errno = saved_errno;

    uint32_t result;
    if (overflow) {
        result = 0xFFFFFFFFu;
    } else {
        result = static_cast<uint32_t>(magnitude);
        if (negative) result = static_cast<uint32_t>(0u - result);
    }
    *value = result;
    *cursor = end;
    return 0;
}

char parser::scan_char(char** cursor) {
    char c = **cursor;
    ++*cursor;
    return c;
}

int parser::parse_input_message(char* line, CAN_MSG_TX* msg) {
    char* cursor = line;
    uint32_t value = 0;

    skip_blanks(&cursor);
    char first = scan_char(&cursor);
    if (first != 'm' && first != 'r') return kErrNoLetters;

    if (skip_blanks_and_test_for_CR(&cursor)) return kErrNoLetters;
    char second = scan_char(&cursor);
    if (second != 'e' && second != 's') return kErrNoLetters;

    if (skip_blanks_and_test_for_CR(&cursor)) return kErrNoLetters;
    if (scan_unsigned_number(&cursor, &value) != 0) return kErrNoNumber;
    if (value > kMaxIdentifier) return kErrOutOfRange;
    msg->id = value;

    if (skip_blanks_and_test_for_CR(&cursor)) return kErrEndOfLine;
    if (scan_unsigned_number(&cursor, &value) != 0) return kErrNoNumber;
    if (value > kMaxLength) return kErrOutOfRange;
    msg->len = static_cast<uint8_t>(value);

    for (unsigned i = 0; i < msg->len; ++i) {
        if (skip_blanks_and_test_for_CR(&cursor)) return kErrEndOfLine;
        if (scan_unsigned_number(&cursor, &value) != 0) return kErrNoNumber;
        if (value > kMaxDataByte) return kErrOutOfRange;
        msg->data[i] = static_cast<uint8_t>(value);
    }

    if (skip_blanks_and_test_for_CR(&cursor) || scan_unsigned_number(&cursor, &value) != 0) value = 0;
    msg->delay = value;

    for (unsigned i = msg->len; i < sizeof msg->data; ++i) msg->data[i] = 0;
    msg->reserved = 0;
    msg->type = CAN_MSG_TYPE_MESSAGE;
    msg->flags = CAN_MSG_FLAG_EXTENDED;
    return 0;
}
