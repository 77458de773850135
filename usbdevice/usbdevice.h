// USB device access layer: open a co-processor function by identity, claim
// interface 0, move data through bulk and interrupt endpoints.
#ifndef USBDEVICE_USBDEVICE_H
#define USBDEVICE_USBDEVICE_H

#include <cstdint>

#include <libusb.h>

#include "usb_identity.h"

extern const int EP_INTR;
extern const int EP_DATA;
extern const int CTRL_IN;
extern const int CTRL_OUT;
extern const int USB_RQ;
extern const int INTR_LENGTH;

bool open_device(libusb_context** context, libusb_device_handle** handle, int32_t vendor_id,
                 int32_t product_id, int32_t bcd_device);

// The step at which opening a device stopped, for callers that say why.
enum class open_step { opened, library_init, device_list, not_found, device_open };

struct open_outcome {
    open_step step;    // opened when the device was opened
    int code;          // libusb error code of the failed step; 0 for opened and not_found
    int system_error;  // the system error number the failed step left, 0 when it left none
};

// open_device that also tells where it stopped; prints nothing more.
bool open_device_with_outcome(libusb_context** context, libusb_device_handle** handle, int32_t vendor_id,
                              int32_t product_id, int32_t bcd_device, open_outcome* outcome);
bool close_device(libusb_context* context, libusb_device_handle* handle);
bool find_device(libusb_device** list, libusb_device** found, int32_t vendor_id, int32_t product_id,
                 int32_t bcd_device);
bool claim_interface(libusb_device_handle* handle);
bool release_interface(libusb_device_handle* handle);
bool read_bulkdata(libusb_device_handle* handle, unsigned char* buffer, uint16_t length,
                   uint16_t endpoint);
bool read_interruptdata(libusb_device_handle* handle, unsigned char* buffer, uint16_t length,
                        uint16_t endpoint);
bool write_bulkdata(libusb_device_handle* handle, const unsigned char* data, uint16_t length,
                    uint16_t endpoint);
bool write_interruptdata(libusb_device_handle* handle, const unsigned char* data, uint16_t length,
                         uint16_t endpoint);
bool clear_halt(libusb_device_handle* handle, uint16_t endpoint);
void decode_USB_error(int code);

// The message written for a libusb error code (pure, for tests and callers).
const char* usb_error_text(int code);

#endif
