// Calibration client: plain libusb round trips against the bench's
// calibration device; prints the median time of one round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <libusb.h>

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 1000;
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 1;
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1735, 0x7FFF);
    if (h == nullptr || libusb_claim_interface(h, 0) != 0) {
        fprintf(stderr, "roundtrip_client: no calibration device\n");
        return 1;
    }
    unsigned char out[64] = {0x55};
    unsigned char in[2];
    std::vector<double> us;
    // Room for every sample is taken up front, so no reallocation happens between rounds.
    us.reserve(static_cast<size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        int n = 0;
        const auto t0 = std::chrono::steady_clock::now();
        // Timeout 0 makes libusb wait without limit; a round that gets no answer ends only with
        // the deadline of whoever started the client.
        if (libusb_bulk_transfer(h, 0x02, out, sizeof out, &n, 0) != 0) return 1;
        if (libusb_bulk_transfer(h, 0x82, in, sizeof in, &n, 0) != 0) return 1;
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    // Only the middle element has to be in its sorted place, so a full sort is not needed. With 4
    // samples the index is 2, the upper of the two middle values.
    std::nth_element(us.begin(), us.begin() + static_cast<long>(us.size() / 2), us.end());
    printf("median_us %.1f\n", us[us.size() / 2]);
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    return 0;
}
