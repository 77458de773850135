/*
 * Opens a USB device by its identity in a libusb context of its own and moves data through its
 * endpoints. The open call yields a context and handle pair that the transfer functions work on
 * through the handle, and close_device takes both back. Bulk and interrupt transfers share one
 * read and one write helper, which differ only in the libusb function passed in.
 */
#include "usbdevice.h"

#include <cerrno>
#include <cstdio>

// These constants get external linkage from the extern declarations in the header; without that
// include, const would keep them local to this file.
const int EP_INTR = 0x81;
const int EP_DATA = 0x82;
const int CTRL_IN = 0xC0;
const int CTRL_OUT = 0x40;
const int USB_RQ = 4;
const int INTR_LENGTH = 64;

namespace {

constexpr int kInterface = 0;
// libusb takes 0 as no timeout, so a transfer on a silent endpoint blocks until data, an error or
// a disconnect ends it.
constexpr unsigned kNoTimeLimit = 0;

// Sets the direction bit, so 0x02 and 0x82 both become 0x82.
unsigned char in_address(uint16_t endpoint) { return static_cast<unsigned char>((endpoint | 0x80) & 0xFF); }
// Leaves the direction bit as given, so callers must pass an OUT endpoint without it.
unsigned char out_address(uint16_t endpoint) { return static_cast<unsigned char>(endpoint & 0xFF); }

using TransferFn = int (*)(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned int);

// True means the transfer completed, not that the buffer is full: a short packet also succeeds,
// and the received count is not passed on.
bool read_with(TransferFn transfer, libusb_device_handle* handle, unsigned char* buffer, uint16_t length,
               uint16_t endpoint) {
    int got = 0;
    const int rc = transfer(handle, in_address(endpoint), buffer, length, &got, kNoTimeLimit);
    if (rc == 0) return true;
    decode_USB_error(rc);
    return false;
}

// Stricter than the read: a partial write counts as failure. Nothing is printed here, whereas a
// failed read reports its code to stderr.
bool write_with(TransferFn transfer, libusb_device_handle* handle, const unsigned char* data, uint16_t length,
                uint16_t endpoint) {
    int sent = 0;
    // libusb takes a non-const buffer for both directions; OUT transfers never write to it.
    const int rc = transfer(handle, out_address(endpoint), const_cast<unsigned char*>(data), length, &sent,
                            kNoTimeLimit);
    return rc == 0 && sent == length;
}

}  // namespace

const char* usb_error_text(int code) {
    switch (code) {
        case LIBUSB_ERROR_PIPE: return "ERROR: Endpont Halted.\r\n";
        case LIBUSB_ERROR_OVERFLOW: return "ERROR: Overflow.\r\n";
        case LIBUSB_ERROR_TIMEOUT: return "ERROR: Timeout.\r\n";
        case LIBUSB_ERROR_NO_DEVICE: return "ERROR: Device Disconnected.\r\n";
        default: return "ERROR: Unknown Error.\r\n";
    }
}

void decode_USB_error(int code) { fputs(usb_error_text(code), stderr); }

// Walks the list up to its null terminator. The device found is borrowed from the list, so it must
// be opened or referenced before the list is freed with its references.
bool find_device(libusb_device** list, libusb_device** found, int32_t vendor_id, int32_t product_id,
                 int32_t bcd_device) {
    *found = nullptr;
    for (libusb_device** dev = list; dev != nullptr && *dev != nullptr; ++dev) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(*dev, &desc) != 0) continue;
        if (desc.idVendor == vendor_id && desc.idProduct == product_id && desc.bcdDevice == bcd_device) {
            *found = *dev;
            return true;
        }
    }
    return false;
}

bool claim_interface(libusb_device_handle* handle) {
    // Any non-zero answer, error codes included, leads to a detach attempt. Its result only
    // decides the message; the claim below decides the return value.
    if (libusb_kernel_driver_active(handle, kInterface) != 0) {
        if (libusb_detach_kernel_driver(handle, kInterface) == 0) fputs("Kernel Driver Detached.\r\n", stderr);
    }
    return libusb_claim_interface(handle, kInterface) >= 0;
}

bool release_interface(libusb_device_handle* handle) { return libusb_release_interface(handle, kInterface) == 0; }

// On failure both outputs stay null and the context created here is already gone, so there is
// nothing to close. On success the caller owns both.
bool open_device_with_outcome(libusb_context** context, libusb_device_handle** handle, int32_t vendor_id,
                              int32_t product_id, int32_t bcd_device, open_outcome* outcome) {
    *context = nullptr;
    *handle = nullptr;
    open_outcome result{open_step::opened, 0, 0};
    libusb_context* ctx = nullptr;
    // Cleared before each libusb step, so that a number reported with a failure was not left over
    // from earlier calls. The comma expression below does the same just before libusb_open, after
    // the search has run.
    errno = 0;
    int rc = libusb_init(&ctx);
    if (rc < 0) {
        if (outcome != nullptr) *outcome = open_outcome{open_step::library_init, rc, errno};
        return false;
    }
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_INFO);

    libusb_device** list = nullptr;
    libusb_device_handle* opened = nullptr;
    libusb_device* match = nullptr;
    errno = 0;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) {
        result = open_outcome{open_step::device_list, static_cast<int>(count), errno};
    } else if (!find_device(list, &match, vendor_id, product_id, bcd_device)) {
        result = open_outcome{open_step::not_found, 0, 0};
    } else if (errno = 0, (rc = libusb_open(match, &opened)) != 0) {
        result = open_outcome{open_step::device_open, rc, errno};
    }
    // Must follow the open, since match lives on the list's reference, and come before
    // libusb_exit, since the devices belong to that context.
    if (list != nullptr) libusb_free_device_list(list, 1);
    if (outcome != nullptr) *outcome = result;
    if (result.step != open_step::opened) {
        libusb_exit(ctx);
        return false;
    }
    *context = ctx;
    *handle = opened;
    claim_interface(opened);  // a failed claim still counts as opened: transfers fail later
    return true;
}

bool open_device(libusb_context** context, libusb_device_handle** handle, int32_t vendor_id, int32_t product_id,
                 int32_t bcd_device) {
    return open_device_with_outcome(context, handle, vendor_id, product_id, bcd_device, nullptr);
}

bool close_device(libusb_context* context, libusb_device_handle* handle) {
    // The order matters: interface, then handle, then the context that the handle depends on. The
    // release result is ignored, as the interface may never have been claimed.
    release_interface(handle);
    libusb_close(handle);
    libusb_exit(context);
    return true;
}

bool read_bulkdata(libusb_device_handle* handle, unsigned char* buffer, uint16_t length, uint16_t endpoint) {
    return read_with(libusb_bulk_transfer, handle, buffer, length, endpoint);
}

bool read_interruptdata(libusb_device_handle* handle, unsigned char* buffer, uint16_t length, uint16_t endpoint) {
    return read_with(libusb_interrupt_transfer, handle, buffer, length, endpoint);
}

bool write_bulkdata(libusb_device_handle* handle, const unsigned char* data, uint16_t length, uint16_t endpoint) {
    return write_with(libusb_bulk_transfer, handle, data, length, endpoint);
}

bool write_interruptdata(libusb_device_handle* handle, const unsigned char* data, uint16_t length,
                         uint16_t endpoint) {
    return write_with(libusb_interrupt_transfer, handle, data, length, endpoint);
}

// Works on the IN side only: endpoint 2 clears the halt on 0x82.
bool clear_halt(libusb_device_handle* handle, uint16_t endpoint) {
    if (handle == nullptr) return false;
    return libusb_clear_halt(handle, in_address(endpoint)) == 0;
}
