// Shows what a program on a unit sees of its USB functions: lists them, then
// prints every arrival and departure libusb reports until it has seen the
// number of events asked for (or 10 s passed).
//
//   usb_events N
//   usb_events write BCD EP HEX   (bulk write to the function with that
//                                  bcdDevice, interface 0)
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <libusb.h>

namespace {

// on_event adds to this and main's wait loop compares it with the wanted count. The callback runs
// inside libusb_handle_events_timeout on the same thread, so no lock is needed.
int seen = 0;

// Returning 0 keeps the callback registered; 1 would remove it after the first event. The flush
// lets a reader on a pipe see each line at once.
int on_event(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void*) {
    libusb_device_descriptor d;
    libusb_get_device_descriptor(dev, &d);
    printf("%s bcdDevice %d\n", event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? "arrived" : "left", d.bcdDevice);
    fflush(stdout);
    ++seen;
    return 0;
}

int write_to(libusb_context* ctx, int bcd, int ep, const char* hex) {
    unsigned char data[64];
    int len = 0;
    // Digits are taken in pairs: "5504" becomes 0x55, 0x04 with len 2. An odd last digit is
    // dropped, and input past 64 bytes is ignored.
    for (const char* p = hex; p[0] != '\0' && p[1] != '\0' && len < 64; p += 2) {
        char byte[3] = {p[0], p[1], '\0'};
        data[len++] = static_cast<unsigned char>(strtoul(byte, nullptr, 16));
    }
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle* h = nullptr;
    // A match that fails to open leaves h null, so the search goes on to the next device.
    for (ssize_t i = 0; i < n && h == nullptr; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == 0x1735 && d.bcdDevice == bcd)
            if (libusb_open(list[i], &h) != 0) h = nullptr;
    }
    // Dropping the list's references is fine here, as an open handle holds its own.
    if (list != nullptr) libusb_free_device_list(list, 1);
    if (h == nullptr) {
        printf("no function with bcdDevice %d\n", bcd);
        return 4;
    }
    int done = 0;
    // A failed claim skips the transfer and prints "write -99 0".
    const int r = libusb_claim_interface(h, 0) == 0
                      ? libusb_bulk_transfer(h, static_cast<unsigned char>(ep), data, len, &done, 2000)
                      : -99;
    printf("write %d %d\n", r, done);
    libusb_close(h);
    return r == 0 ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 1;
    if (argc == 5 && std::string(argv[1]) == "write") {
        // Base 0 accepts the endpoint as 0x0E or 14.
        const int r = write_to(ctx, atoi(argv[2]), static_cast<int>(strtol(argv[3], nullptr, 0)), argv[4]);
        libusb_exit(ctx);
        return r;
    }
    const int wanted = argc > 1 ? atoi(argv[1]) : 0;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == 0x1735)
            printf("listed bcdDevice %d\n", d.bcdDevice);
    }
    if (list != nullptr) libusb_free_device_list(list, 1);
    printf("ready\n");
    fflush(stdout);
    libusb_hotplug_callback_handle handle;
    // Without the enumerate flag, functions already present raise no arrival; they appear only as
    // "listed".
    if (libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                         LIBUSB_HOTPLUG_NO_FLAGS, 0x1735, LIBUSB_HOTPLUG_MATCH_ANY,
                                         LIBUSB_HOTPLUG_MATCH_ANY, on_event, nullptr, &handle) != 0)
        return 2;
    const time_t end = time(nullptr) + 10;
    // With 0 wanted this ends at once. The 100 ms timeout lets the deadline be checked when
    // nothing happens.
    while (seen < wanted && time(nullptr) < end) {
        timeval tv = {0, 100000};
        libusb_handle_events_timeout(ctx, &tv);
    }
    libusb_exit(ctx);
    return seen >= wanted ? 0 : 3;
}
