// libcan: the CAN channels of the unit's co-processors, bridged to USB.
//
// This one source gives two builds of the same interface (libcan.h):
//  - threaded (default): channels 0 and 1, a blocking receive thread per
//    channel, synchronous interrupt transfers through usbdevice, traces;
//  - event-driven (LIBCAN_EVENT_DRIVEN): channels 0 to 3, one receive
//    transfer pending per channel, writes queued as asynchronous bulk
//    transfers (at most 50 in flight per channel), one event thread for all
//    completions, no diagnostics.
#include "libcan.h"

#undef NDEBUG
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <atomic>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "trace.h"
#include "usbdevice.h"

const uint32_t bcdDeviceIds[4] = {1, 1, 2, 2};
const uint8_t CANDataEndpoints[4] = {7, 10, 7, 10};

uint8_t getVersion() { return Version; }

namespace {
constexpr uint8_t kInDirection = 0x80;
constexpr unsigned kTypeOffset = 7;

// Starts one of the library's threads with SIGINT and SIGTERM blocked, so
// that the signals a program handles always reach the program's own threads
// (a process-directed signal goes to any thread that does not block it).
int start_library_thread(pthread_t* thread, void* (*body)(void*), void* arg) {
    sigset_t handled, previous;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &handled, &previous);
    const int rc = pthread_create(thread, nullptr, body, arg);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return rc;
}
}  // namespace

#ifndef LIBCAN_EVENT_DRIVEN
// ===================================================== threaded build ====

namespace {

const char kSource[] = "can/libcan";
constexpr unsigned kChannels = 2;

// A read waits at most this long before the loop looks at the stop flag, so
// that closing a channel (and a program stopped by a signal) ends promptly.
constexpr unsigned kReadSliceMs = 50;
// Pause after a failed read, so that a gone or halted endpoint does not spin.
constexpr useconds_t kFailedReadPauseUs = 50 * 1000;

struct CAN_THREAD {
    pthread_t thread;
    std::atomic<uint8_t> stop;  // 0 = run, 1 = stop
    bool running;               // created and not yet joined
};

CAN_DEVICE canDevices[kChannels];
CAN_THREAD canThreads[kChannels];
// The library context that opening a channel's device created; kept, like
// the device, until the process ends.
libusb_context* canContexts[kChannels];

// Reads one frame into buffer, waiting at most kReadSliceMs. Answers 1 when
// data arrived (a short frame counts), 0 when nothing came in time, -1 when
// the read failed (the USB layer's error text has then been written), -2
// when the read could not wait now and should be tried again after a pause.
// A time limit is ours, not a fault, and is not reported.
int read_frame(libusb_device_handle* handle, unsigned char* buffer, uint8_t endpoint) {
    int transferred = 0;
    const int rc = libusb_interrupt_transfer(handle, static_cast<unsigned char>(endpoint | kInDirection),
                                             buffer, CAN_FRAME_SIZE, &transferred, kReadSliceMs);
    if (rc == 0) return 1;
    if (rc == LIBUSB_ERROR_TIMEOUT) return transferred > 0 ? 1 : 0;
    // A wait cut short by a signal is not a fault: the loop reads again.
    if (rc == LIBUSB_ERROR_INTERRUPTED) return transferred > 0 ? 1 : 0;
    // The USB layer refused to wait for events from this thread just now
    // (measured: i386 programs under user-mode emulation, for as long as
    // the program's own thread is held in a send after a stop signal). The
    // endpoint is fine; nothing is reported and the loop reads again.
    if (rc == LIBUSB_ERROR_BUSY) return -2;
    decode_USB_error(rc);
    return -1;
}

void* libcanReceiveThread(void* arg) {
    CAN_DEVICE* device = static_cast<CAN_DEVICE*>(arg);
    CAN_THREAD* control = &canThreads[device - canDevices];

    clear_halt(device->handle, device->endpoint);
    for (;;) {
        const int got = read_frame(device->handle, device->buffer, device->endpoint);
        if (got > 0 && device->buffer[kTypeOffset] == CAN_MSG_TYPE_MESSAGE) {
            device->callback(device->buffer, CAN_FRAME_SIZE);
        }
        if (control->stop.load() == 1) break;
        if (got < 0) usleep(kFailedReadPauseUs);
    }
    return nullptr;
}

}  // namespace

void libcanGetDeviceConfig(unsigned int id, CAN_DEVICE** device) {
    if (id < kChannels) {
        canDevices[id].id = static_cast<uint8_t>(id);
        *device = &canDevices[id];
        return;
    }
    mytrace(kSource, __LINE__, "No Device Selected.\r\n");
    *device = nullptr;
}

int libcanDeviceIsOpen(CAN_DEVICE* canDevice) {
    assert(canDevice != ((void *)0));
    return canDevice->handle != nullptr ? 1 : 0;
}

int libcanDeviceIdIsOpen(int id) {
    CAN_DEVICE* canDevice = nullptr;
    libcanGetDeviceConfig(static_cast<unsigned int>(id), &canDevice);
    assert(((void *)0) != canDevice);
    return canDevice->handle != nullptr ? 1 : 0;
}

int libcanOpen(int id, libcanCallback callback, unsigned char* buffer) {
    int result = 0;
    CAN_DEVICE* device = nullptr;
    libcanGetDeviceConfig(static_cast<unsigned int>(id), &device);
    if (device == nullptr) {
        mytrace(kSource, __LINE__, "CAN Device Id: %d, is not supported", id);
    } else if (device->handle != nullptr) {
        mytrace(kSource, __LINE__, "Device is already open.");
    } else {
        const int partner = libcanPartner(id);
        if (canDevices[partner].handle != nullptr) {
            device->handle = canDevices[partner].handle;
        } else {
            libusb_context* context = nullptr;
            open_device(&context, &device->handle, static_cast<int32_t>(VendorId), ProductId,
                        static_cast<int32_t>(bcdDeviceIds[id]));
            canContexts[id] = context;
        }
        if (device->handle != nullptr) {
            device->callback = callback;
            device->buffer = buffer;
            device->endpoint = CANDataEndpoints[id];
            printf("endpoint %d\r\n", device->endpoint);
            fflush(stdout);

            CAN_THREAD* control = &canThreads[id];
            control->stop.store(0);
            if (start_library_thread(&control->thread, libcanReceiveThread, device) == 0) {
                control->running = true;
                result = 1;
            }
        }
    }
    mytrace(kSource, __LINE__, "Device %d opened.\r\n", id);
    return result;
}

int libcanWrite(int id, const unsigned char* frame) {
    CAN_DEVICE* device = nullptr;
    libcanGetDeviceConfig(static_cast<unsigned int>(id), &device);
    bool sent = false;
    if (device != nullptr && device->handle != nullptr) {
        sent = write_interruptdata(device->handle, frame, CAN_FRAME_SIZE, CANDataEndpoints[id]);
    }
    if (!sent) {
        puts("FAILED!!\r");
        fflush(stdout);
    }
    return 1;
}

int libcanClose(int id) {
    CAN_DEVICE* device = nullptr;
    libcanGetDeviceConfig(static_cast<unsigned int>(id), &device);
    if (device == nullptr) return 1;
    if (device->handle != nullptr) {
        CAN_THREAD* control = &canThreads[id];
        control->stop.store(1);
        mytrace(kSource, __LINE__, "WAITING for thread %d to terminate.", id);
        if (control->running) {
            pthread_join(control->thread, nullptr);
            control->running = false;
        }
        mytrace(kSource, __LINE__, "Thread terminated successfully.");
    } else {
        mytrace(kSource, __LINE__, "Device %d is already closed.", id);
    }
    return 1;
}

#else
// ================================================= event-driven build ====

namespace {

constexpr unsigned kChannels = 4;
constexpr unsigned kDevices = 2;  // channels 0/1 on bcdDevice 1, 2/3 on bcdDevice 2
constexpr uint32_t kMaxWritesInFlight = 50;
constexpr int kEventWaitMs = 1000;
// While another thread handles a context's events, look again this soon.
constexpr int kBusyContextWaitMs = 5;
// libcanClose lets cancelled receive transfers come back for this long.
constexpr int kCloseDrainMs = 1000;
// A receive transfer that ended with a stall is submitted again after this
// long: the endpoint stays stalled until someone clears the halt, and an
// immediate resubmission would keep a core busy for as long as that takes.
constexpr int kStallRetryMs = 20;

CAN_CHANNEL channels[kChannels] = {
    {0, nullptr, nullptr, nullptr, nullptr, {}, 0, 0, PTHREAD_MUTEX_INITIALIZER, nullptr},
    {1, nullptr, nullptr, nullptr, nullptr, {}, 0, 0, PTHREAD_MUTEX_INITIALIZER, nullptr},
    {2, nullptr, nullptr, nullptr, nullptr, {}, 0, 0, PTHREAD_MUTEX_INITIALIZER, nullptr},
    {3, nullptr, nullptr, nullptr, nullptr, {}, 0, 0, PTHREAD_MUTEX_INITIALIZER, nullptr},
};

bool tableInitialised = false;  // under openLock
pthread_mutex_t openLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t closeLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t threadLock = PTHREAD_MUTEX_INITIALIZER;
uint8_t eventThreadRunning = 0;  // under threadLock
std::atomic<uint8_t> stopFlag{0};
pthread_t eventThread;

// The library contexts the event thread serves, one per opened USB device,
// and a wake-up descriptor that makes it look at them again at once.
pthread_mutex_t contextLock = PTHREAD_MUTEX_INITIALIZER;
libusb_context* servedContexts[kDevices];
int wakeFd = -1;

void wake_event_thread() {
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = write(wakeFd, &one, sizeof one);
        (void)ignored;
    }
}

void serve_context(int device, libusb_context* context) {
    pthread_mutex_lock(&contextLock);
    servedContexts[device] = context;
    pthread_mutex_unlock(&contextLock);
    wake_event_thread();
}

// Receive transfers parked after a stall: when each is due again (monotonic
// milliseconds, 0: not parked), under retryLock. A completion runs on
// whichever thread handles the context's events just then (the event thread,
// or a synchronous transfer of libcanOpen), so the table has a lock.
pthread_mutex_t retryLock = PTHREAD_MUTEX_INITIALIZER;
int64_t stalledRetryAt[kChannels];

unsigned index_of(const CAN_CHANNEL* channel) { return static_cast<unsigned>(channel - channels); }

void park_reception(const CAN_CHANNEL* channel, int64_t due) {
    pthread_mutex_lock(&retryLock);
    stalledRetryAt[index_of(channel)] = due;
    pthread_mutex_unlock(&retryLock);
    // The event thread may be waiting on a longer time-out than this.
    wake_event_thread();
}

int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Submits a receive transfer again; reception of the channel ends when it
// cannot be pending any more.
void resubmit_reception(CAN_CHANNEL* channel, libusb_transfer* transfer) {
    if (libusb_submit_transfer(transfer) != 0) {
        channel->receive_transfer = nullptr;
        libusb_free_transfer(transfer);
    }
}

// Submits the parked receive transfers that are due and lowers wait_ms to
// the time until the next one is.
void resubmit_due_receptions(int* wait_ms) {
    const int64_t now = monotonic_ms();
    bool due[kChannels] = {};
    pthread_mutex_lock(&retryLock);
    for (unsigned i = 0; i < kChannels; ++i) {
        if (stalledRetryAt[i] == 0) continue;
        if (stalledRetryAt[i] <= now) {
            stalledRetryAt[i] = 0;
            due[i] = true;
        } else if (stalledRetryAt[i] - now < *wait_ms) {
            *wait_ms = static_cast<int>(stalledRetryAt[i] - now);
        }
    }
    pthread_mutex_unlock(&retryLock);
    for (unsigned i = 0; i < kChannels; ++i) {
        CAN_CHANNEL* channel = &channels[i];
        if (due[i] && channel->receive_transfer != nullptr) resubmit_reception(channel, channel->receive_transfer);
    }
}

void give_slot_back(CAN_CHANNEL* channel, libusb_transfer* transfer) {
    pthread_mutex_lock(&channel->write_lock);
    if (channel->pending_writes != 0) {
        channel->pending_writes--;
        libusb_free_transfer(transfer);
    }
    pthread_mutex_unlock(&channel->write_lock);
}

void LIBUSB_CALL receive_completion(libusb_transfer* transfer) {
    CAN_CHANNEL* channel = static_cast<CAN_CHANNEL*>(transfer->user_data);
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED &&
        channel->receive_buffer[kTypeOffset] == CAN_MSG_TYPE_MESSAGE) {
        memcpy(channel->user_buffer, channel->receive_buffer, CAN_FRAME_SIZE);
        if (channel->callback != nullptr) channel->callback(channel->user_buffer, CAN_FRAME_SIZE);
    }
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_OVERFLOW:
        resubmit_reception(channel, transfer);
        break;
    case LIBUSB_TRANSFER_STALL:
        if (stopFlag.load() != 0) {
            // libcanClose is ending reception: nothing to wait for.
            channel->receive_transfer = nullptr;
            libusb_free_transfer(transfer);
        } else {
            // Parked: the event loop submits it again when it is due.
            park_reception(channel, monotonic_ms() + kStallRetryMs);
        }
        break;
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_NO_DEVICE:
        // Reception of the channel ends. The transfer is finished either way,
        // so it is freed here rather than left behind.
        channel->receive_transfer = nullptr;
        libusb_free_transfer(transfer);
        break;
    }
}

void LIBUSB_CALL write_completion(libusb_transfer* transfer) {
    CAN_CHANNEL* channel = static_cast<CAN_CHANNEL*>(transfer->user_data);
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
    case LIBUSB_TRANSFER_CANCELLED:
        give_slot_back(channel, transfer);
        break;
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_STALL:
    case LIBUSB_TRANSFER_OVERFLOW:
        if (libusb_submit_transfer(transfer) != 0) give_slot_back(channel, transfer);
        break;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_NO_DEVICE:
        // The slot stays counted; the finished transfer itself is freed.
        libusb_free_transfer(transfer);
        break;
    }
}

// Waits for events of every served context (at most kEventWaitMs, or until
// woken) and handles them, all on this thread.
void handle_events_once() {
    libusb_context* wanted[kDevices] = {};
    pthread_mutex_lock(&contextLock);
    for (unsigned i = 0; i < kDevices; ++i) wanted[i] = servedContexts[i];
    pthread_mutex_unlock(&contextLock);

    libusb_context* locked[kDevices] = {};
    unsigned nlocked = 0;
    int wait_ms = kEventWaitMs;
    resubmit_due_receptions(&wait_ms);
    for (unsigned i = 0; i < kDevices; ++i) {
        if (wanted[i] == nullptr) continue;
        if (libusb_try_lock_events(wanted[i]) != 0) {
            wait_ms = kBusyContextWaitMs;  // another thread handles it just now
            continue;
        }
        if (!libusb_event_handling_ok(wanted[i])) {
            libusb_unlock_events(wanted[i]);
            wait_ms = kBusyContextWaitMs;
            continue;
        }
        locked[nlocked++] = wanted[i];
    }

    constexpr unsigned kMaxFds = 64;
    struct pollfd fds[kMaxFds];
    nfds_t nfds = 0;
    fds[nfds++] = {wakeFd, POLLIN, 0};
    for (unsigned i = 0; i < nlocked; ++i) {
        const libusb_pollfd** list = libusb_get_pollfds(locked[i]);
        if (list == nullptr) continue;
        for (const libusb_pollfd** p = list; *p != nullptr && nfds < kMaxFds; ++p) {
            fds[nfds++] = {(*p)->fd, static_cast<short>((*p)->events), 0};
        }
        libusb_free_pollfds(list);
        struct timeval next;
        if (libusb_get_next_timeout(locked[i], &next) == 1) {
            const long ms = next.tv_sec * 1000 + (next.tv_usec + 999) / 1000;
            if (ms < wait_ms) wait_ms = static_cast<int>(ms);
        }
    }

    poll(fds, nfds, wait_ms);
    if (fds[0].revents & POLLIN) {
        uint64_t count;
        ssize_t ignored = read(wakeFd, &count, sizeof count);
        (void)ignored;
    }

    struct timeval zero = {0, 0};
    for (unsigned i = 0; i < nlocked; ++i) {
        libusb_handle_events_locked(locked[i], &zero);
        libusb_unlock_events(locked[i]);
    }
}

void* libcanEventThread(void*) {
    while (stopFlag.load() == 0) handle_events_once();
    return nullptr;
}

void initialise_table() {
    for (unsigned i = 0; i < kChannels; ++i) {
        CAN_CHANNEL* channel = &channels[i];
        channel->id = i;
        channel->callback = nullptr;
        channel->handle = nullptr;
        channel->context = nullptr;
        channel->user_buffer = nullptr;
        memset(channel->receive_buffer, 0, sizeof channel->receive_buffer);
        channel->endpoint = 0;
        channel->pending_writes = 0;
        pthread_mutex_init(&channel->write_lock, nullptr);
        channel->receive_transfer = nullptr;
    }
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    tableInitialised = true;
}

// Starts reception of an open channel: one receive transfer, pending from
// now on.
void start_reception(CAN_CHANNEL* channel) {
    channel->receive_transfer = libusb_alloc_transfer(0);
    if (channel->receive_transfer == nullptr) return;  // open, but receives nothing

    clear_halt(channel->handle, channel->endpoint);
    const unsigned char opening[CAN_FRAME_SIZE] = {};
    write_bulkdata(channel->handle, opening, CAN_FRAME_SIZE, channel->endpoint);
    libusb_fill_bulk_transfer(channel->receive_transfer, channel->handle,
                              static_cast<unsigned char>(channel->endpoint | kInDirection),
                              channel->receive_buffer, CAN_FRAME_SIZE, receive_completion, channel, 0);
    libusb_submit_transfer(channel->receive_transfer);
}

}  // namespace

void libcanGetDeviceConfig(unsigned int id, CAN_CHANNEL** channel) {
    *channel = id < kChannels ? &channels[id] : nullptr;
}

int libcanOpen(int id, libcanCallback callback, unsigned char* buffer) {
    pthread_mutex_lock(&openLock);
    if (!tableInitialised) initialise_table();

    // Once closed, the library stays stopped: no channel can be served.
    if (id < 0 || id >= static_cast<int>(kChannels) || channels[id].handle != nullptr || stopFlag.load() == 1) {
        pthread_mutex_unlock(&openLock);
        return 0;
    }
    CAN_CHANNEL* channel = &channels[id];
    CAN_CHANNEL* partner = &channels[libcanPartner(id)];
    if (partner->handle != nullptr) {
        channel->handle = partner->handle;
        channel->context = partner->context;
    } else {
        libusb_context* context = nullptr;
        libusb_device_handle* handle = nullptr;
        open_device(&context, &handle, static_cast<int32_t>(VendorId), ProductId,
                    static_cast<int32_t>(bcdDeviceIds[id]));
        if (handle == nullptr) {
            pthread_mutex_unlock(&openLock);
            return 0;
        }
        channel->handle = handle;
        channel->context = context;
        serve_context(id / 2, context);
    }
    channel->callback = callback;
    channel->user_buffer = buffer;
    channel->endpoint = CANDataEndpoints[id];
    start_reception(channel);

    pthread_mutex_lock(&threadLock);
    if (!eventThreadRunning) {
        eventThreadRunning = 1;
        start_library_thread(&eventThread, libcanEventThread, nullptr);
    }
    pthread_mutex_unlock(&threadLock);

    pthread_mutex_unlock(&openLock);
    return 1;
}

int libcanWrite(int id, const unsigned char* frame) {
    if (id < 0 || id >= static_cast<int>(kChannels)) return 0;
    CAN_CHANNEL* channel = &channels[id];
    if (channel->handle == nullptr || stopFlag.load() == 1) return 0;

    libusb_transfer* transfer = nullptr;
    pthread_mutex_lock(&channel->write_lock);
    if (channel->pending_writes < kMaxWritesInFlight) {
        transfer = libusb_alloc_transfer(0);
        if (transfer != nullptr) channel->pending_writes++;
    }
    pthread_mutex_unlock(&channel->write_lock);
    if (transfer == nullptr) return 0;

    unsigned char* data = static_cast<unsigned char*>(malloc(CAN_FRAME_SIZE));
    if (data == nullptr) {
        give_slot_back(channel, transfer);
        return 0;
    }
    memcpy(data, frame, CAN_FRAME_SIZE);
    libusb_fill_bulk_transfer(transfer, channel->handle, channel->endpoint, data, CAN_FRAME_SIZE,
                              write_completion, channel, 0);
    transfer->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    if (libusb_submit_transfer(transfer) != 0) {
        give_slot_back(channel, transfer);
        return 0;
    }
    return 1;
}

uint32_t libcanPendingWrites(int id) {
    if (id < 0 || id >= static_cast<int>(kChannels)) return 0;
    CAN_CHANNEL* channel = &channels[id];
    pthread_mutex_lock(&channel->write_lock);
    const uint32_t pending = channel->pending_writes;
    pthread_mutex_unlock(&channel->write_lock);
    return pending;
}

int libcanClose(int id) {
    pthread_mutex_lock(&closeLock);
    if (id < 0 || id >= static_cast<int>(kChannels)) {
        pthread_mutex_unlock(&closeLock);
        return 1;
    }
    CAN_CHANNEL* channel = &channels[id];
    CAN_CHANNEL* partner = &channels[libcanPartner(id)];

    pthread_mutex_lock(&threadLock);
    const bool running = eventThreadRunning != 0;
    pthread_mutex_unlock(&threadLock);

    if (running) {
        stopFlag.store(1);
        wake_event_thread();
        pthread_join(eventThread, nullptr);

        CAN_CHANNEL* pair[2] = {channel, partner};
        for (CAN_CHANNEL* c : pair) {
            if (c->receive_transfer == nullptr) continue;
            pthread_mutex_lock(&retryLock);
            const bool parked = stalledRetryAt[index_of(c)] != 0;
            stalledRetryAt[index_of(c)] = 0;
            pthread_mutex_unlock(&retryLock);
            if (parked) {
                // Parked after a stall, not in flight: nothing to cancel.
                libusb_free_transfer(c->receive_transfer);
                c->receive_transfer = nullptr;
            } else {
                libusb_cancel_transfer(c->receive_transfer);
            }
        }
        // Let the cancelled receive transfers come back (and be freed) before
        // their device handle goes.
        if (channel->context != nullptr) {
            for (int waited = 0; waited < kCloseDrainMs; waited += 10) {
                if (channel->receive_transfer == nullptr && partner->receive_transfer == nullptr) break;
                struct timeval slice = {0, 10 * 1000};
                libusb_handle_events_timeout(channel->context, &slice);
            }
        }
        if (channel->handle != nullptr) release_interface(channel->handle);
        if (partner->handle != nullptr && partner->handle != channel->handle) {
            release_interface(partner->handle);
        }
        if (channel->handle != nullptr) libusb_close(channel->handle);
        if (channel->context != nullptr) libusb_exit(channel->context);

        pthread_mutex_lock(&threadLock);
        eventThreadRunning = 0;
        pthread_mutex_unlock(&threadLock);
    }
    pthread_mutex_unlock(&closeLock);
    return 1;
}

#endif
