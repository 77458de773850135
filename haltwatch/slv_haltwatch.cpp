// slv_haltwatch: detaches into the background, waits for the power message
// from the application device of processor 2, halts the machine and presses
// the power key once on the first keyboard-like input node.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libusb.h>
#include <linux/input.h>

#include "haltwatch_logic.h"
#include "program_info.h"
#include "std_fds.h"
#include "function_lookup.h"
#include "usb_identity.h"

using namespace haltwatch;

namespace {

int global_timeout = kDefaultTimeout;
int packet_size = 0;

constexpr int kInterface = usb_identity::kPowerInterface;
constexpr unsigned char kEndpoint = usb_identity::kPowerIn;

libusb_device_handle* find_specific_usb_device() {
    return open_claimed_function(usb_identity::kVendorId, usb_identity::kProductId, usb_identity::kApplication2,
                                 kInterface, kEndpoint, &packet_size);
}

void close_inherited_descriptors() {
    long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < limit; ++fd) close(static_cast<int>(fd));
}

// Waits for the power message; returns once "halt" has been run.
void watch_for_power_message(unsigned char* buffer) {
    libusb_device_handle* handle = nullptr;
    int state = kStateDeviceNotFound;
    for (;;) {
        switch (state) {
        case kStateDeviceNotFound:
            handle = find_specific_usb_device();
            state = state_after_search(handle != nullptr, packet_size);
            if (handle == nullptr) sleep(kRetryPauseSeconds);
            break;
        case kStateDeviceFound:
            state = state_after_clear_halt(libusb_clear_halt(handle, kEndpoint));
            break;
        case kStateWaitForMessage: {
            int received = 0;
            int result = libusb_interrupt_transfer(handle, kEndpoint, buffer, packet_size,
                                                   &received, global_timeout);
            state = state_after_wait(result, buffer, received, packet_size);
            break;
        }
        case kStateHalt: {
            libusb_release_interface(handle, kInterface);
            libusb_close(handle);
            int rc = std::system("halt");
            (void)rc;
            return;
        }
        case kStateOperationalFailure:
            libusb_release_interface(handle, kInterface);
            libusb_close(handle);
            handle = nullptr;
            sleep(kRetryPauseSeconds);
            state = kStateDeviceNotFound;
            break;
        default:
            state = kStateDeviceNotFound;
            break;
        }
    }
}

// Presses and releases the power key on the first node with letter keys.
// Returns the exit status of the daemon.
int press_power_key() {
    int keyboard = -1;
    for (int n = kFirstInputNode; n <= kLastInputNode; ++n) {
        char path[kNodePathSize];
        input_node_path(path, n);
        int fd = open(path, O_RDWR);
        if (fd < 0) return 1;
        uint8_t bits[kKeyBitmapSize];
        std::memset(bits, 0, sizeof bits);
        ioctl(fd, EVIOCGBIT(EV_KEY, kKeyBitmapSize), bits);
        if (has_letter_keys(bits, sizeof bits)) {
            keyboard = fd;
            break;
        }
        close(fd);
    }
    if (keyboard < 0) return 0;
    input_event pressed = key_event(kPowerKey, 1);
    input_event released = key_event(kPowerKey, 0);
    ssize_t rc = write(keyboard, &pressed, sizeof pressed);
    rc = write(keyboard, &released, sizeof released);
    (void)rc;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: libusb, the device node or the input node
    // must not take the numbers of standard input, output or error, where
    // the messages of the program and of the commands it runs would go.
    if (!ensure_std_fds()) return 1;
    // Asked what it does, it says so and neither detaches nor waits.
    switch (find_info_request(argc, argv)) {
        case info_request::help: return print_info(kUsage);
        case info_request::version: return print_info("slv_haltwatch " SOLVANE_VERSION "\n");
        case info_request::none: break;
    }
    global_timeout = read_timeout(argc, argv);

    close_inherited_descriptors();
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) return 0;

    setsid();
    umask(0);
    if (chdir("/") != 0) {
        // Stays where it was started; nothing depends on the directory.
    }

    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(kBufferSize));
    if (buffer == nullptr) return 1;
    if (libusb_init(nullptr) < 0) return 1;

    watch_for_power_message(buffer);

    std::free(buffer);
    libusb_exit(nullptr);
    return press_power_key();
}
