#include "loadtool_usb.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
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

// "USB device 1735:0004 with the loader function of processor 1"
std::string device_name(const char* function, uint8_t processor) {
    char name[96];
    snprintf(name, sizeof name, "USB device %04x:%04x with the %s function of processor %u", usb_identity::kVendorId,
             usb_identity::kProductId, function, static_cast<unsigned>(processor));
    return name;
}

// The libusb text of a failed step, with the system's text when it left one.
std::string failure_reason(const open_outcome& outcome) {
    std::string reason = libusb_strerror(outcome.code);
    if (outcome.system_error != 0) reason += std::string(" (") + strerror(outcome.system_error) + ")";
    return reason;
}

// Descriptors a device search holds at most at once: the library's own,
// the hot-plug monitor, the walk through the device records, the node.
// Fewer free than this after a search that found nothing means that the
// search could not look everywhere.
constexpr int kSearchDescriptors = 8;

// How many more descriptors the process could open now, counted up to
// kSearchDescriptors.
int free_descriptors() {
    int taken[kSearchDescriptors];
    int count = 0;
    while (count < kSearchDescriptors) {
        const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        taken[count++] = fd;
    }
    for (int i = 0; i < count; ++i) close(taken[i]);
    return count;
}

// One line saying why the device of that function could not be opened.
std::string open_failure_text(const open_outcome& outcome, const char* function, uint8_t processor) {
    const std::string name = device_name(function, processor);
    switch (outcome.step) {
        case open_step::opened: return "";
        case open_step::not_found: {
            // The library skips what it cannot read while it looks: with too
            // few descriptors left, a device that is there is not listed.
            const int free_fds = free_descriptors();
            if (free_fds < kSearchDescriptors) {
                return "cannot look for the " + name + ": too few file descriptors free (" +
                       std::to_string(free_fds) + ")\n";
            }
            return "no " + name + " found\n";
        }
        case open_step::library_init:
            return "cannot look for the " + name + ": the USB library did not start: " + failure_reason(outcome) + "\n";
        case open_step::device_list:
            return "cannot look for the " + name + ": the USB devices could not be listed: " +
                   failure_reason(outcome) + "\n";
        case open_step::device_open: return "cannot open the " + name + ": " + failure_reason(outcome) + "\n";
    }
    return "";
}

bool open_function(uint8_t processor, uint16_t bcd_device, libusb_context** context, libusb_device_handle** handle,
                   open_outcome* outcome) {
    open_outcome local{open_step::not_found, 0, 0};
    if (outcome == nullptr) outcome = &local;
    if (!valid_processor(processor)) {
        *context = nullptr;
        *handle = nullptr;
        *outcome = open_outcome{open_step::not_found, 0, 0};
        return false;
    }
    return open_device_with_outcome(context, handle, usb_identity::kVendorId, usb_identity::kProductId, bcd_device,
                                    outcome);
}

// Says on standard error why the device could not be opened. An invalid
// processor argument has been answered with the usage text already.
void report_open_failure(const open_outcome& outcome, const char* function, uint8_t processor) {
    if (valid_processor(processor)) print(open_failure_text(outcome, function, processor), stderr);
}

// Writes the command's result on standard output; answers 0, or the system
// error number when it could not be written whole.
int write_result(const std::string& text) {
    errno = 0;
    const size_t written = fwrite(text.data(), 1, text.size(), stdout);
    const int flushed = fflush(stdout);
    if (written == text.size() && flushed == 0 && !ferror(stdout)) return 0;
    const int error = errno != 0 ? errno : EIO;
    clearerr(stdout);
    return error;
}

// The version line, or one line on standard error when it cannot be
// delivered; answers the status of the version query.
int deliver_version(uint8_t version, bool stdout_closed) {
    if (stdout_closed) {
        print("cannot write the firmware version: standard output is closed\n", stderr);
        return kResultNotWritten;
    }
    const int error = write_result(version_line(version));
    if (error == 0) return 0;
    print(std::string("cannot write the firmware version to standard output: ") + strerror(error) + "\n", stderr);
    return kResultNotWritten;
}

}  // namespace

bool open_application_device(uint8_t processor, libusb_context** context, libusb_device_handle** handle,
                             open_outcome* outcome) {
    return open_function(processor, usb_identity::application_bcd(processor), context, handle, outcome);
}

bool open_loader_device(uint8_t processor, libusb_context** context, libusb_device_handle** handle,
                        open_outcome* outcome) {
    return open_function(processor, usb_identity::loader_bcd(processor), context, handle, outcome);
}

int get_firmware_version(uint8_t processor, bool stdout_closed) {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    unsigned char reply[kReplySize] = {0, 0, 0};
    int status = 0;
    open_outcome loader{open_step::not_found, 0, 0};
    if (open_loader_device(processor, &context, &handle, &loader)) {
        if (!write_bulkdata(handle, kLoaderVersionRequest, kLoaderRequestSize, kLoaderOut)) {
            status = 2;
        } else if (!read_bulkdata(handle, reply, kReplySize, kLoaderIn)) {
            status = 1;
        }
        close_device(context, handle);
        return status == 0 ? deliver_version(reply_version(reply), stdout_closed) : status;
    }
    open_outcome application{open_step::not_found, 0, 0};
    if (!open_application_device(processor, &context, &handle, &application)) {
        if (loader.step == open_step::not_found && application.step == open_step::not_found) {
            // Neither function is there: one line for both.
            report_open_failure(loader, "loader or application", processor);
        } else if (loader.step != open_step::not_found) {
            report_open_failure(loader, "loader", processor);
        } else {
            report_open_failure(application, "application", processor);
        }
        return 2;
    }
    if (write_bulkdata(handle, kApplicationVersionRequest, kApplicationRequestSize, kApplicationOut) &&
        read_bulkdata(handle, reply, kReplySize, kApplicationIn)) {
        status = 0;
    } else {
        status = 1;
    }
    close_device(context, handle);
    return status == 0 ? deliver_version(reply_version(reply), stdout_closed) : status;
}

int prepare_for_update(uint8_t processor) {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    open_outcome outcome{open_step::not_found, 0, 0};
    if (!open_application_device(processor, &context, &handle, &outcome)) {
        report_open_failure(outcome, "application", processor);
        return 1;
    }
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
    // Opened without waiting: opening a named pipe for reading would
    // otherwise wait for a writer that may never come.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return not_opened_report();
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return not_opened_report();
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return not_regular_file_report();
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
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
    open_outcome outcome{open_step::not_found, 0, 0};
    if (!open_loader_device(processor, &context, &handle, &outcome)) {
        report_open_failure(outcome, "loader", processor);
        return 1;
    }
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
    open_outcome outcome{open_step::not_found, 0, 0};
    if (!open_application_device(1, &context, &handle, &outcome)) {
        report_open_failure(outcome, "application", 1);
        return;
    }
    unsigned char block[kCanBlockSize];
    can_burst_block(block);
    const std::string progress = can_progress_line(kCanBlockSize);
    for (int i = 0; i < kCanBlocks; ++i) {
        if (write_bulkdata(handle, block, kCanBlockSize, kCanOut)) print(progress, stdout);
    }
    close_device(context, handle);
}

}  // namespace loadtool
