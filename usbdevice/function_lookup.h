// Finding one of the unit's USB functions for the daemons that watch it:
// the first function with the identity, opened and its interface claimed.
#ifndef USBDEVICE_FUNCTION_LOOKUP_H
#define USBDEVICE_FUNCTION_LOOKUP_H

#include <cstdint>

#include <libusb.h>

// Looks through libusb's default context for the first device with the
// vendor, product and release numbers; when one is found, max_packet (if not
// null) gets the maximum packet size of its endpoint. The device is then
// opened and the interface claimed. Returns the handle, or null when no
// device matched or it could not be opened or claimed.
libusb_device_handle* open_claimed_function(uint16_t vendor, uint16_t product, uint16_t bcd_device, int interface,
                                            unsigned char endpoint, int* max_packet);

#endif
