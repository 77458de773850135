// The load tool's commands over the USB device access layer: each opens the
// processor's device, exchanges its messages and closes the device again.
#ifndef LOADTOOL_LOADTOOL_USB_H
#define LOADTOOL_LOADTOOL_USB_H

#include <cstdint>

#include <libusb.h>

#include "loadtool_core.h"

namespace loadtool {

// Processor 1 or 2; any other number fails without looking for a device.
bool open_application_device(uint8_t processor, libusb_context** context, libusb_device_handle** handle);
bool open_loader_device(uint8_t processor, libusb_context** context, libusb_device_handle** handle);

// "--get_firmware_version": prints the version, returns the exit status.
int get_firmware_version(uint8_t processor);

// "--prepare_for_update": returns the exit status.
int prepare_for_update(uint8_t processor);

// Update-start request on an open loader device; true when it answered "OK".
bool start_check(libusb_device_handle* handle);

// Sends the image file at path line by line to an open loader device.
transfer_report transfer_image(libusb_device_handle* handle, const char* path);

// "--update_firmware" without its opening pause: opens the loader device,
// runs the start check and the transfer, reports a failed transfer on
// standard error; returns the exit status.
int update_loader(uint8_t processor, const char* path);

// "--update_firmware": the 10-second pause, then update_loader.
int update_firmware(uint8_t processor, const char* path);

// "--can": the CAN test burst to the application device of processor 1.
void can_burst();

}  // namespace loadtool

#endif
