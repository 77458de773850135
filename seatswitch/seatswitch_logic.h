// Seat-switch monitor: the decisions of the program, free of any device.
#ifndef SEATSWITCH_SEATSWITCH_LOGIC_H
#define SEATSWITCH_SEATSWITCH_LOGIC_H

#include <cstddef>
#include <cstdint>

namespace seatswitch {

// States of the monitor's state machine.
constexpr int STATE_INVALID = 0;
constexpr int STATE_DEVICE_NOT_FOUND = 1;
constexpr int STATE_DEVICE_FOUND = 2;
constexpr int STATE_WAIT_FOR_MESSAGE = 3;
constexpr int STATE_OPERATIONAL_FAILURE = 4;

constexpr int kDefaultTimeout = 1000;    // ms
constexpr int kDefaultDisplay = 1;
constexpr int kMessageLength = 3;        // a seat-switch message
constexpr size_t kBufferSize = 6;        // the message buffer
constexpr unsigned kRetryPauseSeconds = 2;
constexpr unsigned kDisplayPauseSeconds = 1;

constexpr uint8_t kMessageStart = 0x55;  // 'U'
constexpr uint8_t kSeatSwitchCommand = 0x31;  // '1'

struct settings {
    int global_timeout;
    int display_state;
};

// The command line: [timeout [display]]. The display is only read when
// exactly two arguments are given.
settings read_arguments(int argc, const char* const* argv);

// Name of a state as the display shows it.
const char* state_name(int state);

// Next state after looking for the device.
int state_after_search(bool found, int packet_size);
// Next state after clearing the endpoint's halt (libusb result).
int state_after_clear_halt(int result);
// Next state after a wait for a message (libusb result).
int state_after_wait(int result);

// What to do with a finished transfer of `received` bytes.
struct message_action {
    bool show;            // display the message line
    bool notify;          // run the notification command
    uint8_t switch_state; // for the command
};
message_action handle_message(const uint8_t* buffer, int received, int packet_size);

// Shell command for a switch state byte.
const char* notification_command(uint8_t switch_state);

// "MESSAGE: 0x%02X 0x%02X 0x%02X\n" for the first three buffer bytes;
// returns the length written (out must hold at least 32 bytes).
int format_message(char* out, size_t size, const uint8_t* buffer);

}  // namespace seatswitch

#endif
