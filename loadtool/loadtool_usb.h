// The load tool's commands over the USB device access layer: each opens the
// processor's device, exchanges its messages and closes the device again.
// A command that cannot open its device says why in one line on standard
// error (an invalid processor argument aside: the usage text answered it).
#ifndef LOADTOOL_LOADTOOL_USB_H
#define LOADTOOL_LOADTOOL_USB_H

#include <cstdint>

#include <libusb.h>

#include "loadtool_core.h"
#include "usbdevice.h"

namespace loadtool {

// Exit status of "--get_firmware_version" when the version was read but
// could not be written on standard output.
constexpr int kResultNotWritten = 3;

// Processor 1 or 2; any other number fails without looking for a device.
// outcome (optional) tells where opening stopped.
bool open_application_device(uint8_t processor, libusb_context** context, libusb_device_handle** handle,
                             open_outcome* outcome = nullptr);
bool open_loader_device(uint8_t processor, libusb_context** context, libusb_device_handle** handle,
                        open_outcome* outcome = nullptr);

// "--get_firmware_version": prints the version, returns the exit status.
// stdout_closed: the program started without a standard output, so the
// version has nowhere to go.
int get_firmware_version(uint8_t processor, bool stdout_closed = false);

// "--prepare_for_update": returns the exit status.
int prepare_for_update(uint8_t processor);

// Update-start request on an open loader device; true when it answered "OK".
bool start_check(libusb_device_handle* handle);

// Sends the image file at path line by line to an open loader device.
transfer_report transfer_image(libusb_device_handle* handle, const char* path);

// "--update_firmware" without its opening pause: opens the loader device,
// runs the start check and the transfer, reports a failed transfer on
// standard error; returns the exit status. An image path that names anything
// but a regular file is refused without being read.
int update_loader(uint8_t processor, const char* path);

// "--update_firmware": the 10-second pause, then update_loader.
int update_firmware(uint8_t processor, const char* path);

// "--can": the CAN test burst to the application device of processor 1.
void can_burst();

}  // namespace loadtool

#endif
