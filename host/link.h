// The host's end of the serial link to the Golden unit: the port opened with
// the link's line settings, frames written and messages read with time
// limits (poll, never a busy loop), through the host's own reader of the
// relay's byte stream (line_reader.h).
#ifndef HOST_LINK_H
#define HOST_LINK_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "frame.h"
#include "line_reader.h"

constexpr size_t kHostReadSize = 4096;

struct host_link {
    int fd = -1;
    std::string path;
    line_reader reader;
    std::deque<read_message> ready;  // messages read and not yet taken
};

// hung_up: the port's other end is gone (a read of end of file, EIO, or
// POLLHUP without data): nothing more can come.
enum class link_status { ok, timed_out, interrupted, failed, hung_up };

// Opens the port read-write, non-blocking, not as controlling terminal;
// 115200 baud, 8 data bits, no parity, 1 stop bit, raw; discards input that
// waited. False with a reason otherwise.
bool link_open(const std::string& path, host_link* link, std::string* error);
void link_close(host_link* link);

// Writes all bytes within timeout_ms.
link_status link_send(host_link* link, const std::vector<uint8_t>& bytes, int timeout_ms);

using link_message = read_message;

// The next complete message, waiting until deadline_ms (monotonic clock).
// Bytes that are neither a frame nor a tagged line are dropped. After a
// hang-up, a line that was begun and not ended is still delivered, then
// link_status::hung_up.
link_status link_receive(host_link* link, int64_t deadline_ms, link_message* out);

#endif
