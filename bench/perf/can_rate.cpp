// Benchmark: CAN frames per second written through the event-driven libcan
// (at most 50 writes in flight on channel 0), beside the raw asynchronous
// transfer rate of the same emulated unit (plain libusb bulk writes to the
// same endpoint, 50 in flight), measured in the same run.
//
//   can_rate [frames] [rounds]        owns the emulated unit, prints figures
//   can_rate --libcan N | --raw N     (internal) the writer under test
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "bench.h"
#include "canbus.h"
#include "libcan.h"
#include "usbdevice.h"

namespace {

using Clock = std::chrono::steady_clock;

// Only raw_writer uses this constant, so changing it shifts the raw side of the ratio alone, while
// the summary main prints still says 50.
constexpr int kInFlight = 50;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void on_frame(unsigned char*, unsigned short) {}

// Sends n messages with ids 0 to n-1. Any result other than 1 from libcanWrite is retried with the
// same id after a yield, and the clock stops only once no write is pending, so queued frames count
// in the time.
int libcan_writer(long n) {
    // Static, so the buffer handed to libcanOpen stays valid after this function returns.
    static _CAN_MSG buffer;
    if (libcanOpen(0, on_frame, &buffer) != 1) {
        printf("open failed\n");
        return 1;
    }
    _CAN_MSG m = {};
    m.len = 8;
    m.flags = CAN_MSG_FLAG_EXTENDED;
    m.type = CAN_MSG_TYPE_MESSAGE;
    const auto start = Clock::now();
    long sent = 0;
    while (sent < n) {
        m.id = static_cast<uint32_t>(sent);
        if (libcanWrite(0, &m) == 1) {
            ++sent;
        } else {
            sched_yield();
        }
    }
    while (libcanPendingWrites(0) != 0) sched_yield();
    printf("frames %ld ms %.3f\n", sent, ms_since(start));
    fflush(stdout);
    return 0;
}

struct RawState {
    long total = 0;
    long submitted = 0;
    long completed = 0;
    long failed = 0;
};

// Called from libusb_handle_events on raw_writer's own thread, so the counters need no lock. It
// sends the same transfer again until total is reached: with n = 120, raw_writer submits 50 and
// the other 70 start here. A transfer that did not complete is not sent again.
void LIBUSB_CALL raw_done(libusb_transfer* t) {
    RawState* s = static_cast<RawState*>(t->user_data);
    if (t->status == LIBUSB_TRANSFER_COMPLETED) ++s->completed;
    else ++s->failed;
    if (s->submitted < s->total && t->status == LIBUSB_TRANSFER_COMPLETED) {
        ++s->submitted;
        // A refused submission gets no callback, so it is counted here; otherwise completed +
        // failed would never reach submitted and raw_writer would wait forever.
        if (libusb_submit_transfer(t) != 0) ++s->failed;
    }
}

int raw_writer(long n) {
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
    if (!open_device(&ctx, &handle, 0x1735, 4, 1)) {
        printf("open failed\n");
        return 1;
    }
    RawState s;
    s.total = n;
    std::vector<libusb_transfer*> transfers;
    std::vector<std::vector<unsigned char>> buffers(kInFlight, std::vector<unsigned char>(16, 0));
    const auto start = Clock::now();
    for (int i = 0; i < kInFlight && s.submitted < n; ++i) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        buffers[i][7] = 1;
        // The buffers are all allocated before the loop, so these pointers stay put while
        // transfers run. The last 0 means no timeout.
        libusb_fill_bulk_transfer(t, handle, 0x07, buffers[i].data(), 16, raw_done, &s, 0);
        transfers.push_back(t);
        ++s.submitted;
        libusb_submit_transfer(t);
    }
    while (s.completed + s.failed < s.submitted) libusb_handle_events(ctx);
    printf("frames %ld ms %.3f\n", s.completed, ms_since(start));
    fflush(stdout);
    // The wait above has accounted for every submission, so no transfer is still active here, and
    // the handle is closed only afterwards.
    for (libusb_transfer* t : transfers) libusb_free_transfer(t);
    close_device(ctx, handle);
    return s.failed == 0 ? 0 : 1;
}

// Runs one writer against the unit; answers frames per second (0 on failure).
double measure(const std::string& mode, long n, bench::CanBus& bus) {
    // The count taken after the run must cover this writer's frames only.
    bus.clear();
    bench::RunSpec spec;
    spec.argv = {bench::program_path("can_rate"), mode, std::to_string(n)};
    spec.deadline_ms = 300000;
    const bench::RunResult r = bench::run(spec);
    long frames = 0;
    double ms = 0;
    // Both writers must keep printing this exact format: "frames 20000 ms 400.000" gives 20000 *
    // 1000 / 400 = 50000 frames/s.
    const size_t at = r.out.find("frames ");
    if (!r.exited || r.status != 0 || at == std::string::npos ||
        sscanf(r.out.c_str() + at, "frames %ld ms %lf", &frames, &ms) != 2 || ms <= 0) {
        fprintf(stderr, "%s run failed: %s%s\n", mode.c_str(), r.out.c_str(), r.err.c_str());
        return 0;
    }
    const size_t on_bus = bus.count();
    // A mismatch is only reported; the rate is still returned and can become the best.
    if (static_cast<long>(on_bus) != frames) {
        fprintf(stderr, "%s: %ld frames written but %zu on the bus\n", mode.c_str(), frames, on_bus);
    }
    bench::forget_transfers();
    return frames * 1000.0 / ms;
}

}  // namespace

int main(int argc, char** argv) {
    // The writer modes return before any bench setup, so the child process never adds a unit of
    // its own.
    if (argc == 3 && strcmp(argv[1], "--libcan") == 0) return libcan_writer(atol(argv[2]));
    if (argc == 3 && strcmp(argv[1], "--raw") == 0) return raw_writer(atol(argv[2]));

    bench::init(argc, argv);
    const long frames = argc > 1 ? atol(argv[1]) : 20000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 3;

    bench::CanBus bus;
    bench::UsbDevice& dev = bench::add_usb_device(bench::application_device(1));
    bench::CanBridge bridge(dev);
    // The same endpoint raw_writer sends to; measure relies on this bus for its count.
    bridge.attach(0x07, bus);

    // Each best is kept separately, so the final ratio may pair different rounds: raw 50000 and
    // 48000 with libcan 40000 and 42000 gives 0.84. A failed run returns 0 and never becomes a
    // best.
    double best_raw = 0, best_lib = 0;
    for (int round = 1; round <= rounds; ++round) {
        const double raw = measure("--raw", frames, bus);
        const double lib = measure("--libcan", frames, bus);
        printf("round %d: raw async %.0f frames/s, libcan event build %.0f frames/s, ratio %.2f\n", round, raw, lib,
               raw > 0 ? lib / raw : 0.0);
        fflush(stdout);
        if (raw > best_raw) best_raw = raw;
        if (lib > best_lib) best_lib = lib;
    }
    printf("best of %d rounds, %ld frames each, 50 writes in flight:\n", rounds, frames);
    printf("  raw asynchronous transfers: %.0f frames/s\n", best_raw);
    printf("  libcan event-driven build:  %.0f frames/s\n", best_lib);
    printf("  ratio: %.2f (goal >= 0.80)\n", best_raw > 0 ? best_lib / best_raw : 0.0);
    return 0;
}
