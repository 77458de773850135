// slv_seatswitch: waits for seat-switch messages from the application
// device of processor 2 and hands every switch state to the notification
// script. Runs until stopped from outside.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <libusb.h>

#include "seatswitch_logic.h"
#include "std_fds.h"
#include "function_lookup.h"
#include "usb_identity.h"

using namespace seatswitch;

namespace {

int global_timeout = kDefaultTimeout;
int display_state = kDefaultDisplay;
// Filled in by the device search through the pointer it is given. Only a value of 3 gets past
// state_after_search, so as a transfer length it fits the 6-byte buffer.
int packet_size = 0;

constexpr int kInterface = usb_identity::kSeatSwitchInterface;
constexpr unsigned char kEndpoint = usb_identity::kSeatSwitchIn;

libusb_device_handle* find_specific_usb_device() {
    return open_claimed_function(usb_identity::kVendorId, usb_identity::kProductId, usb_identity::kApplication2,
                                 kInterface, kEndpoint, &packet_size);
}

// Runs at the top of every loop pass, so with the display on its one-second pause also delays each
// new wait for a message.
void show_sate(int state) {
    if (display_state == 0) return;
    std::printf("STATE: %s\n", state_name(state));
    std::fflush(stdout);
    sleep(kDisplayPauseSeconds);
}

void display_message(const unsigned char* buffer, int length) {
    (void)length;
    if (display_state == 0) return;
    char line[64];
    format_message(line, sizeof line, buffer);
    std::fputs(line, stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: libusb or the device node must not take the
    // numbers of standard input, output or error, where the program's
    // messages and those of the notification script would go.
    if (!ensure_std_fds()) return 1;
    settings s = read_arguments(argc, argv);
    global_timeout = s.global_timeout;
    display_state = s.display_state;

    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(kBufferSize));
    if (buffer == nullptr) return 1;
    if (libusb_init(nullptr) < 0) return 1;

    libusb_device_handle* handle = nullptr;
    int state = STATE_DEVICE_NOT_FOUND;
    // The normal path is search, clear halt, then repeated waits; a failure after the device was
    // opened goes through STATE_OPERATIONAL_FAILURE and back to the search.
    for (;;) {
        show_sate(state);
        switch (state) {
        case STATE_DEVICE_NOT_FOUND:
            handle = find_specific_usb_device();
            // A device with another packet size, say 8, goes to STATE_OPERATIONAL_FAILURE with its
            // handle still open; without a handle the state stays and the search repeats after two
            // seconds.
            state = state_after_search(handle != nullptr, packet_size);
            if (handle == nullptr) sleep(kRetryPauseSeconds);
            break;
        case STATE_DEVICE_FOUND:
            state = state_after_clear_halt(libusb_clear_halt(handle, kEndpoint));
            break;
        case STATE_WAIT_FOR_MESSAGE: {
            int received = 0;
            int result = libusb_interrupt_transfer(handle, kEndpoint, buffer, packet_size,
                                                   &received, global_timeout);
            state = state_after_wait(result);
            // The next state is already set: a timeout waits again, other errors lead to closing
            // the device. Either way the buffer is not examined.
            if (result != 0) break;
            message_action action = handle_message(buffer, received, packet_size);
            if (action.show) display_message(buffer, received);
            if (action.notify) {
                // This blocks until the script ends, so no new transfer starts meanwhile; the
                // script's result does not affect the state.
                int rc = std::system(notification_command(action.switch_state));
                (void)rc;
            }
            break;
        }
        case STATE_OPERATIONAL_FAILURE:
            // The handle is open whenever this state is reached, because a search without a result
            // stays in STATE_DEVICE_NOT_FOUND. Releasing must come before closing, which ends the
            // handle's validity.
            libusb_release_interface(handle, kInterface);
            libusb_close(handle);
            handle = nullptr;
            sleep(kRetryPauseSeconds);
            state = STATE_DEVICE_NOT_FOUND;
            break;
        default:
            state = STATE_DEVICE_NOT_FOUND;
            break;
        }
    }
}
