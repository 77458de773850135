// USB functions of the emulated unit: sysfs records for enumeration and a
// usbfs request handler per device node that answers libusb as the kernel
// would, with the co-processor firmware behind every endpoint.
//
// This part keeps the units (one emulation root and testbed each), plugging
// and unplugging devices, and the timer thread. The others:
// usb_descriptors.cpp (descriptors), usb_ioctl.cpp (the usbfs requests),
// usb_urbs.cpp (endpoint queues and transfers); usb_internal.h is what they
// share.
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
#include "usb_internal.h"

namespace bench {

namespace usb_detail {

namespace {

// Runs for the life of the process on its own thread and calls the functions queued by after() one
// at a time, earliest first, so a callback that takes long delays the ones behind it.
void timer_loop(Units* u) {
    std::unique_lock<std::mutex> lock(u->timer_mu);
    for (;;) {
        if (u->timers.empty()) {
            u->timer_cv.wait(lock);
            continue;
        }
        auto first = u->timers.begin();
        if (first->first > std::chrono::steady_clock::now()) {
            // A notify from after() ends this wait early, and the loop then looks at the front
            // again, because the new timer may be due before the one waited for.
            u->timer_cv.wait_until(lock, first->first);
            continue;
        }
        std::function<void()> fn = std::move(first->second);
        u->timers.erase(first);
        // The callback runs without timer_mu, so it can call after() itself; with the lock held
        // that call would deadlock.
        lock.unlock();
        fn();
        lock.lock();
    }
}

}  // namespace

Units& units() {
    // Allocated once and never freed: the detached timer thread keeps using it until the process
    // ends, so static destruction must not take it away.
    static Units* u = [] {
        auto* made = new Units;
        std::thread(timer_loop, made).detach();
        return made;
    }();
    return *u;
}

// Recursive because functions here call each other with it held: use_unit() locks it and calls
// unit_number(), which locks it again.
std::recursive_mutex& mu() { return units().mu; }

namespace {

void remove_tree(const std::string& dir);

// The emulation roots go with the process that owns them.
void remove_unit_roots() {
    // Setting BENCH_KEEP to anything, even an empty value, leaves the directories in place for
    // inspection.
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
    // The number is the unit's index in us.all, which is how unit_number() finds it, so units must
    // stay in the order they were made.
    u->number = static_cast<int>(us.all.size());
    {
        // umockdev_testbed_new() points UMOCKDEV_DIR at the new root; the
        // process's own preload keeps following unit 0.
        std::lock_guard<std::mutex> env_lock(us.env_mu);
        u->testbed = umockdev_testbed_new();
        gchar* root = umockdev_testbed_get_root_dir(u->testbed);
        u->root = root;
        g_free(root);
        // The new unit is not in the list yet, so an empty list means this is unit 0, whose root
        // the variable may go on naming.
        if (!us.all.empty()) setenv("UMOCKDEV_DIR", us.all[0]->root.c_str(), 1);
    }
    us.all.push_back(u);
    return *u;
}

}  // namespace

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
    // A negative number stands for the current unit, while one past the end aborts the process.
    if (n < 0) return *us.all.at(static_cast<size_t>(us.current));
    if (static_cast<size_t>(n) >= us.all.size()) {
        fprintf(stderr, "bench: there is no unit %d\n", n);
        abort();
    }
    return *us.all[static_cast<size_t>(n)];
}

namespace {

// Runs fn with UMOCKDEV_DIR pointing at a unit's root. Testbed calls that
// send uevents (umockdev_testbed_uevent, and umockdev_testbed_add_devicev,
// which sends "add" itself) find the device through the process's own
// preload, which follows UMOCKDEV_DIR.
void with_env_of(const std::string& root, const std::function<void()>& fn) {
    // env_mu is not recursive, so fn must not make a unit or come back here. It should not wait
    // for mu either: add_unit() takes env_mu while holding mu, and the opposite order can
    // deadlock.
    Units& us = units();
    std::lock_guard<std::mutex> env_lock(us.env_mu);
    const char* before = getenv("UMOCKDEV_DIR");
    const std::string saved = before != nullptr ? before : "";
    setenv("UMOCKDEV_DIR", root.c_str(), 1);
    fn();
    // An unset variable and an empty one are both saved as "", and both end up unset.
    if (saved.empty()) unsetenv("UMOCKDEV_DIR");
    else setenv("UMOCKDEV_DIR", saved.c_str(), 1);
}

void send_uevent(Unit& u, const std::string& syspath, const char* action) {
    // The empty call ties this code to the file that defines the guarded sendmsg(), so a link from
    // a static library pulls that definition in too.
    keep_uevent_guard();
    with_env_of(u.root, [&] { umockdev_testbed_uevent(u.testbed, syspath.c_str(), action); });
}

// ----------------------------------------------------- plug, unplug ----

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void remove_tree(const std::string& dir) {
    // FTW_DEPTH visits the contents before their directory, which remove() needs to find empty.
    // FTW_PHYS keeps the walk from following symbolic links, so a link is deleted and its target
    // left alone. The first failure stops the walk and is only reported.
    if (nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        fprintf(stderr, "bench: cannot remove %s: %s\n", dir.c_str(), strerror(errno));
}

std::string hex4(uint16_t v) {
    char b[8];
    snprintf(b, sizeof b, "%04x", v);
    return b;
}

// Serves the first plugging and each later one. The device number is new each time, so a replugged
// device gets a new node, while its sysfs name, built from bus and index, stays the same.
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
    // 189 is the major number of USB device nodes, and each bus has 128 minors: bus 2, device 3
    // gives (2 - 1) * 128 + 3 - 1 = 130, so "189:130".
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
    // Set separately with a length, because the descriptors are binary and can contain zero bytes,
    // which would end a text attribute.
    umockdev_testbed_set_attribute_binary(u.testbed, s.syspath.c_str(), "descriptors", desc.data(),
                                          static_cast<gssize>(desc.size()));

    s.ioctl_base = umockdev_ioctl_base_new();
    // The handlers get the address of s, so the State must stay where it is for as long as a
    // program can use the node.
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
        // unplug() leaves the previous FIFO descriptor open, so it is closed here before the new
        // node replaces it.
        if (s.fifo_fd >= 0) close(s.fifo_fd);
        make_fifo_node(s);
        s.plugged = true;
        s.generation++;
    }
    // The "add" sent while the record was created came before the descriptors and the handler were
    // there. This one tells listeners about a device they can open.
    send_uevent(u, s.syspath, "add");
    // Applies a set_unopenable() made earlier, also one made while the device was unplugged. The
    // directory put in the node's place cannot be opened for writing even by root, whom mode 0
    // alone would not stop.
    if (s.unopenable) {
        std::string path = u.root + s.node;
        rename(path.c_str(), (path + ".off").c_str());
        mkdir(path.c_str(), 0);
    }
}

UsbDevice& add_device_to(Unit& u, const DeviceSpec& spec, bool plugged) {
    State* s = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mu());
        // Held by pointer, so a State keeps its address when the list grows; the facade and the
        // ioctl handlers rely on that.
        u.devices.push_back(std::make_unique<State>());
        s = u.devices.back().get();
        s->unit = &u;
        s->spec = spec;
        // Counted after the insertion, so indexes start at 1: the third device of a unit on bus 1
        // is named "1-3".
        s->index = static_cast<int>(u.devices.size());
        s->facade = std::make_unique<UsbDevice>(s);
        for (const InterfaceSpec& i : spec.interfaces) {
            for (const EndpointSpec& e : i.endpoints) {
                EpState ep;
                ep.spec = e;
                ep.interface = i.number;
                // Keyed by address alone: if two interfaces list the same address, the later one
                // replaces the earlier.
                s->eps[e.address] = ep;
            }
        }
    }
    if (plugged) add_to_testbed(*s);
    return *s->facade;
}

}  // namespace

}  // namespace usb_detail

using namespace usb_detail;

// ------------------------------------------------------------- API ----

UsbDevice::UsbDevice(State* state) : s_(state) {}

const DeviceSpec& UsbDevice::spec() const { return s_->spec; }

// Empty until the device is first plugged in. After unplug() it still gives the old path, and a
// new plug() changes it.
std::string UsbDevice::devnode() const {
    std::lock_guard<std::recursive_mutex> lock(mu());
    return s_->node;
}

void UsbDevice::set_out_handler(OutHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(mu());
    s_->handler = std::move(handler);
}

// Returns a copy, so the caller can run the handler without holding the lock.
OutHandler UsbDevice::out_handler() const {
    std::lock_guard<std::recursive_mutex> lock(mu());
    return s_->handler;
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
    // Without a node there is nothing to rename; the flag is kept and add_to_testbed() acts on it
    // at the next plugging.
    if (!s_->plugged) return;
    const std::string path = s_->unit->root + s_->node;
    if (on) {
        rename(path.c_str(), (path + ".off").c_str());
        mkdir(path.c_str(), 0);
    } else {
        // The directory has to go first, since a file cannot be renamed over a directory.
        rmdir(path.c_str());
        rename((path + ".off").c_str(), path.c_str());
    }
}

// State changes first, under the lock, so that programs reacting to the event already find the
// device gone. The "remove" event then goes out before the sysfs entry is deleted, because sending
// it looks the device up there. A second call does nothing.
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
            // Taking a chunk out of the FIFO makes room in it, which ends a poll for writing;
            // drained records that this has been done.
            char chunk[kFifoChunk];
            if (read(s_->fifo_fd, chunk, sizeof chunk) > 0) s_->drained = true;
        }
    }
    send_uevent(*s_->unit, syspath, "remove");
    // Take the device out of sysfs so that it is no longer enumerated; the
    // node and its handler stay for programs that still hold it open.
    const std::string dir = s_->unit->root + syspath;
    const std::string link = s_->unit->root + "/sys/bus/usb/devices/" + s_->sysname;
    // The bus link goes before its target, so an enumeration running meanwhile does not meet a
    // dangling link.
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

UsbDevice& add_usb_device(const DeviceSpec& spec, bool plugged) { return add_device_to(unit(), spec, plugged); }

UsbDevice& add_usb_device_on(int unit_number_, const DeviceSpec& spec, bool plugged) {
    return add_device_to(unit_number(unit_number_), spec, plugged);
}

void remove_all_usb_devices() {
    // Asked first because unit() would otherwise create unit 0 just to empty it.
    if (!unit_exists()) return;
    Unit& u = unit();
    std::vector<State*> all;
    {
        std::lock_guard<std::recursive_mutex> lock(mu());
        for (auto& d : u.devices) all.push_back(d.get());
    }
    // Works on a copy of the list with the lock released, since unplug() sends events and deletes
    // files. The devices stay in the unit's list and can be plugged in again.
    for (State* s : all) s->facade->unplug();
    forget_transfers_of(u);
}

// fn runs on the timer thread, not the caller's, even with a delay of 0, so data it shares with
// the caller needs its own locking.
void after(int delay_ms, std::function<void()> fn) {
    Units& u = units();
    std::lock_guard<std::mutex> lock(u.timer_mu);
    u.timers.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), std::move(fn));
    u.timer_cv.notify_all();
}

// The condition is tested before the clock, so a timeout of 0 still checks it once. It runs on the
// calling thread, about every millisecond, with no lock taken here.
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

// In a process without units this makes two and returns 1. The current unit does not change; that
// takes use_unit().
int add_unit() {
    std::lock_guard<std::recursive_mutex> lock(mu());
    if (units().all.empty()) make_unit();  // unit 0 exists implicitly
    return make_unit().number;
}

void use_unit(int n) {
    std::lock_guard<std::recursive_mutex> lock(mu());
    // Refused here because unit_number() would accept a negative number as the current unit.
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
