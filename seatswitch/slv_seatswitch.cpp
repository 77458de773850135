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
#include "usb_identity.h"

using namespace seatswitch;

namespace {

int global_timeout = kDefaultTimeout;
int display_state = kDefaultDisplay;
int packet_size = 0;

constexpr int kInterface = usb_identity::kSeatSwitchInterface;
constexpr unsigned char kEndpoint = usb_identity::kSeatSwitchIn;

bool device_matches_keyfields(libusb_device* device) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(device, &desc) != 0) return false;
    if (desc.idVendor != usb_identity::kVendorId || desc.idProduct != usb_identity::kProductId ||
        desc.bcdDevice != usb_identity::kApplication2)
        return false;
    packet_size = libusb_get_max_packet_size(device, kEndpoint);
    return true;
}

libusb_device_handle* find_specific_usb_device() {
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0) return nullptr;

    libusb_device* match = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
        if (device_matches_keyfields(list[i])) {
            match = list[i];
            break;
        }
    }
    if (match == nullptr) {
        libusb_free_device_list(list, 1);
        return nullptr;
    }
    libusb_device_handle* handle = nullptr;
    if (libusb_open(match, &handle) != 0) {
        libusb_free_device_list(list, 1);
        return nullptr;
    }
    libusb_free_device_list(list, 1);
    if (libusb_claim_interface(handle, kInterface) == 0) return handle;
    libusb_close(handle);
    return nullptr;
}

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
    for (;;) {
        show_sate(state);
        switch (state) {
        case STATE_DEVICE_NOT_FOUND:
            handle = find_specific_usb_device();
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
            if (result != 0) break;
            message_action action = handle_message(buffer, received, packet_size);
            if (action.show) display_message(buffer, received);
            if (action.notify) {
                int rc = std::system(notification_command(action.switch_state));
                (void)rc;
            }
            break;
        }
        case STATE_OPERATIONAL_FAILURE:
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
