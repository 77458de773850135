// Identity of the unit's USB functions: every co-processor function carries
// the same vendor and product id and is told apart by its release number.
#ifndef USBDEVICE_USB_IDENTITY_H
#define USBDEVICE_USB_IDENTITY_H

#include <cstdint>

namespace usb_identity {

constexpr uint16_t kVendorId = 0x1735;
constexpr uint16_t kProductId = 0x0004;

// bcdDevice, compared as a plain number.
constexpr uint16_t kApplication1 = 1;  // application device of processor 1
constexpr uint16_t kApplication2 = 2;  // application device of processor 2
constexpr uint16_t kLoader1 = 3;       // loader device of processor 1
constexpr uint16_t kLoader2 = 4;       // loader device of processor 2

constexpr uint16_t application_bcd(int processor) { return static_cast<uint16_t>(processor); }
constexpr uint16_t loader_bcd(int processor) { return static_cast<uint16_t>(processor + 2); }

// Application devices, interface 0.
constexpr uint8_t kRequestOut = 0x0E;    // bulk OUT: requests
constexpr uint8_t kReplyIn = 0x8E;       // bulk IN: replies
constexpr uint8_t kCanTestOut = 0x0B;    // bulk OUT: CAN test records (processor 1 only)
constexpr uint8_t kCanChannelAOut = 0x07;  // CAN channel 0 (bcd 1) / 2 (bcd 2)
constexpr uint8_t kCanChannelAIn = 0x87;
constexpr uint8_t kCanChannelBOut = 0x0A;  // CAN channel 1 (bcd 1) / 3 (bcd 2)
constexpr uint8_t kCanChannelBIn = 0x8A;

// Application device of processor 2, further interfaces.
constexpr int kSeatSwitchInterface = 1;
constexpr uint8_t kSeatSwitchIn = 0x84;  // interrupt IN, max packet 3
constexpr int kPowerInterface = 3;
constexpr uint8_t kPowerIn = 0x81;       // interrupt IN, max packet 3
constexpr int kMessagePacketSize = 3;

// Loader devices, interface 0.
constexpr uint8_t kLoaderOut = 0x02;     // bulk OUT: loader requests and image lines
constexpr uint8_t kLoaderIn = 0x82;      // bulk IN: replies and acknowledgements

// First two bytes of every request and status message.
constexpr uint8_t kMessageStart = 0x55;  // 'U'

}  // namespace usb_identity

#endif
