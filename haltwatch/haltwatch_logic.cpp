/*
 * Decides the halt daemon's next state from USB results and builds the input node paths and key
 * events it uses afterwards. The functions keep no state: the daemon's loop passes in each libusb
 * result and stores the state number returned. A search leads through clearing the endpoint to
 * waiting, and only a recognised power message leads on to the halt.
 */
#include "haltwatch_logic.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libusb.h>

namespace haltwatch {

const char kUsage[] =
    "usage: slv_haltwatch [TIMEOUT]\n"
    "Halt daemon of the Solvane unit. Starting it DETACHES AS A DAEMON that waits\n"
    "for the power message of co-processor 2's USB function (1735:0004, release 2)\n"
    "and then HALTS THE MACHINE and presses the power key on the first keyboard.\n"
    "It prints nothing.\n"
    "  TIMEOUT     time limit of each wait for a message, in milliseconds (default\n"
    "              1000; a negative number gives 1000; 0, or text that is not a\n"
    "              number, waits without limit); further arguments are ignored\n"
    "  --help      print this text and exit (nothing else is done)\n"
    "  --version   print the version and exit (nothing else is done)\n"
    "A missing device, or a failed transfer, is looked for again every 2 seconds,\n"
    "without end.\n"
    "Exit status: 0 once the daemon has detached; the daemon ends with 0 after the\n"
    "halt, or 1 when it cannot start (fork, memory, libusb) or, after the halt, an\n"
    "input node cannot be opened before a keyboard is found.\n"
    "See slv_haltwatch(1).\n";

int read_timeout(int argc, const char* const* argv) {
    if (argc < 2) return kDefaultTimeout;
    // "250ms" gives 250, while "abc" gives 0, which libusb takes as no time limit.
    int timeout = std::atoi(argv[1]);
    return timeout < 0 ? kDefaultTimeout : timeout;
}

int state_after_search(bool found, int packet_size) {
    if (!found) return kStateDeviceNotFound;
    // A device with another packet size goes to the failure state, where the daemon closes the
    // handle and pauses before searching again.
    return packet_size == kMessageLength ? kStateDeviceFound : kStateOperationalFailure;
}

int state_after_clear_halt(int result) {
    return (result == 0 || result == LIBUSB_ERROR_TIMEOUT) ? kStateWaitForMessage
                                                            : kStateOperationalFailure;
}

int state_after_wait(int result, const uint8_t* buffer, int received, int packet_size) {
    // Tested before the general failure check, because a quiet device is normal and must not cost
    // the handle.
    if (result == LIBUSB_ERROR_TIMEOUT) return kStateWaitForMessage;
    if (result != 0) return kStateOperationalFailure;
    return is_power_message(buffer, received, packet_size) ? kStateHalt : kStateWaitForMessage;
}

bool is_power_message(const uint8_t* buffer, int received, int packet_size) {
    // The length test comes first, so the buffer is read only when all three bytes arrived. Only
    // bit 0 of the last byte counts: 55 30 03 halts, 55 30 02 does not.
    return received == kMessageLength && packet_size == kMessageLength &&
           buffer[0] == kMessageStart && buffer[1] == kPowerCommand && (buffer[2] & kHaltBit) != 0;
}

void input_node_path(char (&path)[kNodePathSize], int n) {
    // Node 31 gives 18 characters plus the NUL; even the longest int fits in the 32 bytes.
    std::snprintf(path, kNodePathSize, "/dev/input/event%d", n);
}

bool has_letter_keys(const uint8_t* bitmap, size_t size) {
    for (int key = kFirstLetterKey; key <= kLastLetterKey; ++key) {
        // Key 16 is bit 0 of byte 2 and key 25 is bit 1 of byte 3. Keys beyond the given size
        // count as absent.
        size_t byte = static_cast<size_t>(key) / 8;
        if (byte < size && (bitmap[byte] & (1u << (key % 8))) != 0) return true;
    }
    return false;
}

#if defined(__i386__)
// The unit's key event record: time (two 32-bit words), type, code, value,
// also with 64-bit time.
static_assert(sizeof(input_event) == 16, "the unit's input event record is 16 bytes");
static_assert(offsetof(input_event, type) == 8 && offsetof(input_event, code) == 10 &&
                  offsetof(input_event, value) == 12,
              "the unit's input event layout");
#elif defined(__x86_64__)
static_assert(sizeof(input_event) == 24 && offsetof(input_event, type) == 16, "input event record on x86_64");
#endif

// A value of 1 is a press and 0 a release, so one keystroke takes two records.
input_event key_event(uint16_t code, int32_t value) {
    input_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.input_event_sec = 0;
    ev.input_event_usec = 0;
    ev.type = EV_KEY;
    ev.code = code;
    ev.value = value;
    return ev;
}

}  // namespace haltwatch
