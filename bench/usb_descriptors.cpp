// Descriptors of the emulated USB functions: the application and boot
// loader functions of each co-processor, and the binary descriptor record
// that libusb reads from sysfs.
#include <cstdint>

#include "usb_internal.h"

namespace bench {

namespace usb_detail {

namespace {

// Appends v low byte first, the order USB uses for multi-byte descriptor fields: 0x0200 goes out
// as 00 02.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

Bytes descriptors_of(const DeviceSpec& spec) {
    Bytes d = {18, 1};
    put16(d, 0x0200);
    // Class 0xFF is vendor-specific; 64 is the largest packet of endpoint 0.
    d.insert(d.end(), {0xFF, 0x00, 0x00, 64});
    put16(d, spec.vendor);
    put16(d, spec.product);
    put16(d, spec.bcd_device);
    d.insert(d.end(), {0, 0, 0, 1});

    // Bytes 2 and 3 hold the total length, unknown until the interfaces are appended, so they
    // start at 0. The last byte counts in units of 2 mA: 50 means 100 mA.
    Bytes c = {9, 2, 0, 0, static_cast<uint8_t>(spec.interfaces.size()), 1, 0, 0x80, 50};
    for (const InterfaceSpec& i : spec.interfaces) {
        c.insert(c.end(), {9, 4, i.number, 0, static_cast<uint8_t>(i.endpoints.size()), 0xFF, 0, 0, 0});
        for (const EndpointSpec& e : i.endpoints) {
            c.insert(c.end(), {7, 5, e.address, static_cast<uint8_t>(e.type == EpType::Bulk ? 2 : 3)});
            put16(c, e.max_packet);
            c.push_back(e.type == EpType::Bulk ? 0 : 1);
        }
    }
    // The total covers this header and all records after it. For the loader that is 9 + 9 + 2 * 7
    // = 32, stored as 20 00.
    c[2] = static_cast<uint8_t>(c.size() & 0xFF);
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    d.insert(d.end(), c.begin(), c.end());
    return d;
}

}  // namespace usb_detail

DeviceSpec application_device(int processor) {
    DeviceSpec d;
    d.bcd_device = static_cast<uint16_t>(processor);
    InterfaceSpec i0{0,
                     {{0x0E, EpType::Bulk, 64},
                      {0x8E, EpType::Bulk, 64},
                      {0x07, EpType::Interrupt, 64},
                      {0x87, EpType::Interrupt, 64},
                      {0x0A, EpType::Interrupt, 64},
                      {0x8A, EpType::Interrupt, 64}}};
    // Must come before the push_back below, which stores a copy of i0.
    if (processor == 1) i0.endpoints.push_back({0x0B, EpType::Bulk, 64});
    d.interfaces.push_back(i0);
    if (processor == 2) {
        // Interface numbers need not be consecutive: this device has 0, 1 and 3, so a number is
        // not an index into interfaces.
        d.interfaces.push_back({1, {{0x84, EpType::Interrupt, 3}}});
        d.interfaces.push_back({3, {{0x81, EpType::Interrupt, 3}}});
    }
    return d;
}

DeviceSpec loader_device(int processor) {
    DeviceSpec d;
    // Loaders are told apart from applications by an offset of 2: processor 1 gives 3, processor 2
    // gives 4.
    d.bcd_device = static_cast<uint16_t>(processor + 2);
    d.interfaces.push_back({0, {{0x02, EpType::Bulk, 64}, {0x82, EpType::Bulk, 64}}});
    return d;
}

}  // namespace bench
