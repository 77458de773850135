/*
 * Plays a complete firmware update against the emulated co-processor and prints it as a console
 * transcript. Each step runs the real tool through show() and folds its outcome into one flag, so
 * a failed step does not stop the later ones. Only an unreadable image file ends the demonstration
 * early.
 */
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "loader.h"

namespace bench {

namespace {

RunResult show(const std::vector<std::string>& args) {
    RunSpec spec;
    spec.argv = {program_path("SolvaneLoadTool")};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.deadline_ms = 120000;
    printf("$ SolvaneLoadTool");
    for (const std::string& a : args) printf(" %s", a.c_str());
    printf("\n");
    // Flushed before the run, so the command line is visible while the tool is still working.
    fflush(stdout);
    const RunResult r = run(spec);
    fputs(r.out.c_str(), stdout);
    fputs(without_libusb_log(r.err).c_str(), stdout);
    if (r.exited) printf("(exit status %d)\n", r.status);
    else printf("(ended by signal %d)\n", r.signal);
    fflush(stdout);
    return r;
}

}  // namespace

bool demo_firmware_update(const std::string& image_path, int version_before, int version_after) {
    std::ifstream in(image_path, std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    // A failed open is recorded on in and caught here. An empty file passes, because inserting no
    // characters marks the string stream instead.
    if (!in) {
        printf("cannot read %s\n", image_path.c_str());
        return false;
    }

    CoprocessorConfig config;
    config.processor = 1;
    config.application_version = static_cast<uint8_t>(version_before);
    config.updated_version = version_after;
    CoprocessorSim sim(config);
    printf("emulated co-processor 1: application firmware version %d\n", version_before);

    char expected_before[8];
    char expected_after[8];
    // The tool is expected to print three digits and a line feed, so 7 becomes "007\n". The mask
    // keeps the value to one byte, as the emulated reply does, and so within three digits.
    snprintf(expected_before, sizeof expected_before, "%03d\n", version_before & 0xFF);
    snprintf(expected_after, sizeof expected_after, "%03d\n", version_after & 0xFF);

    bool ok = show({"--get_firmware_version", "1"}).out == expected_before;
    // ok stands last because && would otherwise skip the command after an earlier failure.
    ok = show({"--prepare_for_update", "1"}).status == 0 && ok;
    // The loader appears only after the re-enumeration delay, 100 ms by default, and the update
    // needs it on the bus.
    ok = wait_until([&] { return sim.loader().plugged(); }) && ok;
    printf("(co-processor 1 now runs its boot loader)\n");
    const RunResult update = show({"--update_firmware", "1", "--filename", image_path});
    ok = update.exited && update.status == 0 && ok;
    const bool same = sim.image() == file.str();
    printf("(the boot loader received %llu lines; image identical to the file: %s)\n",
           static_cast<unsigned long long>(sim.lines()), same ? "yes" : "no");
    ok = same && ok;
    // By default the application is back about 400 ms after the last line: 300 ms of silence, then
    // 100 ms of re-enumeration.
    ok = wait_until([&] { return sim.application().plugged(); }) && ok;
    printf("(co-processor 1 restarted with its new application firmware)\n");
    ok = show({"--get_firmware_version", "1"}).out == expected_after && ok;
    fflush(stdout);
    return ok;
}

}  // namespace bench
