// The host's end of the serial link to the Golden unit: the port opened with
// the link's line settings, frames written and messages read with time
// limits (poll, never a busy loop), using the self-test tool's extraction.
#ifndef HOST_LINK_H
#define HOST_LINK_H

#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"

constexpr size_t kHostBufferSize = 512;

struct host_link {
    int fd = -1;
    std::string path;
    uint8_t buf[kHostBufferSize] = {};
    int fill = 0;
};

enum class link_status { ok, timed_out, interrupted, failed };

// Opens the port read-write, non-blocking, not as controlling terminal;
// 115200 baud, 8 data bits, no parity, 1 stop bit, raw; discards input that
// waited. False with a reason otherwise.
bool link_open(const std::string& path, host_link* link, std::string* error);
void link_close(host_link* link);

// Writes all bytes within timeout_ms.
link_status link_send(host_link* link, const std::vector<uint8_t>& bytes, int timeout_ms);

struct link_message {
    uint8_t kind = KIND_NOTHING;  // KIND_FRAME or a tag's number
    message_record rec{};         // with KIND_FRAME
    std::string raw;              // a tagged line: tag and text, without "\r\n"
};

// The next complete message, waiting until deadline_ms (monotonic clock).
// Bytes that are neither a frame nor a tagged line are dropped; a buffer
// that fills up without a complete message is emptied.
link_status link_receive(host_link* link, int64_t deadline_ms, link_message* out);

#endif
