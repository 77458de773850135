// Shared between the parts of the emulated USB functions (usb*.cpp): the
// records of units, devices, endpoints and transfers, and what each part
// offers the others. Not for tests.
#ifndef BENCH_USB_INTERNAL_H
#define BENCH_USB_INTERNAL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <umockdev.h>

#include "bench.h"

namespace bench {

namespace usb_detail {

constexpr size_t kFifoChunk = 4096;

struct Urb {
    UMockdevIoctlClient* client = nullptr;
    UMockdevIoctlData* urb_data = nullptr;
    UMockdevIoctlData* buf_data = nullptr;
    uint8_t type = 0;
    uint8_t endpoint = 0;
    int length = 0;
    bool done = false;
    Bytes out;  // OUT data
};

struct Packet {
    Bytes data;
};

struct EpState {
    EndpointSpec spec{};
    uint8_t interface = 0;
    std::deque<Packet> in_queue;
    std::deque<Urb*> pending;
    bool held = false;
    bool stalled = false;
    int out_limit = -1;
    std::vector<Bytes> received;
};

inline bool debug_enabled() {
    static const bool on = getenv("BENCH_DEBUG") != nullptr;
    return on;
}

}  // namespace usb_detail

struct Unit;

struct UsbDevice::State {
    Unit* unit = nullptr;  // the unit the device belongs to
    DeviceSpec spec;
    int busnum = 1;
    int devnum = 0;
    int generation = 0;
    std::string sysname;
    std::string syspath;
    std::string node;
    bool plugged = false;
    bool unopenable = false;
    std::map<uint8_t, usb_detail::EpState> eps;
    std::map<uint8_t, std::string> drivers;
    std::set<uint8_t> busy;
    std::list<usb_detail::Urb*> reapable;
    OutHandler handler;
    int fifo_fd = -1;
    bool drained = false;
    UMockdevIoctlBase* ioctl_base = nullptr;
    std::unique_ptr<UsbDevice> facade;
    int index = 0;
};

// One emulated unit: an emulation root of its own (sysfs, /dev, ioctl
// sockets) with its USB functions.
struct Unit {
    int number = 0;
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    std::vector<std::unique_ptr<UsbDevice::State>> devices;
    int next_devnum = 2;
};

namespace usb_detail {

using State = UsbDevice::State;

// Everything the units of a process share: one lock for all emulated
// devices, the list of units with the current one, and one timer thread.
// Made on first use and never destroyed (threads of the emulation may still
// run while the process exits).
struct Units {
    std::recursive_mutex mu;
    std::vector<Unit*> all;
    int current = 0;

    // UMOCKDEV_DIR is process-wide: whoever switches it holds this.
    std::mutex env_mu;

    std::mutex timer_mu;
    std::condition_variable timer_cv;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
};

// usb.cpp: the units, their testbeds, plugging and unplugging.
Units& units();
std::recursive_mutex& mu();
Unit& unit();
Unit& unit_number(int n);

// usb_descriptors.cpp: the binary "descriptors" attribute of a device.
Bytes descriptors_of(const DeviceSpec& spec);

// usb_urbs.cpp: endpoint queues, transfers and the node's readiness.
void update_readiness(State& s);
void make_fifo_node(State& s);
void release_urb(Urb* u);
void finish(State& s, Urb* u, int status, const Bytes* in_data, int actual);
void remove_pending(EpState& ep, Urb* u);
void service(State& s, EpState& ep);
void fail_all_pending(State& s, int status);
void forget_transfers_of(Unit& u);

// usb_ioctl.cpp: the usbfs request handler of a device node.
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user);
gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer);
gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer);

}  // namespace usb_detail

}  // namespace bench

#endif
