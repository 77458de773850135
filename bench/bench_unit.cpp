// Starts an emulated Solvane unit and shows what the suite's programs see of
// it: each command given after the options runs in a namespace of its own,
// one after the other, against the same unit, and its output is shown.
//
//   bench_unit [OPTIONS] [-- PROGRAM ARGS...]...
//
// Options:
//   --coprocessor N       co-processor N (1 or 2) with its emulated firmware:
//                         application running, version 7, version 8 once an
//                         image has been loaded
//   --in-loader N         co-processor N starts in its boot loader
//   --bare N              co-processor N's application device without firmware
//   --can-echo            channels 0 and 1 (processor 1) each on a CAN bus of
//                         their own with a node that echoes every message,
//                         each data byte plus one; the buses' traffic is
//                         shown at the end
//
// Without options, both application devices are there without firmware;
// without a program, the unit's USB functions are listed. A program named
// without a slash is one of the suite's (from the build).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "canbus.h"
#include "loader.h"

namespace {

int run_one(std::vector<std::string> argv) {
    if (argv[0].find('/') == std::string::npos) argv[0] = bench::program_path(argv[0]);
    printf("\n$ %s", argv[0].substr(argv[0].rfind('/') + 1).c_str());
    for (size_t k = 1; k < argv.size(); ++k) printf(" %s", argv[k].c_str());
    printf("\n");
    fflush(stdout);
    bench::RunSpec spec;
    spec.argv = argv;
    spec.deadline_ms = 120000;
    const bench::RunResult r = bench::run(spec);
    fputs(r.out.c_str(), stdout);
    fputs(bench::without_libusb_log(r.err).c_str(), stdout);
    if (r.exited) printf("(exit status %d)\n", r.status);
    else printf("(ended by signal %d%s)\n", r.signal, r.timed_out ? " at its deadline" : "");
    fflush(stdout);
    return r.exited ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bench::init(argc, argv);
    std::vector<std::unique_ptr<bench::CoprocessorSim>> coprocessors;
    std::vector<std::vector<std::string>> programs;
    bool any_device = false;
    bool can_echo = false;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        const std::string opt = argv[i];
        const int n = i + 1 < argc ? atoi(argv[i + 1]) : 0;
        if (opt == "--can-echo") {
            can_echo = true;
        } else if ((opt == "--coprocessor" || opt == "--in-loader" || opt == "--bare") && (n == 1 || n == 2)) {
            ++i;
            any_device = true;
            if (opt == "--bare") {
                bench::add_usb_device(bench::application_device(n));
                continue;
            }
            bench::CoprocessorConfig config;
            config.processor = n;
            config.application_version = 7;
            config.updated_version = 8;
            config.start_in_loader = opt == "--in-loader";
            coprocessors.push_back(std::make_unique<bench::CoprocessorSim>(config));
        } else {
            fprintf(stderr, "bench_unit: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) programs.emplace_back();
        else if (!programs.empty()) programs.back().push_back(argv[i]);
    }
    bench::UsbDevice* app1 = nullptr;
    for (auto& c : coprocessors)
        if (c->application().spec().bcd_device == 1) app1 = &c->application();
    if (!any_device) {
        app1 = &bench::add_usb_device(bench::application_device(1));
        bench::add_usb_device(bench::application_device(2));
    }
    if (can_echo && app1 == nullptr) app1 = &bench::add_usb_device(bench::application_device(1));
    bench::CanBus bus0, bus1;
    std::unique_ptr<bench::CanBridge> bridge;
    if (can_echo) {
        bridge = std::make_unique<bench::CanBridge>(*app1, app1->out_handler());
        bridge->attach(0x07, bus0, "channel 0");
        bridge->attach(0x0A, bus1, "channel 1");
        bench::add_echo_node(bus0);
        bench::add_echo_node(bus1);
    }
    programs.erase(std::remove_if(programs.begin(), programs.end(), [](const auto& p) { return p.empty(); }),
                   programs.end());
    if (programs.empty()) programs.push_back({"usb_list"});

    printf("emulated unit at %s\n", bench::testbed_root().c_str());
    int failures = 0;
    for (const auto& p : programs) failures += run_one(p);
    if (can_echo) {
        for (bench::CanBus* bus : {&bus0, &bus1}) {
            printf("\nCAN bus of channel %d:\n", bus == &bus0 ? 0 : 1);
            for (const bench::CanRecord& r : bus->frames()) {
                const bench::CanFields f = bench::can_fields(r.frame);
                printf("  %-10s id 0x%08X len %u flags 0x%02X data", bus->node_name(r.node).c_str(), f.id, f.len,
                       f.flags);
                for (uint8_t b : f.data) printf(" %02X", b);
                printf("\n");
            }
        }
        fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
