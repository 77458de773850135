// Benchmark: SolvaneLoadTool's image transfer against the emulated loader,
// beside the bench's bare round trip measured in the same run, and the
// tool's peak memory for a small and a 100 MB image.
//
//   loadtool_transfer [records (20000)] [rounds (3)]
//
// The rate is taken on the loader's side, first to last image line
// received, in rounds that alternate with the bare round trip; it runs the
// tool's update code through the test driver (the same code without the
// command's 10-second pause). The memory figures come from the tool itself.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench.h"
#include "loader.h"
#include "perf_support.h"

namespace {

struct Transfer {
    bool ok = false;
    long peak_rss_kb = -1;
    uint64_t lines = 0;
    double seconds = 0;
    double median_gap_us = 0;
    double lines_per_second() const { return seconds > 0 ? static_cast<double>(lines - 1) / seconds : 0; }
};

// Intel-hex-like records of 16 data bytes (45 bytes with CR LF).
void write_hex_image(const std::string& path, int records) {
    FILE* f = fopen(path.c_str(), "wb");
    for (int i = 0; i < records; ++i) {
        fprintf(f, ":10%04X00%08X%08X%08X%08X%02X\r\n", (i * 16) & 0xFFFF, i, ~i, i * 7, i * 13, i & 0xFF);
    }
    fputs(":00000001FF\r\n", f);
    fclose(f);
}

// About mb megabytes in lines of 60 000 bytes, written a line at a time.
void write_big_image(const std::string& path, int mb) {
    FILE* f = fopen(path.c_str(), "wb");
    std::string line(60000, 'A');
    const long long total = static_cast<long long>(mb) * 1000 * 1000;
    long long written = 0;
    for (int i = 0; written < total; ++i) {
        line[0] = static_cast<char>('0' + i % 10);
        fwrite(line.data(), 1, line.size(), f);
        fputc('\n', f);
        written += static_cast<long long>(line.size()) + 1;
    }
    fclose(f);
}

// Sends the image to the emulated loader of processor 1, either with the
// tool's update command (pause included, peak memory measured) or with the
// test driver that runs the same update code without the pause.
Transfer transfer(const std::string& image, bool with_tool, bool keep_image) {
    bench::remove_all_usb_devices();
    bench::CoprocessorConfig config;
    config.processor = 1;
    config.start_in_loader = true;
    config.boot_delay_ms = -1;
    config.keep_image = keep_image;
    bench::CoprocessorSim sim(config);
    bench::RunSpec spec;
    if (with_tool) {
        spec.argv = {bench::program_path("loadtool_maxrss"), bench::program_path("SolvaneLoadTool"),
                     "--update_firmware", "1", "--filename", image};
    } else {
        spec.argv = {bench::program_path("loadtool_update_driver"), "1", image};
    }
    spec.deadline_ms = 1800000;
    const bench::RunResult r = bench::run(spec);
    Transfer t;
    t.ok = r.exited && r.status == 0;
    const size_t at = r.err.find("loadtool_maxrss: peak RSS ");
    if (at != std::string::npos) t.peak_rss_kb = atol(r.err.c_str() + at + 26);
    if (!t.ok) fprintf(stderr, "transfer failed (status %d): %s\n", r.status, r.err.c_str());
    t.lines = sim.lines();
    t.seconds = sim.line_seconds();
    t.median_gap_us = sim.median_line_gap_us();
    sim.loader().clear_received();
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bench::init(argc, argv);
    const int records = argc > 1 ? atoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 3;
    const std::string sample = SOLVANE_SAMPLE_IMAGE;

    char dir_template[] = "/tmp/ltperf.XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string rate_image = dir + "/rate.h86";
    const std::string big_image = dir + "/big.h86";
    write_hex_image(rate_image, records);

    // Rounds of bare round trips and transfers, one after the other, so that
    // both see the same load of the machine.
    bool ok = true;
    std::vector<double> ratios;
    std::vector<double> median_ratios;
    for (int round = 1; round <= rounds; ++round) {
        const bench::RoundTrip bare = bench::bare_round_trip(3000);
        const Transfer t = transfer(rate_image, false, true);
        ok = ok && t.ok && bare.rounds > 0;
        const double ratio = bare.per_second > 0 ? t.lines_per_second() / bare.per_second : 0;
        const double median_ratio = t.median_gap_us > 0 ? bare.median_us / t.median_gap_us : 0;
        ratios.push_back(ratio);
        median_ratios.push_back(median_ratio);
        printf("round %d: bare round trip median %.1f us (%.0f/s); image transfer %llu lines in %.2f s = %.0f lines/s "
               "(%.2f of bare), median %.1f us per line (%.2f of bare)\n",
               round, bare.median_us, bare.per_second, static_cast<unsigned long long>(t.lines), t.seconds,
               t.lines_per_second(), ratio, t.median_gap_us, median_ratio);
        fflush(stdout);
    }
    printf("image transfer rate: median over %d rounds %.2f of the bare round-trip rate (per-line medians: %.2f)\n",
           rounds, median(ratios), median(median_ratios));
    fflush(stdout);

    const Transfer small = transfer(sample, true, true);
    printf("peak RSS of SolvaneLoadTool, sample image (%llu lines): %ld kB%s\n",
           static_cast<unsigned long long>(small.lines), small.peak_rss_kb, small.ok ? "" : " (FAILED)");
    fflush(stdout);

    write_big_image(big_image, 100);
    const Transfer big = transfer(big_image, true, false);
    printf("peak RSS of SolvaneLoadTool, 100 MB image (%llu lines of 60000 bytes, %.1f s, %.1f MB/s): %ld kB%s\n",
           static_cast<unsigned long long>(big.lines), big.seconds, big.seconds > 0 ? 100.0 / big.seconds : 0.0,
           big.peak_rss_kb, big.ok ? "" : " (FAILED)");
    fflush(stdout);

    unlink(rate_image.c_str());
    unlink(big_image.c_str());
    rmdir(dir.c_str());
    return ok && small.ok && big.ok ? 0 : 1;
}
