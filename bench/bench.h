// The emulated bench: an emulated Solvane unit whose USB functions answer
// libusb's usbfs requests, and a runner that starts a program under test in
// a mount and PID namespace of its own, with the emulation preloaded.
//
// A process may own several units, each with an emulation root of its own
// (its sysfs, /dev and ioctl sockets): unit 0 exists implicitly, add_unit()
// makes more. The free functions below act on the current unit (use_unit).
// A process that owns units calls bench::init() first thing in main(): it
// re-executes itself under the preload, which the emulation needs to send
// plug and unplug events.
#ifndef BENCH_BENCH_H
#define BENCH_BENCH_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

void init(int argc, char** argv);

// ------------------------------------------------------------- units ----

// Makes a new unit with an emulation root of its own and answers its number
// (1, 2, ...; unit 0 is the one that exists implicitly). The current unit
// stays as it was.
int add_unit();
// Makes unit n the current one: the free functions below (add_usb_device,
// add_char_node, testbed_root, ...) and runs with RunSpec::unit -1 act on it.
void use_unit(int n);
int current_unit();

// ---------------------------------------------------------------- USB ----

enum class EpType { Bulk, Interrupt };

struct EndpointSpec {
    uint8_t address;  // bit 0x80: IN
    EpType type;
    uint16_t max_packet;
};

struct InterfaceSpec {
    uint8_t number;
    std::vector<EndpointSpec> endpoints;
};

struct DeviceSpec {
    uint16_t vendor = 0x1735;
    uint16_t product = 0x0004;
    uint16_t bcd_device = 1;
    std::vector<InterfaceSpec> interfaces;
};

// Functions of the unit as its identity table lists them.
DeviceSpec application_device(int processor);  // bcdDevice 1 or 2
DeviceSpec loader_device(int processor);       // bcdDevice 3 or 4

class UsbDevice;
// Firmware behaviour: called (on the emulation's thread, under its lock)
// for every OUT transfer the device accepted. It may queue IN packets with
// dev.queue_in(); it must not block.
using OutHandler = std::function<void(UsbDevice& dev, uint8_t ep, const Bytes& data)>;

class UsbDevice {
public:
    const DeviceSpec& spec() const;
    std::string devnode() const;  // /dev/bus/usb/BBB/DDD while plugged

    void set_out_handler(OutHandler handler);
    // The behaviour installed now (to wrap it in another one).
    OutHandler out_handler() const;

    // IN side: a packet waits in the endpoint's queue until an IN transfer
    // takes it (after delay_ms, when given).
    void queue_in(uint8_t ep, Bytes packet, int delay_ms = 0);
    // Hold: IN packets are not handed out, OUT transfers stay in flight,
    // until the hold is lifted.
    void hold(uint8_t ep, bool on);
    // Stall: transfers on the endpoint end with a stall until CLEAR_HALT.
    void stall(uint8_t ep);
    bool stalled(uint8_t ep) const;
    // Short write: the endpoint takes at most n bytes of each OUT transfer
    // (-1: all of them).
    void set_out_limit(uint8_t ep, int n);

    void set_kernel_driver(uint8_t interface, const std::string& name);  // "" unbinds
    void set_interface_busy(uint8_t interface, bool busy);
    // A node that cannot be opened (as a device without access rights).
    void set_unopenable(bool on);

    // The device leaves the bus: in-flight and later transfers end with
    // "no device", and it is no longer enumerated. plug() brings it back at
    // a new address.
    void unplug();
    void plug();
    bool plugged() const;

    // What the device received on an OUT endpoint, one entry per transfer.
    std::vector<Bytes> received(uint8_t ep) const;
    void clear_received();
    // IN or OUT transfers currently in flight on an endpoint.
    int in_flight(uint8_t ep) const;
    // IN packets still queued on an endpoint.
    int queued(uint8_t ep) const;

    struct State;
    explicit UsbDevice(State* state);
private:
    State* s_;
};

// Adds a USB function to the unit (libusb lists the functions in an order of
// its own: the one added last comes first).
// With plugged false it is known but absent until plug().
UsbDevice& add_usb_device(const DeviceSpec& spec, bool plugged = true);
// Removes every USB function and forgets every transfer.
void remove_all_usb_devices();
// Forget every transfer of programs that have gone (call between runs).
void forget_transfers();

// Runs fn on the bench's timer thread after delay_ms (firmware behaviours use
// it for anything that must not happen inside a transfer, such as a device
// leaving and another appearing).
void after(int delay_ms, std::function<void()> fn);

// Polls cond every millisecond until it is true or timeout_ms passed.
bool wait_until(const std::function<bool()>& cond, int timeout_ms = 5000);

// ------------------------------------------------------ other nodes ----

// A character device node of the unit whose ioctls a test answers itself.
// handler(request, arg bytes in/out) returns the ioctl result (>= 0) or
// -errno; the preload's "not handled" is kNotHandled.
constexpr int kNotHandled = -100;
using IoctlHandler = std::function<int(unsigned long request, Bytes& arg)>;
using WriteHandler = std::function<void(const Bytes& data)>;
void add_char_node(const std::string& devnode, const std::string& subsystem, IoctlHandler ioctl,
                   WriteHandler on_write);

// Root of the emulated file system (sysfs and /dev).
std::string testbed_root();

// Removes the default ioctl socket of a unit (-1: the current one). Under
// the preload, opening a /dev path without a handler of its own
// ("/dev/null") also connects to that socket, on the lowest free
// descriptor: a program started with standard descriptors closed that
// reopens them on "/dev/null" would get that connection as one of them.
// Without the socket the preload opens such paths plainly; the unit's own
// nodes keep their sockets.
void remove_default_ioctl_socket(int unit = -1);

// ------------------------------------------------------------ runner ----

struct StandIn {
    std::string path;    // absolute path inside the namespace (created if missing)
    std::string script;  // body of a /bin/sh script; every call is recorded
    std::string record_as = {};  // name in the recorded calls; empty: path
};

// A block device of the namespace (see RunSpec::dev_nodes): an image file of
// the test attached to a loop device, with a node in the namespace's /dev.
struct DevNode {
    std::string path;       // the node, "/dev/ram2"
    std::string image;      // the image file
    std::string key = {};   // name under which Process::loop_device reports the loop device
    bool make_node = true;  // false: the loop device is attached, but no node made
};

struct RunSpec {
    std::vector<std::string> argv;  // argv[0]: path of the program
    std::string stdin_data;
    int deadline_ms = 20000;        // the program is killed after this
    std::vector<StandIn> stand_ins;
    std::map<std::string, std::string> env;
    std::string cwd;                // default: a fresh scratch directory
    std::vector<std::string> tmpfs; // directories given an empty tmpfs
    int unit = -1;                  // the unit whose emulation the program sees; -1: the current one
    // Network namespace (a name under /run/netns, made by the test) the
    // program runs in; empty: the test's own.
    std::string netns;
    // Block devices in the namespace: its /dev becomes writable for the
    // namespace alone (an overlay), and each image is attached to a loop
    // device that lives as long as the namespace.
    std::vector<DevNode> dev_nodes;
    // Folders of the test bound over paths of the namespace (source, target).
    std::vector<std::pair<std::string, std::string>> binds;
    bool preload = true;            // run with the emulation preloaded
    // Standard descriptors (0, 1, 2) the program starts without; what it
    // writes there is not captured. Closing one removes the unit's default
    // ioctl socket first (see remove_default_ioctl_socket).
    std::vector<int> closed_fds;
    // An existing file put on the program's standard output instead of the
    // capture (for example "/dev/full", or a named pipe that the test holds
    // open for reading); empty: captured.
    std::string stdout_file;
    // The program's limit on open descriptors (RLIMIT_NOFILE); 0: unchanged.
    int open_files_limit = 0;
};

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;       // exit status when exited
    bool exited = false;
    int signal = 0;        // terminating signal otherwise
    bool timed_out = false;
};

// A program running in its own namespace, with a root of its own: the
// machine's folders bound in read-only (/tmp writable), /proc, /run and /mnt
// its own, /dev an overlay; no unmount inside it uncovers a folder of the
// machine. The namespace (and whatever the program left running in it, such
// as a daemon) lives until stop().
class Process {
public:
    explicit Process(const RunSpec& spec);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // False when the namespace could not be made (the program never ran).
    bool started();
    // Host process ids of everything running in the namespace but its
    // first process (the program, and whatever it left running).
    std::vector<int> host_pids() const;
    // Host process id of the process with this name in the namespace, or -1.
    int host_pid_of(const std::string& name) const;
    // Waits up to ms for the program to end; true when it has.
    bool wait(int ms);
    void signal(int sig);
    // Output so far (complete after the program and its descendants closed it).
    std::string out();
    std::string err();
    // Waits for output containing text.
    bool wait_for_out(const std::string& text, int ms);
    RunResult result();  // after wait()
    // Calls of the stand-ins: one line "path arg1 arg2...".
    std::vector<std::string> calls() const;
    bool wait_for_call(const std::string& line, int ms);
    std::string scratch_dir() const;  // the program's default cwd
    // Host process id of the namespace's first process (-1 when gone):
    // "/proc/<it>/root" is the namespace's file system.
    int init_pid() const;
    // Device number ("major:minor") of the loop device attached for the
    // DevNode with this key; "" when there is none.
    std::string loop_device(const std::string& key) const;
    // Ends the program, everything in its namespace and the namespace. In
    // the sanitizer build, a sanitizer report of anything that ran there
    // (a daemon's too: every run has a report folder) then ends the test
    // process, with the report shown.
    void stop();

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

RunResult run(const RunSpec& spec);

// Host-side looks at a process (by host process id).
std::string read_text_file(const std::string& path);
std::string process_name(int host_pid);     // its command name, "" when gone
long process_cpu_ticks(int host_pid);       // user + system clock ticks, -1 when gone

// Lines of a text without libusb's own log lines ("libusb: ...").
std::string without_libusb_log(const std::string& text);

// Path of a built program of the project (from the build tree).
std::string program_path(const std::string& name);

}  // namespace bench

#endif
