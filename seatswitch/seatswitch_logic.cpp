/*
 * Turns plain values into the monitor's decisions: the settings, the next state after each USB
 * step, and what a received transfer calls for. It keeps no state and touches no device, so the
 * caller owns the handle and the buffer and passes in results. The switch byte that handle_message
 * extracts is what notification_command maps to a shell command.
 */
#include "seatswitch_logic.h"

#include <cstdio>
#include <cstdlib>

#include <libusb.h>

namespace seatswitch {

settings read_arguments(int argc, const char* const* argv) {
    settings s{kDefaultTimeout, kDefaultDisplay};
    if (argc > 1) {
        s.global_timeout = std::atoi(argv[1]);
        // A negative timeout falls back to 1000 ms; 0, which atoi also gives for non-numeric text,
        // stays and makes libusb wait without limit.
        if (s.global_timeout < 0) s.global_timeout = kDefaultTimeout;
    }
    if (argc == 3) s.display_state = std::atoi(argv[2]);
    return s;
}

const char* state_name(int state) {
    switch (state) {
    case STATE_INVALID: return "STATE_INVALID";
    case STATE_DEVICE_NOT_FOUND: return "STATE_DEVICE_NOT_FOUND";
    case STATE_DEVICE_FOUND: return "STATE_DEVICE_FOUND";
    case STATE_WAIT_FOR_MESSAGE: return "STATE_WAIT_FOR_MESSAGE";
    case STATE_OPERATIONAL_FAILURE: return "STATE_OPERATIONAL_FAILURE";
    default: return "*** INVALID - UNKNOWN ***";
    }
}

int state_after_search(bool found, int packet_size) {
    if (!found) return STATE_DEVICE_NOT_FOUND;
    return packet_size == kMessageLength ? STATE_DEVICE_FOUND : STATE_OPERATIONAL_FAILURE;
}

int state_after_clear_halt(int result) {
    return (result == 0 || result == LIBUSB_ERROR_TIMEOUT) ? STATE_WAIT_FOR_MESSAGE
                                                            : STATE_OPERATIONAL_FAILURE;
}

int state_after_wait(int result) {
    // A timeout only means that no message came, so the wait is repeated.
    return (result == 0 || result == LIBUSB_ERROR_TIMEOUT) ? STATE_WAIT_FOR_MESSAGE
                                                            : STATE_OPERATIONAL_FAILURE;
}

// With packet_size 3, the bytes 0x55 0x31 0x00 set show and notify with switch_state 0; 0x55 0x32
// 0x00 is only shown.
message_action handle_message(const uint8_t* buffer, int received, int packet_size) {
    message_action a{false, false, 0};
    a.show = received == packet_size;
    // Only a whole message counts: a short transfer leaves stale bytes from
    // an earlier message in the buffer.
    if (received == kMessageLength && buffer[0] == kMessageStart &&
        buffer[1] == kSeatSwitchCommand) {
        a.notify = true;
        a.switch_state = buffer[2];
    }
    return a;
}

// The value is inverted: state 0 passes 1 to the script, any other state passes 0.
const char* notification_command(uint8_t switch_state) {
    return switch_state == 0 ? "/usr/bin/seat_switch_notification.sh 1"
                             : "/usr/bin/seat_switch_notification.sh 0";
}

int format_message(char* out, size_t size, const uint8_t* buffer) {
    return std::snprintf(out, size, "MESSAGE: 0x%02X 0x%02X 0x%02X\n", buffer[0], buffer[1],
                         buffer[2]);
}

}  // namespace seatswitch
