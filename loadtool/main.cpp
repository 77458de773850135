// SolvaneLoadTool: prepares a co-processor for a firmware update, reads its
// firmware version, writes a firmware image into its boot loader, and sends
// a burst of CAN test records.
#include <cstdio>
#include <string>

#include "loadtool_core.h"
#include "loadtool_usb.h"
#include "std_fds.h"

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard descriptor would be taken
    // by libusb, and the version line would go there.
    unsigned reopened = 0;
    if (!ensure_std_fds(&reopened)) return 1;
    const bool stdout_closed = (reopened & kStdoutReopened) != 0;

    const loadtool::command_decision decision = loadtool::decide_command(argc, argv);
    const std::string usage = loadtool::usage_text(argv[0]);
    for (int i = 0; i < decision.usage_count; ++i) fwrite(usage.data(), 1, usage.size(), stdout);
    fflush(stdout);

    switch (decision.kind) {
        case loadtool::command_kind::usage: return decision.exit_status;
        case loadtool::command_kind::prepare_for_update: return loadtool::prepare_for_update(decision.processor);
        case loadtool::command_kind::get_firmware_version:
            return loadtool::get_firmware_version(decision.processor, stdout_closed);
        case loadtool::command_kind::update_firmware:
            return loadtool::update_firmware(decision.processor, decision.image_path);
        case loadtool::command_kind::can: loadtool::can_burst(); return decision.exit_status;
    }
    return 1;
}
