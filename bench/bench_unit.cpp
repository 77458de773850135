// Starts an emulated Solvane unit and shows what the suite's programs see of
// it: each command line given after the options runs in the unit's
// namespace, against its USB functions, and its output is shown.
//
//   bench_unit [--loader N] [--no-app N] [-- PROGRAM ARGS...]
//
// Without a program, the unit's USB functions are listed.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"

int main(int argc, char** argv) {
    bench::init(argc, argv);
    bool app[3] = {false, true, true};
    bool loader[3] = {false, false, false};
    std::vector<std::string> program;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--loader") == 0 && i + 1 < argc) loader[atoi(argv[++i]) == 2 ? 2 : 1] = true;
        else if (strcmp(argv[i], "--no-app") == 0 && i + 1 < argc) app[atoi(argv[++i]) == 2 ? 2 : 1] = false;
        else if (strcmp(argv[i], "--") == 0) {
            program.assign(argv + i + 1, argv + argc);
            break;
        }
    }
    for (int p = 1; p <= 2; ++p) {
        if (app[p]) bench::add_usb_device(bench::application_device(p));
        if (loader[p]) bench::add_usb_device(bench::loader_device(p));
    }
    if (program.empty()) program = {bench::program_path("usb_list")};
    printf("emulated unit: %s\n", bench::testbed_root().c_str());
    printf("$ ");
    for (const std::string& a : program) printf("%s ", a.c_str());
    printf("\n");
    fflush(stdout);
    bench::RunSpec spec;
    spec.argv = program;
    const bench::RunResult r = bench::run(spec);
    fputs(r.out.c_str(), stdout);
    fputs(bench::without_libusb_log(r.err).c_str(), stdout);
    if (r.exited) printf("(exit status %d)\n", r.status);
    else printf("(ended by signal %d%s)\n", r.signal, r.timed_out ? ", deadline" : "");
    fflush(stdout);
    return r.exited ? 0 : 1;
}
