// USB functions of the emulated unit: sysfs records for enumeration and a
// usbfs request handler per device node that answers libusb as the kernel
// would, with the co-processor firmware behind every endpoint.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <umockdev.h>

#include "bench.h"
#include "bench_internal.h"

namespace bench {

namespace {

constexpr size_t kFifoChunk = 4096;
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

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

bool debug_enabled() {
    static const bool on = getenv("BENCH_DEBUG") != nullptr;
    return on;
}

}  // namespace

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
    std::map<uint8_t, EpState> eps;
    std::map<uint8_t, std::string> drivers;
    std::set<uint8_t> busy;
    std::list<Urb*> reapable;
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

namespace {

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

void timer_loop(Units* u) {
    std::unique_lock<std::mutex> lock(u->timer_mu);
    for (;;) {
        if (u->timers.empty()) {
            u->timer_cv.wait(lock);
            continue;
        }
        auto first = u->timers.begin();
        if (first->first > std::chrono::steady_clock::now()) {
            u->timer_cv.wait_until(lock, first->first);
            continue;
        }
        std::function<void()> fn = std::move(first->second);
        u->timers.erase(first);
        lock.unlock();
        fn();
        lock.lock();
    }
}

Units& units() {
    static Units* u = [] {
        auto* made = new Units;
        std::thread(timer_loop, made).detach();
        return made;
    }();
    return *u;
}

std::recursive_mutex& mu() { return units().mu; }

void remove_tree(const std::string& dir);

// The emulation roots go with the process that owns them.
void remove_unit_roots() {
    if (getenv("BENCH_KEEP") != nullptr) return;
    Units& us = units();
    std::lock_guard<std::recursive_mutex> lock(us.mu);
    for (Unit* u : us.all) remove_tree(u->root);
}

// Makes the next unit (the caller holds the lock).
Unit& make_unit() {
    Units& us = units();
    if (us.all.empty()) atexit(remove_unit_roots);
    auto* u = new Unit;
    u->number = static_cast<int>(us.all.size());
    {
        // umockdev_testbed_new() points UMOCKDEV_DIR at the new root; the
        // process's own preload keeps following unit 0.
        std::lock_guard<std::mutex> env_lock(us.env_mu);
        u->testbed = umockdev_testbed_new();
        gchar* root = umockdev_testbed_get_root_dir(u->testbed);
        u->root = root;
        g_free(root);
        if (!us.all.empty()) setenv("UMOCKDEV_DIR", us.all[0]->root.c_str(), 1);
    }
    us.all.push_back(u);
    return *u;
}

// The current unit; unit 0 is made on first use.
Unit& unit() {
    Units& us = units();
    std::lock_guard<std::recursive_mutex> lock(us.mu);
    if (us.all.empty()) make_unit();
    return *us.all.at(static_cast<size_t>(us.current));
}

Unit& unit_number(int n) {
    Units& us = units();
    std::lock_guard<std::recursive_mutex> lock(us.mu);
    if (us.all.empty()) make_unit();
    if (n < 0) return *us.all.at(static_cast<size_t>(us.current));
    if (static_cast<size_t>(n) >= us.all.size()) {
        fprintf(stderr, "bench: there is no unit %d\n", n);
        abort();
    }
    return *us.all[static_cast<size_t>(n)];
}

// Runs fn with UMOCKDEV_DIR pointing at a unit's root. Testbed calls that
// send uevents (umockdev_testbed_uevent, and umockdev_testbed_add_devicev,
// which sends "add" itself) find the device through the process's own
// preload, which follows UMOCKDEV_DIR.
void with_env_of(const std::string& root, const std::function<void()>& fn) {
    Units& us = units();
    std::lock_guard<std::mutex> env_lock(us.env_mu);
    const char* before = getenv("UMOCKDEV_DIR");
    const std::string saved = before != nullptr ? before : "";
    setenv("UMOCKDEV_DIR", root.c_str(), 1);
    fn();
    if (saved.empty()) unsetenv("UMOCKDEV_DIR");
    else setenv("UMOCKDEV_DIR", saved.c_str(), 1);
}

void send_uevent(Unit& u, const std::string& syspath, const char* action) {
    keep_uevent_guard();
    with_env_of(u.root, [&] { umockdev_testbed_uevent(u.testbed, syspath.c_str(), action); });
}

// ----------------------------------------------------- descriptors ----

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

Bytes descriptors_of(const DeviceSpec& spec) {
    Bytes d = {18, 1};
    put16(d, 0x0200);
    d.insert(d.end(), {0xFF, 0x00, 0x00, 64});
    put16(d, spec.vendor);
    put16(d, spec.product);
    put16(d, spec.bcd_device);
    d.insert(d.end(), {0, 0, 0, 1});

    Bytes c = {9, 2, 0, 0, static_cast<uint8_t>(spec.interfaces.size()), 1, 0, 0x80, 50};
    for (const InterfaceSpec& i : spec.interfaces) {
        c.insert(c.end(), {9, 4, i.number, 0, static_cast<uint8_t>(i.endpoints.size()), 0xFF, 0, 0, 0});
        for (const EndpointSpec& e : i.endpoints) {
            c.insert(c.end(), {7, 5, e.address, static_cast<uint8_t>(e.type == EpType::Bulk ? 2 : 3)});
            put16(c, e.max_packet);
            c.push_back(e.type == EpType::Bulk ? 0 : 1);
        }
    }
    c[2] = static_cast<uint8_t>(c.size() & 0xFF);
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    d.insert(d.end(), c.begin(), c.end());
    return d;
}

// ------------------------------------------------------- readiness ----

// The node is a FIFO kept full: it polls writable (the "reap now" signal of
// usbfs) only while a finished transfer waits to be reaped.
void update_readiness(State& s) {
    if (s.fifo_fd < 0) return;
    char chunk[kFifoChunk];
    if (!s.reapable.empty() && !s.drained) {
        if (read(s.fifo_fd, chunk, sizeof chunk) > 0) s.drained = true;
    } else if (s.reapable.empty() && s.drained) {
        memset(chunk, 0, sizeof chunk);
        if (write(s.fifo_fd, chunk, sizeof chunk) > 0) s.drained = false;
    }
}

void make_fifo_node(State& s) {
    const std::string path = s.unit->root + s.node;
    g_mkdir_with_parents(path.substr(0, path.rfind('/')).c_str(), 0755);
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0666) != 0) {
        fprintf(stderr, "bench: mkfifo %s: %s\n", path.c_str(), strerror(errno));
        abort();
    }
    s.fifo_fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    char chunk[kFifoChunk] = {};
    while (write(s.fifo_fd, chunk, sizeof chunk) > 0) {
    }
    s.drained = false;
}

// ------------------------------------------------------- transfers ----

void release_urb(Urb* u) {
    if (u->buf_data != nullptr) g_object_unref(u->buf_data);
    if (u->urb_data != nullptr) g_object_unref(u->urb_data);
    if (u->client != nullptr) g_object_unref(u->client);
    delete u;
}

void finish(State& s, Urb* u, int status, const Bytes* in_data, int actual) {
    auto* urb = reinterpret_cast<struct usbdevfs_urb*>(u->urb_data->data);
    if (in_data != nullptr && actual > 0 && u->buf_data != nullptr) {
        umockdev_ioctl_data_update(u->buf_data, 0, const_cast<guint8*>(in_data->data()), actual);
    }
    struct usbdevfs_urb copy = *urb;
    copy.status = status;
    copy.actual_length = actual;
    umockdev_ioctl_data_update(u->urb_data, 0, reinterpret_cast<guint8*>(&copy), sizeof copy);
    u->done = true;
    s.reapable.push_back(u);
    update_readiness(s);
}

void remove_pending(EpState& ep, Urb* u) {
    ep.pending.erase(std::remove(ep.pending.begin(), ep.pending.end(), u), ep.pending.end());
}

void complete_out(State& s, EpState& ep, Urb* u) {
    remove_pending(ep, u);
    if (ep.stalled) {
        finish(s, u, -EPIPE, nullptr, 0);
        return;
    }
    int taken = u->length;
    if (ep.out_limit >= 0) taken = std::min(taken, ep.out_limit);
    Bytes data(u->out.begin(), u->out.begin() + taken);
    ep.received.push_back(data);
    finish(s, u, 0, nullptr, taken);
    if (s.handler) s.handler(*s.facade, ep.spec.address, data);
}

// Hands queued packets to waiting IN transfers and lets held OUT transfers go.
void service(State& s, EpState& ep) {
    bool in = (ep.spec.address & 0x80) != 0;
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
        if (ep.in_queue.empty()) break;
        Packet p = std::move(ep.in_queue.front());
        ep.in_queue.pop_front();
        ep.pending.pop_front();
        int n = static_cast<int>(p.data.size());
        if (n > u->length) {
            finish(s, u, -EOVERFLOW, &p.data, u->length);
        } else {
            finish(s, u, 0, &p.data, n);
        }
    }
}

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

// --------------------------------------------------------- handler ----

bool client_is_current(const State& s, UMockdevIoctlClient* client) {
    return s.plugged && s.node == umockdev_ioctl_client_get_devnode(client);
}

void answer(UMockdevIoctlClient* client, long result, int err) { umockdev_ioctl_client_complete(client, result, err); }

UMockdevIoctlData* resolve_arg(UMockdevIoctlClient* client, size_t len) {
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, len, &error);
    if (error != nullptr) {
        // Usually the program went away in the middle of its request.
        if (debug_enabled()) fprintf(stderr, "bench: cannot resolve ioctl argument: %s\n", error->message);
        g_error_free(error);
        return nullptr;
    }
    return data;
}

// A request whose argument could not be read (the program went away).
gboolean answer_unresolved(UMockdevIoctlClient* client) {
    answer(client, -1, EFAULT);
    return TRUE;
}

void submit(State& s, UMockdevIoctlClient* client) {
    UMockdevIoctlData* data = resolve_arg(client, sizeof(struct usbdevfs_urb));
    if (data == nullptr) {
        answer(client, -1, EFAULT);
        return;
    }
    const auto* urb = reinterpret_cast<const struct usbdevfs_urb*>(data->data);
    auto found = s.eps.find(urb->endpoint);
    int err = 0;
    if (found == s.eps.end()) err = ENOENT;
    else if (s.busy.count(found->second.interface) != 0) err = EBUSY;
    else if (urb->type == USBDEVFS_URB_TYPE_INTERRUPT && found->second.spec.type == EpType::Bulk) err = EINVAL;
    else if (urb->type != USBDEVFS_URB_TYPE_INTERRUPT && urb->type != USBDEVFS_URB_TYPE_BULK) err = EINVAL;
    if (err != 0) {
        g_object_unref(data);
        answer(client, -1, err);
        return;
    }
    auto* u = new Urb;
    u->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    u->urb_data = data;
    u->type = urb->type;
    u->endpoint = urb->endpoint;
    u->length = urb->buffer_length;
    if (u->length > 0) {
        GError* error = nullptr;
        u->buf_data = umockdev_ioctl_data_resolve(data, offsetof(struct usbdevfs_urb, buffer),
                                                  static_cast<gsize>(u->length), &error);
        if (error != nullptr) {
            g_error_free(error);
            release_urb(u);
            answer(client, -1, EFAULT);
            return;
        }
        if ((u->endpoint & 0x80) == 0) u->out.assign(u->buf_data->data, u->buf_data->data + u->length);
    }
    EpState& ep = found->second;
    ep.pending.push_back(u);
    answer(client, 0, 0);
    if (debug_enabled())
        fprintf(stderr, "bench: %s submit ep %02x type %d len %d\n", s.node.c_str(), u->endpoint, u->type, u->length);
    service(s, ep);
}

void reap(State& s, UMockdevIoctlClient* client) {
    for (auto it = s.reapable.begin(); it != s.reapable.end(); ++it) {
        Urb* u = *it;
        if (u->client != client) continue;
        UMockdevIoctlData* data = resolve_arg(client, sizeof(void*));
        if (data == nullptr) {
            answer(client, -1, EFAULT);
            return;
        }
        s.reapable.erase(it);
        umockdev_ioctl_data_set_ptr(data, 0, u->urb_data);
        answer(client, 0, 0);
        g_object_unref(data);
        release_urb(u);
        update_readiness(s);
        return;
    }
    answer(client, -1, client_is_current(s, client) ? EAGAIN : ENODEV);
}

void discard(State& s, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    gulong addr = 0;
    memcpy(&addr, arg->data, std::min<size_t>(sizeof addr, static_cast<size_t>(arg->data_len)));
    for (auto& kv : s.eps) {
        EpState& ep = kv.second;
        for (Urb* u : ep.pending) {
            if (u->client == client && u->urb_data->client_addr == addr) {
                remove_pending(ep, u);
                finish(s, u, -ENOENT, nullptr, 0);
                answer(client, 0, 0);
                return;
            }
        }
    }
    answer(client, -1, EINVAL);
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* s = static_cast<State*>(user);
    std::lock_guard<std::recursive_mutex> lock(mu());
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    if (debug_enabled()) fprintf(stderr, "bench: %s ioctl %lx\n", s->node.c_str(), request);

    if (!client_is_current(*s, client)) {
        if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) reap(*s, client);
        else answer(client, -1, ENODEV);
        return TRUE;
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* data = resolve_arg(client, sizeof(uint32_t));
            if (data == nullptr) return answer_unresolved(client);
            uint32_t caps = kCapabilities;
            umockdev_ioctl_data_update(data, 0, reinterpret_cast<guint8*>(&caps), sizeof caps);
            answer(client, 0, 0);
            g_object_unref(data);
            return TRUE;
        }
        case USBDEVFS_GETDRIVER: {
            UMockdevIoctlData* data = resolve_arg(client, sizeof(struct usbdevfs_getdriver));
            if (data == nullptr) return answer_unresolved(client);
            auto* gd = reinterpret_cast<struct usbdevfs_getdriver*>(data->data);
            auto drv = s->drivers.find(static_cast<uint8_t>(gd->interface));
            if (drv == s->drivers.end()) {
                answer(client, -1, ENODATA);
            } else {
                struct usbdevfs_getdriver out = *gd;
                snprintf(out.driver, sizeof out.driver, "%s", drv->second.c_str());
                umockdev_ioctl_data_update(data, 0, reinterpret_cast<guint8*>(&out), sizeof out);
                answer(client, 0, 0);
            }
            g_object_unref(data);
            return TRUE;
        }
        case USBDEVFS_IOCTL: {
            UMockdevIoctlData* data = resolve_arg(client, sizeof(struct usbdevfs_ioctl));
            if (data == nullptr) return answer_unresolved(client);
            const auto* io = reinterpret_cast<const struct usbdevfs_ioctl*>(data->data);
            if (io->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                if (s->drivers.erase(static_cast<uint8_t>(io->ifno)) != 0) answer(client, 0, 0);
                else answer(client, -1, ENODATA);
            } else {
                answer(client, -1, ENOTTY);
            }
            g_object_unref(data);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            UMockdevIoctlData* data = resolve_arg(client, sizeof(unsigned int));
            if (data == nullptr) return answer_unresolved(client);
            unsigned int ifno = 0;
            memcpy(&ifno, data->data, sizeof ifno);
            g_object_unref(data);
            bool known = std::any_of(s->spec.interfaces.begin(), s->spec.interfaces.end(),
                                     [&](const InterfaceSpec& i) { return i.number == ifno; });
            if (!known) answer(client, -1, ENOENT);
            else if (request == USBDEVFS_CLAIMINTERFACE && s->busy.count(static_cast<uint8_t>(ifno)) != 0)
                answer(client, -1, EBUSY);
            else if (request == USBDEVFS_CLAIMINTERFACE && s->drivers.count(static_cast<uint8_t>(ifno)) != 0)
                answer(client, -1, EBUSY);
            else answer(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP: {
            UMockdevIoctlData* data = resolve_arg(client, sizeof(unsigned int));
            if (data == nullptr) return answer_unresolved(client);
            unsigned int ep = 0;
            memcpy(&ep, data->data, sizeof ep);
            g_object_unref(data);
            auto found = s->eps.find(static_cast<uint8_t>(ep));
            if (found == s->eps.end()) {
                answer(client, -1, ENOENT);
            } else {
                if (request == USBDEVFS_CLEAR_HALT) found->second.stalled = false;
                answer(client, 0, 0);
                service(*s, found->second);
            }
            return TRUE;
        }
        case USBDEVFS_SUBMITURB: submit(*s, client); return TRUE;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: reap(*s, client); return TRUE;
        case USBDEVFS_DISCARDURB: discard(*s, client); return TRUE;
        case USBDEVFS_RESET:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_SETINTERFACE: answer(client, 0, 0); return TRUE;
        default:
            if (debug_enabled()) fprintf(stderr, "bench: unhandled ioctl %lx\n", request);
            answer(client, -1, ENOTTY);
            return TRUE;
    }
}

gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    answer(client, 0, 0);
    return TRUE;
}

gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    answer(client, umockdev_ioctl_client_get_arg(client)->data_len, 0);
    return TRUE;
}

// ----------------------------------------------------- plug, unplug ----

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void remove_tree(const std::string& dir) {
    if (nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        fprintf(stderr, "bench: cannot remove %s: %s\n", dir.c_str(), strerror(errno));
}

std::string hex4(uint16_t v) {
    char b[8];
    snprintf(b, sizeof b, "%04x", v);
    return b;
}

void add_to_testbed(State& s) {
    Unit& u = *s.unit;
    s.devnum = u.next_devnum++;
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", s.busnum, s.devnum);
    s.node = node;
    char name[32];
    snprintf(name, sizeof name, "%d-%d", s.busnum, s.index);
    s.sysname = name;
    const std::string busnum = std::to_string(s.busnum);
    const std::string devnum = std::to_string(s.devnum);
    const std::string dev = "189:" + std::to_string((s.busnum - 1) * 128 + s.devnum - 1);
    const std::string vid = hex4(s.spec.vendor), pid = hex4(s.spec.product), bcd = hex4(s.spec.bcd_device);
    const gchar* attributes[] = {"busnum", busnum.c_str(), "devnum", devnum.c_str(), "speed", "480",
                                 "bConfigurationValue", "1", "bNumConfigurations", "1", "idVendor", vid.c_str(),
                                 "idProduct", pid.c_str(), "bcdDevice", bcd.c_str(), "dev", dev.c_str(), nullptr};
    const gchar* properties[] = {"DEVTYPE", "usb_device", "DEVNAME", node, "BUSNUM", busnum.c_str(),
                                 "DEVNUM", devnum.c_str(), nullptr};
    gchar* syspath = nullptr;
    with_env_of(u.root, [&] {
        syspath = umockdev_testbed_add_devicev(u.testbed, "usb", name, nullptr, const_cast<gchar**>(attributes),
                                               const_cast<gchar**>(properties));
    });
    if (syspath == nullptr) {
        fprintf(stderr, "bench: cannot add USB device %s\n", name);
        abort();
    }
    s.syspath = syspath;
    g_free(syspath);
    Bytes desc = descriptors_of(s.spec);
    umockdev_testbed_set_attribute_binary(u.testbed, s.syspath.c_str(), "descriptors", desc.data(),
                                          static_cast<gssize>(desc.size()));

    s.ioctl_base = umockdev_ioctl_base_new();
    g_signal_connect(s.ioctl_base, "handle-ioctl", G_CALLBACK(on_ioctl), &s);
    g_signal_connect(s.ioctl_base, "handle-read", G_CALLBACK(on_read), &s);
    g_signal_connect(s.ioctl_base, "handle-write", G_CALLBACK(on_write), &s);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(u.testbed, s.node.c_str(), s.ioctl_base, &error)) {
        fprintf(stderr, "bench: cannot attach usbfs handler: %s\n", error ? error->message : "?");
        abort();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mu());
        if (s.fifo_fd >= 0) close(s.fifo_fd);
        make_fifo_node(s);
        s.plugged = true;
        s.generation++;
    }
    send_uevent(u, s.syspath, "add");
    if (s.unopenable) {
        std::string path = u.root + s.node;
        rename(path.c_str(), (path + ".off").c_str());
        mkdir(path.c_str(), 0);
    }
}

}  // namespace

// ------------------------------------------------------------- API ----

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
    if (processor == 1) i0.endpoints.push_back({0x0B, EpType::Bulk, 64});
    d.interfaces.push_back(i0);
    if (processor == 2) {
        d.interfaces.push_back({1, {{0x84, EpType::Interrupt, 3}}});
        d.interfaces.push_back({3, {{0x81, EpType::Interrupt, 3}}});
    }
    return d;
}

DeviceSpec loader_device(int processor) {
    DeviceSpec d;
    d.bcd_device = static_cast<uint16_t>(processor + 2);
    d.interfaces.push_back({0, {{0x02, EpType::Bulk, 64}, {0x82, EpType::Bulk, 64}}});
    return d;
}

UsbDevice::UsbDevice(State* state) : s_(state) {}

const DeviceSpec& UsbDevice::spec() const { return s_->spec; }

std::string UsbDevice::devnode() const {
    std::lock_guard<std::recursive_mutex> lock(mu());
    return s_->node;
}

void UsbDevice::set_out_handler(OutHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(mu());
    s_->handler = std::move(handler);
}

OutHandler UsbDevice::out_handler() const {
    std::lock_guard<std::recursive_mutex> lock(mu());
    return s_->handler;
}

void UsbDevice::queue_in(uint8_t ep, Bytes packet, int delay_ms) {
    if (delay_ms > 0) {
        State* s = s_;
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
    service(*s_, found->second);
}

void UsbDevice::hold(uint8_t ep, bool on) {
    std::lock_guard<std::recursive_mutex> lock(mu());
    EpState& e = s_->eps.at(ep);
    e.held = on;
    service(*s_, e);
}

void UsbDevice::stall(uint8_t ep) {
    std::lock_guard<std::recursive_mutex> lock(mu());
    EpState& e = s_->eps.at(ep);
    e.stalled = true;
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

void UsbDevice::set_kernel_driver(uint8_t interface, const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(mu());
    if (name.empty()) s_->drivers.erase(interface);
    else s_->drivers[interface] = name;
}

void UsbDevice::set_interface_busy(uint8_t interface, bool busy) {
    std::lock_guard<std::recursive_mutex> lock(mu());
    if (busy) s_->busy.insert(interface);
    else s_->busy.erase(interface);
}

void UsbDevice::set_unopenable(bool on) {
    std::lock_guard<std::recursive_mutex> lock(mu());
    if (s_->unopenable == on) return;
    s_->unopenable = on;
    if (!s_->plugged) return;
    const std::string path = s_->unit->root + s_->node;
    if (on) {
        rename(path.c_str(), (path + ".off").c_str());
        mkdir(path.c_str(), 0);
    } else {
        rmdir(path.c_str());
        rename((path + ".off").c_str(), path.c_str());
    }
}

void UsbDevice::unplug() {
    std::string syspath;
    {
        std::lock_guard<std::recursive_mutex> lock(mu());
        if (!s_->plugged) return;
        s_->plugged = false;
        fail_all_pending(*s_, -ENODEV);
        for (auto& kv : s_->eps) kv.second.stalled = false;
        syspath = s_->syspath;
        // Wake every program that waits on the node: it finds the device gone.
        if (!s_->drained && s_->fifo_fd >= 0) {
            char chunk[kFifoChunk];
            if (read(s_->fifo_fd, chunk, sizeof chunk) > 0) s_->drained = true;
        }
    }
    send_uevent(*s_->unit, syspath, "remove");
    // Take the device out of sysfs so that it is no longer enumerated; the
    // node and its handler stay for programs that still hold it open.
    const std::string dir = s_->unit->root + syspath;
    const std::string link = s_->unit->root + "/sys/bus/usb/devices/" + s_->sysname;
    unlink(link.c_str());
    remove_tree(dir);
}

void UsbDevice::plug() {
    {
        std::lock_guard<std::recursive_mutex> lock(mu());
        if (s_->plugged) return;
    }
    add_to_testbed(*s_);
}

bool UsbDevice::plugged() const {
    std::lock_guard<std::recursive_mutex> lock(mu());
    return s_->plugged;
}

std::vector<Bytes> UsbDevice::received(uint8_t ep) const {
    std::lock_guard<std::recursive_mutex> lock(mu());
    auto found = s_->eps.find(ep);
    return found == s_->eps.end() ? std::vector<Bytes>{} : found->second.received;
}

void UsbDevice::clear_received() {
    std::lock_guard<std::recursive_mutex> lock(mu());
    for (auto& kv : s_->eps) kv.second.received.clear();
}

int UsbDevice::in_flight(uint8_t ep) const {
    std::lock_guard<std::recursive_mutex> lock(mu());
    return static_cast<int>(s_->eps.at(ep).pending.size());
}

int UsbDevice::queued(uint8_t ep) const {
    std::lock_guard<std::recursive_mutex> lock(mu());
    return static_cast<int>(s_->eps.at(ep).in_queue.size());
}

namespace {

UsbDevice& add_device_to(Unit& u, const DeviceSpec& spec, bool plugged) {
    State* s = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mu());
        u.devices.push_back(std::make_unique<State>());
        s = u.devices.back().get();
        s->unit = &u;
        s->spec = spec;
        s->index = static_cast<int>(u.devices.size());
        s->facade = std::make_unique<UsbDevice>(s);
        for (const InterfaceSpec& i : spec.interfaces) {
            for (const EndpointSpec& e : i.endpoints) {
                EpState ep;
                ep.spec = e;
                ep.interface = i.number;
                s->eps[e.address] = ep;
            }
        }
    }
    if (plugged) add_to_testbed(*s);
    return *s->facade;
}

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

}  // namespace

UsbDevice& add_usb_device(const DeviceSpec& spec, bool plugged) { return add_device_to(unit(), spec, plugged); }

UsbDevice& add_usb_device_on(int unit_number_, const DeviceSpec& spec, bool plugged) {
    return add_device_to(unit_number(unit_number_), spec, plugged);
}

void remove_all_usb_devices() {
    if (!unit_exists()) return;
    Unit& u = unit();
    std::vector<State*> all;
    {
        std::lock_guard<std::recursive_mutex> lock(mu());
        for (auto& d : u.devices) all.push_back(d.get());
    }
    for (State* s : all) s->facade->unplug();
    forget_transfers_of(u);
}

void forget_transfers() {
    if (!unit_exists()) return;
    forget_transfers_of(unit());
}

void forget_all_transfers() {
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
            update_readiness(s);
        }
    }
}

void after(int delay_ms, std::function<void()> fn) {
    Units& u = units();
    std::lock_guard<std::mutex> lock(u.timer_mu);
    u.timers.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), std::move(fn));
    u.timer_cv.notify_all();
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string testbed_root() { return unit().root; }

void remove_default_ioctl_socket(int unit) { unlink((unit_root(unit) + "/ioctl/_default").c_str()); }

bool unit_exists() {
    std::lock_guard<std::recursive_mutex> lock(mu());
    return !units().all.empty();
}

UMockdevTestbed* testbed() { return unit().testbed; }

std::recursive_mutex& unit_mutex() { return mu(); }

std::string unit_root(int n) { return unit_number(n).root; }

void with_unit_env(int n, const std::function<void()>& fn) { with_env_of(unit_number(n).root, fn); }

UMockdevTestbed* unit_testbed(int n) { return unit_number(n).testbed; }

int add_unit() {
    std::lock_guard<std::recursive_mutex> lock(mu());
    if (units().all.empty()) make_unit();  // unit 0 exists implicitly
    return make_unit().number;
}

void use_unit(int n) {
    std::lock_guard<std::recursive_mutex> lock(mu());
    if (n < 0) {
        fprintf(stderr, "bench: use_unit(%d): no such unit\n", n);
        abort();
    }
    unit_number(n);  // refuses an unknown number
    units().current = n;
}

int current_unit() {
    std::lock_guard<std::recursive_mutex> lock(mu());
    return units().current;
}

int unit_count() {
    std::lock_guard<std::recursive_mutex> lock(mu());
    return static_cast<int>(units().all.size());
}

}  // namespace bench
