// Halt daemon: the decisions of the program and the records it writes,
// free of any device.
#ifndef HALTWATCH_HALTWATCH_LOGIC_H
#define HALTWATCH_HALTWATCH_LOGIC_H

#include <cstddef>
#include <cstdint>

#include <linux/input.h>

namespace haltwatch {

// States of the daemon's state machine.
constexpr int kStateDeviceNotFound = 1;
constexpr int kStateDeviceFound = 2;
constexpr int kStateWaitForMessage = 3;
constexpr int kStateHalt = 4;
constexpr int kStateOperationalFailure = 5;

constexpr int kDefaultTimeout = 1000;  // ms
constexpr int kMessageLength = 3;      // a power message
constexpr size_t kBufferSize = 6;      // the message buffer
constexpr unsigned kRetryPauseSeconds = 2;

constexpr uint8_t kMessageStart = 0x55;   // 'U'
constexpr uint8_t kPowerCommand = 0x30;   // '0'
constexpr uint8_t kHaltBit = 0x01;

// Keyboard search over the input event nodes.
constexpr int kFirstInputNode = 0;
constexpr int kLastInputNode = 31;
constexpr size_t kKeyBitmapSize = 96;
constexpr int kFirstLetterKey = 16;  // Q
constexpr int kLastLetterKey = 25;   // P
constexpr uint16_t kPowerKey = 116;

// The command line: [timeout]; further arguments are ignored.
int read_timeout(int argc, const char* const* argv);

// The usage text ("--help"): what starting the daemon does to the unit, the
// timeout, limits and exit statuses.
extern const char kUsage[];

// Next state after looking for the device.
int state_after_search(bool found, int packet_size);
// Next state after clearing the endpoint's halt (libusb result).
int state_after_clear_halt(int result);
// Next state after a wait for a message (libusb result, bytes received).
int state_after_wait(int result, const uint8_t* buffer, int received, int packet_size);

// A power message asking for the halt.
bool is_power_message(const uint8_t* buffer, int received, int packet_size);

// "/dev/input/event<n>" into a 32-byte buffer.
constexpr size_t kNodePathSize = 32;
void input_node_path(char (&path)[kNodePathSize], int n);

// True when a key capability bitmap holds any of the top letter row keys.
bool has_letter_keys(const uint8_t* bitmap, size_t size);

// The key event record of this platform, times zero.
input_event key_event(uint16_t code, int32_t value);

}  // namespace haltwatch

#endif
