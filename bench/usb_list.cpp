// Lists the unit's USB functions as a program on the unit sees them.
#include <cstdio>

#include <libusb.h>

#include "usbdevice.h"

namespace {

// The functions share one vendor and product id, so bcdDevice alone tells them apart.
const char* role(uint16_t bcd) {
    switch (bcd) {
        case usb_identity::kApplication1: return "application device of processor 1";
        case usb_identity::kApplication2: return "application device of processor 2";
        case usb_identity::kLoader1: return "loader device of processor 1";
        case usb_identity::kLoader2: return "loader device of processor 2";
        default: return "unknown function";
    }
}

}  // namespace

int main() {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) {
        fprintf(stderr, "usb_list: libusb_init failed\n");
        return 1;
    }
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    int found = 0;
    // On failure n is negative: the loop is skipped, found stays 0 and the program exits with 1.
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        // An unreadable device is skipped so that the others are still listed.
        if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
        if (d.idVendor != usb_identity::kVendorId || d.idProduct != usb_identity::kProductId) continue;
        ++found;
        printf("Bus %03d Device %03d: ID %04x:%04x bcdDevice %d, %s\n", libusb_get_bus_number(list[i]),
               libusb_get_device_address(list[i]), d.idVendor, d.idProduct, d.bcdDevice, role(d.bcdDevice));
    }
    // The 1 also drops the reference held on each listed device. This has to happen before
    // libusb_exit ends the context.
    if (list != nullptr) libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    printf("%d function(s) of the unit found\n", found);
    fflush(stdout);
    // The exit status lets a script test for the unit: 0 if at least one function was found,
    // otherwise 1.
    return found > 0 ? 0 : 1;
}
