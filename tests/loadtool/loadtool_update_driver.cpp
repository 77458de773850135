// Test driver: runs the load tool's update (loader device, start check, image
// transfer, failure report) without the command's opening pause, so that the
// transfer paths can be tested against the bench quickly.
// Usage: loadtool_update_driver processor image-path
#include <cstdio>
#include <cstdlib>

#include "loadtool_usb.h"
#include "std_fds.h"

int main(int argc, char** argv) {
    if (!ensure_std_fds()) return 1;
    if (argc != 3) {
        fprintf(stderr, "usage: %s processor image-path\n", argv[0]);
        return 64;
    }
    return loadtool::update_loader(static_cast<uint8_t>(atoi(argv[1])), argv[2]);
}
