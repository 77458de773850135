#include "loadtool_usb.h"

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "usbdevice.h"

namespace loadtool {

namespace {

constexpr uint16_t kApplicationOut = usb_identity::kRequestOut;          // 0x0E
constexpr uint16_t kApplicationIn = usb_identity::kReplyIn & 0x7F;      // endpoint number 14
constexpr uint16_t kLoaderOut = usb_identity::kLoaderOut;                // 0x02
constexpr uint16_t kLoaderIn = usb_identity::kLoaderIn & 0x7F;          // endpoint number 2
constexpr uint16_t kCanOut = usb_identity::kCanTestOut;                  // 0x0B
constexpr unsigned kUpdatePauseSeconds = 10;

bool valid_processor(uint8_t processor) { return processor == 1 || processor == 2; }

void print(const std::string& text, FILE* stream) {
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
}

bool send_line(void* device, const unsigned char* data, uint16_t length) {
    return write_bulkdata(static_cast<libusb_device_handle*>(device), data, length, kLoaderOut);
}

bool read_ack(void* device, unsigned char ack[kAckSize]) {
    return read_bulkdata(static_cast<libusb_device_handle*>(device), ack, kAckSize, kLoaderIn);
}

}  // namespace

bool open_application_device(uint8_t processor, libusb_context** context, libusb_device_handle** handle) {
    if (!valid_processor(processor)) return false;
    return open_device(context, handle, usb_identity::kVendorId, usb_identity::kProductId,
                       usb_identity::application_bcd(processor));
}

bool open_loader_device(uint8_t processor, libusb_context** context, libusb_device_handle** handle) {
    if (!valid_processor(processor)) return false;
    return open_device(context, handle, usb_identity::kVendorId, usb_identity::kProductId,
                       usb_identity::loader_bcd(processor));
}

int get_firmware_version(uint8_t processor) {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    unsigned char reply[kReplySize] = {0, 0, 0};
    int status = 0;
    if (open_loader_device(processor, &context, &handle)) {
        if (!write_bulkdata(handle, kLoaderVersionRequest, kLoaderRequestSize, kLoaderOut)) {
            status = 2;
        } else if (!read_bulkdata(handle, reply, kReplySize, kLoaderIn)) {
            status = 1;
        } else {
            print(version_line(reply_version(reply)), stdout);
        }
        close_device(context, handle);
        return status;
    }
    if (!open_application_device(processor, &context, &handle)) return 2;
    if (write_bulkdata(handle, kApplicationVersionRequest, kApplicationRequestSize, kApplicationOut) &&
        read_bulkdata(handle, reply, kReplySize, kApplicationIn)) {
        print(version_line(reply_version(reply)), stdout);
    } else {
        status = 1;
    }
    close_device(context, handle);
    return status;
}

int prepare_for_update(uint8_t processor) {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    if (!open_application_device(processor, &context, &handle)) return 1;
    const bool sent = write_bulkdata(handle, kPrepareForUpdateRequest, kApplicationRequestSize, kApplicationOut);
    close_device(context, handle);
    return sent ? 0 : 1;
}

bool start_check(libusb_device_handle* handle) {
    unsigned char reply[kReplySize] = {0, 0, 0};
    if (!write_bulkdata(handle, kUpdateStartRequest, kLoaderRequestSize, kLoaderOut)) return false;
    if (!read_bulkdata(handle, reply, kReplySize, kLoaderIn)) return false;
    return update_start_accepted(reply);
}

transfer_report transfer_image(libusb_device_handle* handle, const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return not_opened_report();
    // About 128 KiB, whatever the size of the image.
    static image_reader reader;
    image_reader_init(&reader, read_fd, &fd);
    const image_link link{handle, send_line, read_ack};
    const transfer_report report = transfer_lines(&reader, link);
    close(fd);
    return report;
}

int update_loader(uint8_t processor, const char* path) {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    if (!open_loader_device(processor, &context, &handle)) return 1;
    start_check(handle);  // the image goes out whatever the loader answered
    const transfer_report report = transfer_image(handle, path);
    close_device(context, handle);
    print(transfer_failure_text(report, path), stderr);
    return update_exit_status(report);
}

int update_firmware(uint8_t processor, const char* path) {
    sleep(kUpdatePauseSeconds);
    return update_loader(processor, path);
}

void can_burst() {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    if (!open_application_device(1, &context, &handle)) return;
    unsigned char block[kCanBlockSize];
    can_burst_block(block);
    const std::string progress = can_progress_line(kCanBlockSize);
    for (int i = 0; i < kCanBlocks; ++i) {
        if (write_bulkdata(handle, block, kCanBlockSize, kCanOut)) print(progress, stdout);
    }
    close_device(context, handle);
}

}  // namespace loadtool
