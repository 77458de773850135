/*
 * Picks a device by identity from libusb's default context, which must be initialised beforehand,
 * and gives the caller a handle to close.
 */
#include "function_lookup.h"

libusb_device_handle* open_claimed_function(uint16_t vendor, uint16_t product, uint16_t bcd_device, int interface,
                                            unsigned char endpoint, int* max_packet) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0) return nullptr;

    libusb_device* match = nullptr;
    for (ssize_t i = 0; i < count && match == nullptr; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
        if (desc.idVendor == vendor && desc.idProduct == product && desc.bcdDevice == bcd_device) match = list[i];
    }
    // Read before the open, so the caller can get a size even when the result is null.
    if (match != nullptr && max_packet != nullptr) *max_packet = libusb_get_max_packet_size(match, endpoint);

    libusb_device_handle* handle = nullptr;
    const bool opened = match != nullptr && libusb_open(match, &handle) == 0;
    // Freed only after the open: the list's references keep match alive until the handle holds its
    // own.
    libusb_free_device_list(list, 1);
    if (!opened) return nullptr;
    if (libusb_claim_interface(handle, interface) == 0) return handle;
    libusb_close(handle);
    return nullptr;
}
