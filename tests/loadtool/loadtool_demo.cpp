// Demonstration on the emulated unit: updates co-processor 1's firmware from
// an image file with SolvaneLoadTool and shows the version before and after.
//   loadtool_demo [image.h86]   (default: the bench's sample image)
#include "bench.h"
#include "loader.h"

int main(int argc, char** argv) {
    bench::init(argc, argv);
    const char* image = argc > 1 ? argv[1] : SOLVANE_SAMPLE_IMAGE;
    return bench::demo_firmware_update(image) ? 0 : 1;
}
