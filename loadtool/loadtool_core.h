// Pure parts of the firmware load tool: command-line decision, fixed texts
// and messages, the streaming reader of image files and the line-by-line
// transfer with its acknowledgement check. Nothing here touches a device;
// the transfer talks to the loader through the two calls of an image_link.
#ifndef LOADTOOL_LOADTOOL_CORE_H
#define LOADTOOL_LOADTOOL_CORE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace loadtool {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 1;
constexpr int kVersionPatch = 0;

// ------------------------------------------------------ command line ----

enum class command_kind { usage, prepare_for_update, get_firmware_version, update_firmware, can };

struct command_decision {
    int usage_count;         // usage texts to print before anything runs (0, 1 or 2)
    command_kind kind;       // usage: nothing runs, the program ends with exit_status
    uint8_t processor;       // 1 or 2; 0 when the argument named no valid processor
    const char* image_path;  // update_firmware only, else null
    int exit_status;         // usage: 1; can: 2, or 1 for an invalid processor
};

// argv[0] is the invocation name; argc counts it.
command_decision decide_command(int argc, const char* const* argv);

// The usage text, byte for byte, with invocation as the program name.
std::string usage_text(const char* invocation);

// A firmware version as printed: three digits with leading zeros and a line feed.
std::string version_line(uint8_t version);

// ---------------------------------------------------------- messages ----

constexpr size_t kApplicationRequestSize = 8;
constexpr size_t kLoaderRequestSize = 2;
constexpr size_t kReplySize = 3;

extern const unsigned char kApplicationVersionRequest[kApplicationRequestSize];
extern const unsigned char kLoaderVersionRequest[kLoaderRequestSize];
extern const unsigned char kPrepareForUpdateRequest[kApplicationRequestSize];
extern const unsigned char kUpdateStartRequest[kLoaderRequestSize];

// Version reply: byte 1 is the version.
uint8_t reply_version(const unsigned char reply[kReplySize]);
// Update-start reply: "OK" in bytes 1 and 2.
bool update_start_accepted(const unsigned char reply[kReplySize]);

// Line acknowledgement: 16-bit count, least significant byte first.
constexpr size_t kAckSize = 2;
uint16_t ack_count(const unsigned char ack[kAckSize]);
uint16_t expected_ack(uint64_t line_counter);  // the counter modulo 65536
bool ack_matches(const unsigned char ack[kAckSize], uint64_t line_counter);

// ------------------------------------------------------- CAN burst ----

constexpr size_t kCanRecordSize = 24;
constexpr size_t kCanBlockRecords = 2;
constexpr size_t kCanBlockSize = kCanRecordSize * kCanBlockRecords;  // 48
constexpr int kCanBlocks = 1000;
static_assert(kAckSize == 2 && kCanRecordSize == 24 && kCanBlockSize == 48,
              "the loader's acknowledgement and CAN test block lengths are fixed on the wire");

// Two identical CAN test records back to back.
void can_burst_block(unsigned char block[kCanBlockSize]);
// "Sent %d CAN Messages\n" with the number of records in a block of that length.
std::string can_progress_line(size_t block_length);

// ---------------------------------------------------- image reading ----

// Lines are limited to what a transfer length can express.
constexpr size_t kMaxLineLength = 65535;
// Fixed read buffer: holds at least one line of the longest length plus its
// line feed, so the reader never needs more memory whatever the file size.
constexpr size_t kReaderBufferSize = 128 * 1024;

// Reads up to size bytes into buffer: the count read, 0 at the end, negative on error.
using image_read_fn = long (*)(void* source, unsigned char* buffer, size_t size);

struct image_reader {
    image_read_fn read;
    void* source;
    size_t start;  // first byte not yet handed out
    size_t end;    // one past the last byte read
    bool at_end;   // the source has no more bytes and the last line was handed out
    bool failed;   // the source reported an error
    unsigned char buffer[kReaderBufferSize];
};

enum class line_status { line, too_long, read_error };

void image_reader_init(image_reader* reader, image_read_fn read, void* source);

// The next line: every byte up to the next line feed, which is consumed and
// dropped; at the end of the source, the bytes left (possibly none) and the
// reader is then at its end. The line stays valid until the next call.
// too_long: the line has more than kMaxLineLength bytes; read_error: the
// source failed. Either leaves the reader failed.
line_status image_reader_next(image_reader* reader, const unsigned char** data, size_t* length);

// A read function over a file descriptor (source points at the int).
long read_fd(void* source, unsigned char* buffer, size_t size);

// --------------------------------------------------- image transfer ----

// The loader side of the transfer: send one line message, read one
// acknowledgement of 2 bytes into ack (bytes not received keep their value).
struct image_link {
    void* device;
    bool (*send_line)(void* device, const unsigned char* data, uint16_t length);
    bool (*read_ack)(void* device, unsigned char ack[kAckSize]);
};

enum class transfer_stop {
    none,
    not_opened,
    not_regular_file,
    read_error,
    line_too_long,
    send_failed,
    ack_failed,
    wrong_ack
};

struct transfer_report {
    int result;            // 0 every line acknowledged, 1 stopped early, 2 image not opened
    transfer_stop stop;
    uint64_t line;         // the line at which the transfer stopped (1 = first)
    uint16_t ack_received; // wrong_ack: the count received
    uint16_t ack_expected; // wrong_ack: the count expected
    uint64_t lines_sent;   // image line messages sent
};

transfer_report not_opened_report();
// The image path names something else than a regular file (a named pipe, a
// device, a directory): it is not read at all, so that nothing can keep the
// update waiting for an image that never comes.
transfer_report not_regular_file_report();

// Sends every line of the image and checks every acknowledgement; stops at
// the first failure. A line that is too long is not sent at all.
transfer_report transfer_lines(image_reader* reader, const image_link& link);

// One line for standard error saying why an update failed; empty on success.
std::string transfer_failure_text(const transfer_report& report, const char* path);

// Exit status of the update once the loader device was opened.
int update_exit_status(const transfer_report& report);

}  // namespace loadtool

#endif
