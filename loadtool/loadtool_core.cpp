/*
 * Turns a command line into a decision, supplies the request bytes and reply checks for the
 * device, and sends an image file line by line through callbacks. The transfer pulls a line from
 * the buffered reader, hands it to the link and goes on only when the acknowledgement carries the
 * low 16 bits of the line count. The first failure ends it and is kept in a report, from which the
 * message and the exit status are made. The reader keeps its position and its failure between
 * calls, so it must be initialised before the first line is asked for.
 */
#include "loadtool_core.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace loadtool {

// ------------------------------------------------------ command line ----

namespace {

// Compares the whole text, so "01" or "3" gives 0, which callers take as not valid.
uint8_t processor_from(const char* text) {
    if (std::strcmp(text, "1") == 0) return 1;
    if (std::strcmp(text, "2") == 0) return 2;
    return 0;
}

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

}  // namespace

command_decision decide_command(int argc, const char* const* argv) {
    const int args = argc - 1;
    command_decision d{0, command_kind::usage, 0, nullptr, 1};
    // Also guards the reads of argv[1] and argv[2] below.
    if (args < 2) {
        d.usage_count = 1;
        return d;
    }
    d.processor = processor_from(argv[2]);
    const bool valid = d.processor != 0;
    // A processor that is not valid does not end the decision: the kind is still set from the
    // command, with processor 0 and one usage text counted.
    if (!valid) d.usage_count = 1;

    const char* command = argv[1];
    if (same(command, "--prepare_for_update")) {
        d.kind = command_kind::prepare_for_update;
        d.exit_status = 0;
    } else if (same(command, "--get_firmware_version")) {
        d.kind = command_kind::get_firmware_version;
        d.exit_status = 0;
    } else if (same(command, "--update_firmware") && args == 4 && same(argv[3], "--filename")) {
        d.kind = command_kind::update_firmware;
        d.image_path = argv[4];
        d.exit_status = 0;
    } else if (same(command, "--can")) {
        d.kind = command_kind::can;
        d.exit_status = valid ? 2 : 1;
    } else {
        // Added to, not set: an unknown command with a bad processor ends with a count of 2.
        d.usage_count += 1;
        d.kind = command_kind::usage;
        d.exit_status = 1;
    }
    return d;
}

std::string usage_text(const char* invocation) {
    std::string text = "\nSolvaneLoadTool Version " + std::to_string(kVersionMajor) + "." +
                       std::to_string(kVersionMinor) + "." + std::to_string(kVersionPatch) + "\n";
    text += "USAGE: ";
    text += invocation;
    text += " [command] [Device]\n";
    text += "Commands:\n";
    text += "\t--prepare_for_update [processor # 1 or 2]\n";
    text += "\t--get_firmware_version [processor # 1 or 2]\n";
    text += "\t--update_firmware [processor # 1 or 2] --filename <filename.h86>\n";
    text += "\t--can\n";
    return text;
}

std::string version_line(uint8_t version) {
    char text[8] = {0};
    // A uint8_t has at most three digits, so the result is always four characters (7 gives
    // "007\n") and fits the buffer with its ending zero.
    const int length = std::snprintf(text, sizeof text, "%03d\n", version);
    return std::string(text, static_cast<size_t>(length));
}

// ---------------------------------------------------------- messages ----

const unsigned char kApplicationVersionRequest[kApplicationRequestSize] = {0x55, 0x04, 0x05, 0x00,
                                                                           0x00, 0x00, 0x00, 0x00};
// Begins with the same two bytes as the application's version request but has the loader's size,
// so each must be sent with its own length.
const unsigned char kLoaderVersionRequest[kLoaderRequestSize] = {0x55, 0x04};
const unsigned char kPrepareForUpdateRequest[kApplicationRequestSize] = {0x55, 0x22, 0x05, 0x00,
                                                                         0x00, 0x00, 0x00, 0x00};
const unsigned char kUpdateStartRequest[kLoaderRequestSize] = {0x55, 0x23};

uint8_t reply_version(const unsigned char reply[kReplySize]) { return reply[1]; }

// 0x4F 0x4B is "OK" in ASCII. The first byte of the reply is not looked at.
bool update_start_accepted(const unsigned char reply[kReplySize]) { return reply[1] == 0x4F && reply[2] == 0x4B; }

uint16_t ack_count(const unsigned char ack[kAckSize]) {
    // Low byte first: the bytes 0x34 0x12 give 0x1234, that is 4660.
    return static_cast<uint16_t>(ack[0] | (static_cast<unsigned>(ack[1]) << 8));
}

uint16_t expected_ack(uint64_t line_counter) { return static_cast<uint16_t>(line_counter & 0xFFFF); }

bool ack_matches(const unsigned char ack[kAckSize], uint64_t line_counter) {
    return ack_count(ack) == expected_ack(line_counter);
}

// ------------------------------------------------------- CAN burst ----

void can_burst_block(unsigned char block[kCanBlockSize]) {
    // Bytes not set below rely on this being zero, among them the three upper bytes of the 32-bit
    // value, which is stored low byte first. A record must hold at least 22 bytes, as index 21 is
    // written.
    std::memset(block, 0, kCanBlockSize);
    for (size_t r = 0; r < kCanBlockRecords; ++r) {
        unsigned char* record = block + r * kCanRecordSize;
        record[0] = 0xAB;  // start marker 0xABAB
        record[1] = 0xAB;
        record[4] = 0x16;  // value 22, 32 bits
        record[20] = 0xCD;  // end marker 0xCDCD
        record[21] = 0xCD;
    }
}

std::string can_progress_line(size_t block_length) {
    return "Sent " + std::to_string(block_length / kCanRecordSize) + " CAN Messages\n";
}

// ---------------------------------------------------- image reading ----

void image_reader_init(image_reader* reader, image_read_fn read, void* source) {
    // source is kept as a pointer and must outlive the reader. The buffer needs no clearing, since
    // equal start and end mean that it holds nothing. Only a new init clears a failure.
    reader->read = read;
    reader->source = source;
    reader->start = 0;
    reader->end = 0;
    reader->at_end = false;
    reader->failed = false;
}

// The line comes back as a pointer into the reader's buffer, good until the next call, which may
// move or overwrite it. The line feed is left out, but a carriage return before it stays. What
// follows the last feed counts as a line even when empty: "a\n" gives "a" and then "", and an
// empty file gives one empty line.
line_status image_reader_next(image_reader* reader, const unsigned char** data, size_t* length) {
    *data = reader->buffer + reader->start;
    *length = 0;
    // A failure lasts: after a line that was too long, further calls answer read_error.
    if (reader->failed) return line_status::read_error;
    if (reader->at_end) return line_status::line;

    size_t scan = reader->start;  // bytes before scan hold no line feed
    for (;;) {
        const void* feed = std::memchr(reader->buffer + scan, '\n', reader->end - scan);
        if (feed != nullptr) {
            const size_t stop = static_cast<size_t>(static_cast<const unsigned char*>(feed) - reader->buffer);
            const size_t line_length = stop - reader->start;
            // Checked here too, because one read can bring both the bytes that pass the limit and
            // the line feed.
            if (line_length > kMaxLineLength) {
                reader->failed = true;
                return line_status::too_long;
            }
            *data = reader->buffer + reader->start;
            *length = line_length;
            reader->start = stop + 1;
            return line_status::line;
        }
        const size_t pending = reader->end - reader->start;
        // Gives up without waiting for a line feed. It also bounds what is moved below: the buffer
        // must be larger than kMaxLineLength, or a full buffer would leave room for 0 bytes and
        // the read's 0 would pass for the end of the file.
        if (pending > kMaxLineLength) {
            reader->failed = true;
            return line_status::too_long;
        }
        if (reader->end == kReaderBufferSize) {  // move the pending bytes to the front
            std::memmove(reader->buffer, reader->buffer + reader->start, pending);
            reader->start = 0;
            reader->end = pending;
        }
        // The pending bytes have been searched already, so the next search begins at the new ones.
        // Taken after the move, which changes end.
        scan = reader->end;
        const long got = reader->read(reader->source, reader->buffer + reader->end, kReaderBufferSize - reader->end);
        if (got < 0) {
            reader->failed = true;
            return line_status::read_error;
        }
        // The rest of the file is the last line; its length has passed the check above. at_end
        // tells the caller not to ask again.
        if (got == 0) {
            reader->at_end = true;
            *data = reader->buffer + reader->start;
            *length = pending;
            reader->start = reader->end;
            return line_status::line;
        }
        reader->end += static_cast<size_t>(got);
    }
}

// source points to an int holding the descriptor. A read broken off by a signal before it got data
// is tried again, so only real errors give -1; 0 means the end of the file.
long read_fd(void* source, unsigned char* buffer, size_t size) {
    const int fd = *static_cast<int*>(source);
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) return -1;
    }
}

// --------------------------------------------------- image transfer ----

transfer_report not_opened_report() { return transfer_report{2, transfer_stop::not_opened, 0, 0, 0, 0}; }

transfer_report not_regular_file_report() { return transfer_report{2, transfer_stop::not_regular_file, 0, 0, 0, 0}; }

transfer_report transfer_lines(image_reader* reader, const image_link& link) {
    transfer_report report{0, transfer_stop::none, 0, 0, 0, 0};
    unsigned char ack[kAckSize] = {0, 0};  // a short acknowledgement leaves earlier bytes in place
    uint64_t counter = 0;
    while (!reader->at_end) {
        const unsigned char* data = nullptr;
        size_t length = 0;
        const line_status status = image_reader_next(reader, &data, &length);
        if (status != line_status::line) {
            report.result = 1;
            report.stop = status == line_status::too_long ? transfer_stop::line_too_long : transfer_stop::read_error;
            // The counter has not yet moved on to the line that could not be read, hence the one
            // added.
            report.line = counter + 1;
            break;
        }
        ++counter;
        report.line = counter;
        // The cast keeps the whole length only while kMaxLineLength is at most 65535. The last
        // line sets at_end while being read, yet is still sent and acknowledged in this pass.
        if (!link.send_line(link.device, data, static_cast<uint16_t>(length))) {
            report.result = 1;
            report.stop = transfer_stop::send_failed;
            break;
        }
        ++report.lines_sent;
        if (!link.read_ack(link.device, ack)) {
            report.result = 1;
            report.stop = transfer_stop::ack_failed;
            break;
        }
        if (!ack_matches(ack, counter)) {
            report.result = 1;
            report.stop = transfer_stop::wrong_ack;
            report.ack_received = ack_count(ack);
            report.ack_expected = expected_ack(counter);
            break;
        }
    }
    return report;
}

// path is used only in the messages about opening, file type and reading, and must not be null for
// those. The switch has no default, so a compiler can warn about a stop reason added without a
// text.
std::string transfer_failure_text(const transfer_report& report, const char* path) {
    const std::string line = std::to_string(report.line);
    switch (report.stop) {
        case transfer_stop::none: return "";
        case transfer_stop::not_opened: return std::string("Update failed: cannot open image file ") + path + "\n";
        case transfer_stop::not_regular_file:
            return std::string("Update failed: image file ") + path + " is not a regular file\n";
        case transfer_stop::read_error:
            return std::string("Update failed: cannot read image file ") + path + " at line " + line + "\n";
        case transfer_stop::line_too_long:
            return "Update failed: image line " + line + " is 65536 bytes or longer, nothing of it was sent\n";
        case transfer_stop::send_failed: return "Update failed: image line " + line + " was not taken by the loader\n";
        case transfer_stop::ack_failed: return "Update failed: no acknowledgement for image line " + line + "\n";
        case transfer_stop::wrong_ack:
            return "Update failed: image line " + line + " acknowledged with count " +
                   std::to_string(report.ack_received) + " instead of " + std::to_string(report.ack_expected) + "\n";
    }
    return "";
}

// Results 1 and 2 both become 3; what set them apart is told only by the message.
int update_exit_status(const transfer_report& report) { return report.result == 0 ? 0 : 3; }

}  // namespace loadtool
