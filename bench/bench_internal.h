// Shared between the parts of the bench; not for tests.
#ifndef BENCH_BENCH_INTERNAL_H
#define BENCH_BENCH_INTERNAL_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <umockdev.h>

#include "bench.h"

namespace bench {

bool unit_exists();
// The current unit's testbed.
UMockdevTestbed* testbed();
// The one lock of every unit's emulated devices.
std::recursive_mutex& unit_mutex();
void forget_transfers_of_gone_programs();
// Every unit's transfers (when no program runs any more).
void forget_all_transfers();
// A unit by number (-1: the current one): its emulation root and testbed.
std::string unit_root(int n);
UMockdevTestbed* unit_testbed(int n);
int unit_count();
// Runs fn with UMOCKDEV_DIR pointing at unit n (-1: the current one), for
// testbed calls that look devices up through the process's own preload.
void with_unit_env(int n, const std::function<void()>& fn);
// add_usb_device on a unit given by number.
UsbDevice& add_usb_device_on(int unit, const DeviceSpec& spec, bool plugged = true);
// Runs a tool of the machine (never on a device of the machine) without the
// preload; true when it exited 0. Its error output is shown with show_errors.
bool run_machine_tool(const std::vector<std::string>& argv, bool show_errors = false);
// True for the address of a unit's uevent socket ("<root>/event<N>").
bool is_unit_event_socket(const void* name, socklen_t len);
// Links the guard around the testbed's uevent sends (uevent_guard.cpp) into
// every process that sends them.
void keep_uevent_guard();

}  // namespace bench

#endif
