// Whole emulated Solvane units for the self-test tool, and the wires that
// join them.
//
// A process may own several units (bench/bench.h: add_unit, use_unit). A
// SolvaneUnit bundles one of them with everything a program running on the
// unit touches:
//   - its serial ports: "/dev/ttyS0", "/dev/ttyS1" (SuperB), "/dev/ttyUSB0"
//     (FTDIA), "/dev/ttyUSB1" (FTDIB), each a pseudo-terminal whose far end
//     is the device path inside the unit and whose near end the bench holds;
//   - its co-processor 1 application function with a CAN bridge (channels 0
//     and 1), unless made without one;
//   - its file system inside the run's mount namespace: "/dev/ram2" (a
//     loop device on a small image, formatted by the real mke2fs), "/mnt",
//     USB sticks at "/dev/sdb1" and "/dev/sdc1" (loop-backed ext2 images,
//     present or absent, with or without the marker file "/Zelbrook"),
//     "/etc/qmt-ventora/hw_serial_no.txt";
//   - its network namespace (made by the test; see Ethernet);
//   - recording stand-ins for the unit's own programs and services:
//     invoke-rc.d, shutdown, /sbin/shutdown, get_sw_versions, hbm_test,
//     SetGPO.
// Wires join ports: a Cable between two units' ports, a loopback Plug, or a
// HostEnd that the test itself reads and writes. Everything that crossed a
// wire is recorded.
#ifndef BENCH_SOLVANE_H
#define BENCH_SOLVANE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "canbus.h"

namespace bench {

// ------------------------------------------------------ serial ports ----

class SerialPort {
public:
    // The device path inside the unit ("/dev/ttyS1", ...).
    const std::string& path() const;
    // The line hangs up, as when the far end's adapter goes away: every
    // descriptor the unit's programs hold on the port reads end of input
    // and polls POLLHUP from now on, and writes to it fail. The port itself
    // stays: opening it again gives a working line. False, with nothing
    // changed, where the pty requests it takes are not to be had (a test
    // process under user-mode emulation of another processor).
    bool hang_up();
    struct State;
    explicit SerialPort(std::shared_ptr<State> s);
    std::shared_ptr<State> state() const { return s_; }
private:
    std::shared_ptr<State> s_;
};

// The test's own end of a port (a host computer, or a test playing the peer).
class HostEnd {
public:
    void write(const Bytes& bytes);
    void write(const std::string& text);
    // Everything received so far (not consumed by take()).
    Bytes received() const;
    // Waits until the received bytes contain needle; true when they do.
    bool wait_for(const Bytes& needle, int timeout_ms);
    bool wait_for(const std::string& needle, int timeout_ms);
    // Removes and returns everything received so far.
    Bytes take();
    void clear();
    struct State;
    explicit HostEnd(std::shared_ptr<State> s);
private:
    std::shared_ptr<State> s_;
};

// A serial cable between two ports. Side a is the first port given.
class Cable {
public:
    // A cut cable carries nothing (bytes written into it are lost).
    void cut(bool on);
    // Puts bytes on the line towards side a (to_a) or side b, between
    // whatever else crosses it.
    void inject(bool to_a, const Bytes& noise);
    // What crossed the cable from side a (towards b), or from side b.
    Bytes from_a() const;
    Bytes from_b() const;
    bool wait_from_a(const Bytes& needle, int timeout_ms) const;
    bool wait_from_b(const Bytes& needle, int timeout_ms) const;
    void clear();
    struct State;
    explicit Cable(std::shared_ptr<State> s);
private:
    std::shared_ptr<State> s_;
};

// A port holds one wire at a time: attaching another replaces the one it
// had (whose far end is then left with nothing attached).
Cable connect(SerialPort& a, SerialPort& b);
// A loopback plug: every byte written to the port comes back to it.
void plug_loopback(SerialPort& p);
HostEnd host_end(SerialPort& p);
// Nothing attached (as every port starts): bytes written to the port are lost.
void disconnect(SerialPort& p);

// ---------------------------------------------------------- Ethernet ----

// Two network namespaces that the bench made, joined by a veth pair: the
// Golden unit's end and the tested unit's "eth0" with a global IPv4 address
// and a fixed MAC address. Removed with the object.
class Ethernet {
public:
    Ethernet();
    ~Ethernet();
    Ethernet(const Ethernet&) = delete;
    Ethernet& operator=(const Ethernet&) = delete;
    bool ok() const;                     // false: the namespaces could not be made
    const std::string& golden_netns() const;  // name of the Golden unit's namespace
    const std::string& tested_netns() const;
    static constexpr const char* kTestedAddress = "10.213.7.20";
    static constexpr const char* kGoldenAddress = "10.213.7.1";
    static constexpr const char* kTestedMac = "00:1a:2b:3c:4d:5e";
    void cut(bool on);                   // pulls the cable (or puts it back)
private:
    struct State;
    std::unique_ptr<State> s_;
};

// ------------------------------------------------------------- units ----

struct UnitOptions {
    bool can_device = true;   // co-processor 1's application function with CAN
    std::string serial_number_file;  // content; unset (no file) when has_serial_file is false
    bool has_serial_file = true;
    // What get_sw_versions prints: the tool takes an output of more than 100
    // bytes only.
    std::string sw_versions =
        "get_sw_versions 1.2\nkernel: 4.19.0-slv\nrootfs: 2024.11\nventora: 2.3.1\nhbm: 1.7\nfw: 1.04\n"
        "bootloader: 2013.07\n";
    std::string hbm_output = "hbm_test Version 3.2\n";                  // what hbm_test prints before it waits
    std::string netns;        // network namespace of the unit's programs ("" = none of its own)
    // More stand-ins for every program the unit starts (for example "ip"
    // where a test only needs its output); they replace the unit's own at
    // the same path.
    std::vector<StandIn> stand_ins;
};

class SolvaneUnit {
public:
    explicit SolvaneUnit(const UnitOptions& options = UnitOptions());
    ~SolvaneUnit();
    SolvaneUnit(const SolvaneUnit&) = delete;
    SolvaneUnit& operator=(const SolvaneUnit&) = delete;

    int unit() const;  // its number (bench::use_unit)

    SerialPort& port(const std::string& path);  // "/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0", "/dev/ttyUSB1"
    SerialPort& superb() { return port("/dev/ttyS1"); }
    SerialPort& ftdia() { return port("/dev/ttyUSB0"); }
    SerialPort& ftdib() { return port("/dev/ttyUSB1"); }
    SerialPort& ttys0() { return port("/dev/ttyS0"); }

    // Co-processor 1's application function and its CAN side (null without).
    UsbDevice* can_device();
    CanBridge* can_bridge();
    // Attaches channel 0 or 1 to a bus (the bus must outlive the unit:
    // declare buses before units).
    void attach_can(int channel, CanBus& bus);

    // USB sticks on host port 1 ("/dev/sdb1") or 2 ("/dev/sdc1"). Takes
    // effect at once, also while a program runs. A new unit has both sticks
    // in, with the marker. The sticks' and the RAM disk's contents belong to
    // the unit and last from one run to the next (the RAM disk starts
    // unformatted); two programs of one unit should not mount them at once.
    void set_stick(int port, bool present, bool with_marker = true);

    // Starts a program of the build (by name) or at a path on the unit, in
    // the unit's namespaces, with its stand-ins and file system; returns once
    // the namespace is set up (Process::started()). PATH is the unit's:
    // /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin.
    std::unique_ptr<Process> start(const std::vector<std::string>& argv, int deadline_ms = 120000);
    RunResult run(const std::vector<std::string>& argv, int deadline_ms = 120000);

    // The serial number file as the last run left it ("" and false when absent),
    // and its mode bits.
    bool serial_file(std::string* content, int* mode = nullptr) const;
    // Calls of the unit's stand-ins since the last start() (of any program
    // of this unit), one line "name
    // arg1 arg2..." each (as Process::calls(), with names as a program calls
    // them: "invoke-rc.d ventora stop", "/sbin/shutdown -h now",
    // "shutdown -P now", "get_sw_versions", "SetGPO 1 ON"); kept after the
    // program ended.
    std::vector<std::string> calls() const;
    bool wait_for_call(const std::string& line, int timeout_ms) const;
    // True once a program of the unit called shutdown, /sbin/shutdown,
    // halt or poweroff since the last start().
    bool powered_off() const;
    // The argument vector of every hbm_test call since the last start()
    // (without argv[0]), each argument exactly as it was passed.
    std::vector<std::vector<std::string>> hbm_test_calls() const;
    // Options take effect at the next start() (the serial number file: when
    // its content or presence was changed).
    const UnitOptions& options() const;
    UnitOptions& options();

    struct State;
private:
    std::unique_ptr<State> s_;
};

}  // namespace bench

#endif
