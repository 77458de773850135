// Emulated co-processor firmware for the load tool: the application device
// answers the version and prepare-for-update requests and re-enumerates as
// the boot loader; the boot loader answers its requests, acknowledges image
// lines with the running count and keeps the image it received. Faults can
// be placed at an image line. All behaviours run on the emulation's thread
// and never block.
#ifndef BENCH_FIRMWARE_LOADER_H
#define BENCH_FIRMWARE_LOADER_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bench.h"

namespace bench {

struct CoprocessorConfig {
    int processor = 1;                 // 1 or 2
    uint8_t application_version = 7;   // byte 1 of the application's version reply
    uint8_t loader_version = 3;        // byte 1 of the loader's version reply
    int updated_version = -1;          // application version once an image was loaded (-1: unchanged)
    bool start_in_loader = false;      // the loader, not the application, is on the bus at the start
    int reenumerate_delay_ms = 100;    // the other function appears this long after one went away
    // After an image's end-of-file record (":00000001FF") and this long
    // without further lines, the loader boots the application (-1: never).
    int boot_delay_ms = 300;
    Bytes start_reply = {0x55, 'O', 'K'};  // update-start reply; {0x00, 'N', 'O'} refuses
    // Faults at an image line (1 = first line after the update start; 0 = none).
    uint64_t wrong_ack_line = 0;       // acknowledge with wrong_ack_value instead of the count
    uint16_t wrong_ack_value = 0;      // 0: the count plus one
    uint64_t stall_line = 0;           // stall the acknowledgement endpoint instead of answering
    uint64_t silent_line = 0;          // do not answer until resume()
    uint64_t unplug_line = 0;          // leave the bus instead of answering
    bool keep_image = true;            // store the received image (off for very large images)
};

struct CoprocessorState;

// One co-processor: its application device and its loader device, both
// added to the unit (only one of them plugged at the start).
class CoprocessorSim {
public:
    explicit CoprocessorSim(const CoprocessorConfig& config);

    UsbDevice& application();
    UsbDevice& loader();

    // The image received since the last update start (or since the loader
    // appeared), rebuilt as file bytes: the lines joined with line feeds.
    std::string image() const;
    uint64_t lines() const;               // image lines received
    int update_starts() const;            // update-start requests received
    int prepare_requests() const;         // prepare-for-update requests received
    int boots() const;                    // times the loader booted the application
    uint8_t application_version() const;  // the version the application reports now
    // Seconds from the first to the last image line received.
    double line_seconds() const;
    // Median time between two consecutive image lines, in microseconds.
    double median_line_gap_us() const;
    // Answers the line that silent_line held back; later lines are answered again.
    void resume();
    // Moves the faults of the config to other image lines (0: none), also
    // while a transfer runs (a long test places several pauses or faults in
    // one transfer, or none in the next).
    void set_fault_lines(uint64_t stall_line, uint64_t silent_line, uint64_t unplug_line);

private:
    std::shared_ptr<CoprocessorState> state_;
};

// Demonstration: processor 1 runs application firmware version_before; the
// load tool shows its version, prepares it, updates it from image_path (with
// the update command's 10-second pause) and shows the version again, which
// the new firmware reports as version_after. Each command line and its
// output go to standard output. True when every step went as expected and
// the loader received the image file byte for byte.
bool demo_firmware_update(const std::string& image_path, int version_before = 7, int version_after = 8);

}  // namespace bench

#endif
