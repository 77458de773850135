// libcan: access to the CAN channels that the unit's co-processors bridge to
// USB. One interface, two builds:
//   libcan_threaded: channels 0 and 1, one blocking receive thread per open
//                    channel, synchronous transfers, traces on stderr;
//   libcan_event:    channels 0 to 3, asynchronous transfers served by one
//                    event thread, at most 50 writes in flight per channel,
//                    no diagnostics.
// Operations answer 1 for success and 0 for failure.
#ifndef CAN_LIBCAN_H
#define CAN_LIBCAN_H

#include <cstdint>

#include <libusb.h>
#include <pthread.h>

#include "can_msg.h"

// Receive callback: the frame buffer given to libcanOpen and its length (16).
// Runs on a library thread; copy what is kept before returning.
typedef void (*libcanCallback)(unsigned char* frame, unsigned short length);

// ---------------------------------------------------------- channel map ----

constexpr uint8_t Version = 1;
constexpr uint32_t VendorId = 0x1735;
constexpr uint8_t ProductId = 4;

constexpr int CAN0DeviceId = 0;
constexpr int CAN1DeviceId = 1;
constexpr int CAN2DeviceId = 2;
constexpr int CAN3DeviceId = 3;

extern const uint32_t bcdDeviceIds[4];     // {1, 1, 2, 2}
extern const uint8_t CANDataEndpoints[4];  // {7, 10, 7, 10}; IN = OUT | 0x80

// Partner channels share one USB device (0 and 1, 2 and 3).
inline int libcanPartner(int id) { return id ^ 1; }

// ------------------------------------------------------ channel records ----

// Threaded build: one record per supported channel (0 and 1).
struct CAN_DEVICE {
    libcanCallback callback;
    libusb_device_handle* handle;
    unsigned char* buffer;
    uint8_t id;
    uint8_t endpoint;
};

// Event-driven build: one record per channel 0 to 3.
struct CAN_CHANNEL {
    uint32_t id;
    libcanCallback callback;
    libusb_device_handle* handle;
    libusb_context* context;
    unsigned char* user_buffer;
    unsigned char receive_buffer[16];
    uint8_t endpoint;
    uint32_t pending_writes;
    pthread_mutex_t write_lock;
    libusb_transfer* receive_transfer;
};

// -------------------------------------------------------------- interface ----

uint8_t getVersion();

int libcanOpen(int id, libcanCallback callback, unsigned char* buffer);
int libcanWrite(int id, const unsigned char* frame);
int libcanClose(int id);

inline int libcanOpen(int id, libcanCallback callback, _CAN_MSG* buffer) {
    return libcanOpen(id, callback, reinterpret_cast<unsigned char*>(buffer));
}
inline int libcanWrite(int id, const _CAN_MSG* frame) {
    return libcanWrite(id, reinterpret_cast<const unsigned char*>(frame));
}
inline int libcanWrite(int id, const CAN_MSG_TX* message) {
    return libcanWrite(id, reinterpret_cast<const unsigned char*>(message));
}

// Threaded build only.
void libcanGetDeviceConfig(unsigned int id, CAN_DEVICE** device);
int libcanDeviceIsOpen(CAN_DEVICE* canDevice);
int libcanDeviceIdIsOpen(int id);

// Event-driven build only.
void libcanGetDeviceConfig(unsigned int id, CAN_CHANNEL** channel);
uint32_t libcanPendingWrites(int id);

#endif
