// Transfers of the emulated USB functions: each endpoint's queue of
// submitted URBs and of packets the firmware has ready, their completion,
// the node's readiness for reaping, and forgetting the transfers of
// programs that are gone.
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_internal.h"
#include "usb_internal.h"

namespace bench {

namespace usb_detail {

// ------------------------------------------------------- readiness ----

// The node is a FIFO kept full: it polls writable (the "reap now" signal of
// usbfs) only while a finished transfer waits to be reaped.
void update_readiness(State& s) {
    // Without a node there is nothing to signal.
    if (s.fifo_fd < 0) return;
    char chunk[kFifoChunk];
    // drained records that one chunk has been taken out. With two transfers finished, only the
    // first causes a read, and the chunk goes back only after both are reaped.
    if (!s.reapable.empty() && !s.drained) {
        if (read(s.fifo_fd, chunk, sizeof chunk) > 0) s.drained = true;
    } else if (s.reapable.empty() && s.drained) {
        memset(chunk, 0, sizeof chunk);
        if (write(s.fifo_fd, chunk, sizeof chunk) > 0) s.drained = false;
    }
}

// Creates the node under the unit's root and fills it, so it starts out not writable. An old node
// at the same path is removed first, because mkfifo fails on an existing file.
void make_fifo_node(State& s) {
    const std::string path = s.unit->root + s.node;
    g_mkdir_with_parents(path.substr(0, path.rfind('/')).c_str(), 0755);
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0666) != 0) {
        fprintf(stderr, "bench: mkfifo %s: %s\n", path.c_str(), strerror(errno));
        abort();
    }
    // Opening for both reading and writing works without a peer and keeps both ends open.
    // O_NONBLOCK makes a write to the full FIFO fail instead of hanging, which is what ends the
    // loop below.
    s.fifo_fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    char chunk[kFifoChunk] = {};
    // With the usual Linux pipe capacity of 65536 bytes, 16 chunks fit and the 17th write fails.
    while (write(s.fifo_fd, chunk, sizeof chunk) > 0) {
    }
    s.drained = false;
}

// ------------------------------------------------------- transfers ----

void release_urb(Urb* u) {
    // buf_data is null for zero-length transfers and after a failed resolve. The caller must
    // already have taken u off any list, as the pointer is dead afterwards.
    if (u->buf_data != nullptr) g_object_unref(u->buf_data);
    if (u->urb_data != nullptr) g_object_unref(u->urb_data);
    if (u->client != nullptr) g_object_unref(u->client);
    delete u;
}

// Writes the result into the program's memory and makes the transfer reapable. The caller must
// have removed u from its pending queue first, or it would be on two lists and be released twice.
// status is 0 or a negative errno.
void finish(State& s, Urb* u, int status, const Bytes* in_data, int actual) {
    auto* urb = reinterpret_cast<struct usbdevfs_urb*>(u->urb_data->data);
    if (in_data != nullptr && actual > 0 && u->buf_data != nullptr) {
        umockdev_ioctl_data_update(u->buf_data, 0, const_cast<guint8*>(in_data->data()), actual);
    }
    // Working on a copy keeps the program's other fields unchanged when the whole record is
    // written back.
    struct usbdevfs_urb copy = *urb;
    copy.status = status;
    copy.actual_length = actual;
    umockdev_ioctl_data_update(u->urb_data, 0, reinterpret_cast<guint8*>(&copy), sizeof copy);
    u->done = true;
    // The transfer must be on the list before update_readiness looks at it.
    s.reapable.push_back(u);
    update_readiness(s);
}

void remove_pending(EpState& ep, Urb* u) {
    ep.pending.erase(std::remove(ep.pending.begin(), ep.pending.end(), u), ep.pending.end());
}

// Finishes one OUT transfer: fails it on a stalled endpoint, otherwise records the accepted bytes
// and passes them to the handler.
void complete_out(State& s, EpState& ep, Urb* u) {
    remove_pending(ep, u);
    if (ep.stalled) {
        finish(s, u, -EPIPE, nullptr, 0);
        return;
    }
    int taken = u->length;
    // A negative out_limit means no limit. With a limit of 16, a 64-byte transfer succeeds with an
    // actual length of 16, and only those 16 bytes are recorded.
    if (ep.out_limit >= 0) taken = std::min(taken, ep.out_limit);
    Bytes data(u->out.begin(), u->out.begin() + taken);
    ep.received.push_back(data);
    finish(s, u, 0, nullptr, taken);
    // Called last, when the transfer is finished and recorded. The lock is recursive, so the
    // handler may call queue_in and similar methods on the device.
    if (s.handler) s.handler(*s.facade, ep.spec.address, data);
}

// Hands queued packets to waiting IN transfers and lets held OUT transfers go.
void service(State& s, EpState& ep) {
    bool in = (ep.spec.address & 0x80) != 0;
    // Both conditions are read afresh on each pass, because a handler run by complete_out may hold
    // the endpoint or change the queue.
    while (!ep.pending.empty() && !ep.held) {
        Urb* u = ep.pending.front();
        if (!in) {
            complete_out(s, ep, u);
            continue;
        }
        if (ep.stalled) {
            ep.pending.pop_front();
            finish(s, u, -EPIPE, nullptr, 0);
            continue;
        }
        // An IN transfer without a packet stays pending until queue_in brings one.
        if (ep.in_queue.empty()) break;
        Packet p = std::move(ep.in_queue.front());
        ep.in_queue.pop_front();
        ep.pending.pop_front();
        int n = static_cast<int>(p.data.size());
        // One packet answers one transfer. A 64-byte packet for a 16-byte transfer delivers 16
        // bytes with -EOVERFLOW, and the other 48 are lost.
        if (n > u->length) {
            finish(s, u, -EOVERFLOW, &p.data, u->length);
        } else {
            finish(s, u, 0, &p.data, n);
        }
    }
}

// Finishes the waiting transfers of all endpoints with the given status, held endpoints included.
// The programs can still reap them; queued IN packets stay.
void fail_all_pending(State& s, int status) {
    for (auto& kv : s.eps) {
        EpState& ep = kv.second;
        while (!ep.pending.empty()) {
            Urb* u = ep.pending.front();
            ep.pending.pop_front();
            finish(s, u, status, nullptr, 0);
        }
    }
}

// Drops transfers without finishing them, so no status reaches the programs. A transfer is either
// pending or reapable, never both, so each is released once.
void forget_transfers_of(Unit& u) {
    std::lock_guard<std::recursive_mutex> lock(mu());
    for (auto& d : u.devices) {
        State& s = *d;
        for (auto& kv : s.eps) {
            for (Urb* urb : kv.second.pending) release_urb(urb);
            kv.second.pending.clear();
        }
        for (Urb* urb : s.reapable) release_urb(urb);
        s.reapable.clear();
        update_readiness(s);
    }
}

}  // namespace usb_detail

using namespace usb_detail;

void UsbDevice::queue_in(uint8_t ep, Bytes packet, int delay_ms) {
    if (delay_ms > 0) {
        State* s = s_;
        // The timer calls back with delay 0, which takes the direct path below. It captures the
        // state pointer rather than this.
        after(delay_ms, [s, ep, packet]() { s->facade->queue_in(ep, packet, 0); });
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mu());
    auto found = s_->eps.find(ep);
    if (found == s_->eps.end()) {
        fprintf(stderr, "bench: queue_in on unknown endpoint %02x\n", ep);
        abort();
    }
    found->second.in_queue.push_back({std::move(packet)});
    // A waiting transfer gets the packet right away, unless the endpoint is held or stalled.
    service(*s_, found->second);
}

void UsbDevice::hold(uint8_t ep, bool on) {
    std::lock_guard<std::recursive_mutex> lock(mu());
    EpState& e = s_->eps.at(ep);
    e.held = on;
    // Lifting the hold lets the waiting transfers proceed now; while held, service does nothing.
    service(*s_, e);
}

void UsbDevice::stall(uint8_t ep) {
    std::lock_guard<std::recursive_mutex> lock(mu());
    EpState& e = s_->eps.at(ep);
    e.stalled = true;
    // Waiting transfers fail with -EPIPE at once, or, on a held endpoint, when the hold is lifted.
    service(*s_, e);
}

bool UsbDevice::stalled(uint8_t ep) const {
    std::lock_guard<std::recursive_mutex> lock(mu());
    return s_->eps.at(ep).stalled;
}

void UsbDevice::set_out_limit(uint8_t ep, int n) {
    std::lock_guard<std::recursive_mutex> lock(mu());
    s_->eps.at(ep).out_limit = n;
}

// Returns a copy made under the lock. An unknown endpoint gives an empty list, whereas the
// accessors using at() throw.
std::vector<Bytes> UsbDevice::received(uint8_t ep) const {
    std::lock_guard<std::recursive_mutex> lock(mu());
    auto found = s_->eps.find(ep);
    return found == s_->eps.end() ? std::vector<Bytes>{} : found->second.received;
}

void UsbDevice::clear_received() {
    std::lock_guard<std::recursive_mutex> lock(mu());
    for (auto& kv : s_->eps) kv.second.received.clear();
}

// Counts waiting transfers only; finished ones not yet reaped are not included.
int UsbDevice::in_flight(uint8_t ep) const {
    std::lock_guard<std::recursive_mutex> lock(mu());
    return static_cast<int>(s_->eps.at(ep).pending.size());
}

int UsbDevice::queued(uint8_t ep) const {
    std::lock_guard<std::recursive_mutex> lock(mu());
    return static_cast<int>(s_->eps.at(ep).in_queue.size());
}

void forget_transfers() {
    if (!unit_exists()) return;
    forget_transfers_of(unit());
}

void forget_all_transfers() {
    // forget_transfers_of takes the same lock again, which works because it is recursive.
    std::lock_guard<std::recursive_mutex> lock(mu());
    for (Unit* u : units().all) forget_transfers_of(*u);
}

void forget_transfers_of_gone_programs() {
    std::lock_guard<std::recursive_mutex> lock(mu());
    auto gone = [](Urb* urb) { return !umockdev_ioctl_client_get_connected(urb->client); };
    for (Unit* u : units().all) {
        for (auto& d : u->devices) {
            State& s = *d;
            for (auto& kv : s.eps) {
                auto& p = kv.second.pending;
                // The survivors are collected in their original order, since service works from
                // the front.
                std::deque<Urb*> keep;
                for (Urb* urb : p) {
                    if (gone(urb)) release_urb(urb);
                    else keep.push_back(urb);
                }
                p.swap(keep);
            }
            for (auto it = s.reapable.begin(); it != s.reapable.end();) {
                if (gone(*it)) {
                    release_urb(*it);
                    it = s.reapable.erase(it);
                } else {
                    ++it;
                }
            }
            // If the last finished transfer belonged to a gone program, the node must stop
            // signalling.
            update_readiness(s);
        }
    }
}

}  // namespace bench
