// Drives the USB device access layer step by step for the tests: each
// argument group is one call, and each call prints one result line.
//
//   open VID PID BCD | close | wb EP HEX | wi EP HEX | rb EP LEN | ri EP LEN
//   clear EP | clearnull EP | decode CODE | trace FILE LINE VALUE
//   clearloop EP                            (clear_halt without end)
//   rawwrite EP LEN | rawread EP LEN       (plain libusb bulk transfers)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "trace.h"
#include "usbdevice.h"

namespace {

std::vector<unsigned char> parse_hex(const char* text) {
    std::vector<unsigned char> out;
    for (const char* p = text; p[0] != '\0' && p[1] != '\0'; p += 2) {
        char byte[3] = {p[0], p[1], '\0'};
        out.push_back(static_cast<unsigned char>(strtoul(byte, nullptr, 16)));
    }
    return out;
}

void print_hex(const unsigned char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) printf("%02x", data[i]);
}

unsigned long num(const char* s) { return strtoul(s, nullptr, 0); }

}  // namespace

int main(int argc, char** argv) {
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string op = argv[i];
        auto arg = [&](int k) { return i + k < argc ? argv[i + k] : ""; };
        if (op == "open") {
            // Outputs start non-null so that the layer has to clear them.
            ctx = reinterpret_cast<libusb_context*>(1);
            handle = reinterpret_cast<libusb_device_handle*>(1);
            const bool ok = open_device(&ctx, &handle, static_cast<int32_t>(num(arg(1))),
                                        static_cast<int32_t>(num(arg(2))), static_cast<int32_t>(num(arg(3))));
            printf("open %d ctx %s handle %s\n", ok, ctx ? "set" : "null", handle ? "set" : "null");
            i += 3;
        } else if (op == "close") {
            printf("close %d\n", close_device(ctx, handle));
        } else if (op == "wb" || op == "wi") {
            std::vector<unsigned char> data = parse_hex(arg(2));
            const auto ep = static_cast<uint16_t>(num(arg(1)));
            const auto len = static_cast<uint16_t>(data.size());
            const bool ok = op == "wb" ? write_bulkdata(handle, data.data(), len, ep)
                                       : write_interruptdata(handle, data.data(), len, ep);
            printf("%s %d\n", op.c_str(), ok);
            i += 2;
        } else if (op == "rb" || op == "ri") {
            const auto ep = static_cast<uint16_t>(num(arg(1)));
            const auto len = static_cast<uint16_t>(num(arg(2)));
            std::vector<unsigned char> buf(len, 0xEE);
            const bool ok = op == "rb" ? read_bulkdata(handle, buf.data(), len, ep)
                                       : read_interruptdata(handle, buf.data(), len, ep);
            printf("%s %d ", op.c_str(), ok);
            print_hex(buf.data(), buf.size());
            printf("\n");
            i += 2;
        } else if (op == "clear") {
            printf("clear %d\n", clear_halt(handle, static_cast<uint16_t>(num(arg(1)))));
            i += 1;
        } else if (op == "clearloop") {
            printf("clearloop\n");
            fflush(stdout);
            for (;;) clear_halt(handle, static_cast<uint16_t>(num(arg(1))));
        } else if (op == "clearnull") {
            printf("clearnull %d\n", clear_halt(nullptr, static_cast<uint16_t>(num(arg(1)))));
            i += 1;
        } else if (op == "decode") {
            decode_USB_error(static_cast<int>(strtol(arg(1), nullptr, 0)));
            printf("decode\n");
            i += 1;
        } else if (op == "trace") {
            mytrace(arg(1), static_cast<int>(num(arg(2))), "x=%d", static_cast<int>(num(arg(3))));
            printf("trace\n");
            i += 3;
        } else {
            fprintf(stderr, "usb_probe: unknown step %s\n", op.c_str());
            return 2;
        }
        fflush(stdout);
        fflush(stderr);
    }
    return 0;
}
