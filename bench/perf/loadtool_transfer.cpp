// Benchmark: SolvaneLoadTool's image transfer against the emulated loader,
// beside the bench's bare round trip measured in the same run, and the
// tool's peak memory for a small and a 100 MB image.
//
//   loadtool_transfer [lines] [sample-image]
//
// Each tool run includes the update command's 10-second pause; the rate is
// taken from the loader's side, first to last image line received.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "bench.h"
#include "loader.h"
#include "perf_support.h"

namespace {

struct ToolRun {
    bool ok = false;
    long peak_rss_kb = -1;
    uint64_t lines = 0;
    double seconds = 0;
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

ToolRun update(int processor, const std::string& image, bool keep_image) {
    bench::remove_all_usb_devices();
    bench::CoprocessorConfig config;
    config.processor = processor;
    config.start_in_loader = true;
    config.boot_delay_ms = -1;
    config.keep_image = keep_image;
    bench::CoprocessorSim sim(config);
    bench::RunSpec spec;
    spec.argv = {bench::program_path("loadtool_maxrss"), bench::program_path("SolvaneLoadTool"), "--update_firmware",
                 std::to_string(processor), "--filename", image};
    spec.deadline_ms = 1800000;
    const bench::RunResult r = bench::run(spec);
    ToolRun run;
    run.ok = r.exited && r.status == 0;
    const size_t at = r.err.find("loadtool_maxrss: peak RSS ");
    if (at != std::string::npos) run.peak_rss_kb = atol(r.err.c_str() + at + 26);
    if (!run.ok) fprintf(stderr, "tool run failed (status %d): %s\n", r.status, r.err.c_str());
    run.lines = sim.lines();
    run.seconds = sim.line_seconds();
    sim.loader().clear_received();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    bench::init(argc, argv);
    const int records = argc > 1 ? atoi(argv[1]) : 20000;
    const std::string sample = argc > 2 ? argv[2] : std::string(SOLVANE_SAMPLE_IMAGE);

    char dir_template[] = "/tmp/ltperf.XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string rate_image = dir + "/rate.h86";
    const std::string big_image = dir + "/big.h86";
    write_hex_image(rate_image, records);

    const bench::RoundTrip bare = bench::bare_round_trip(5000);
    printf("bare round trip: median %.1f us, %.0f round trips/s (%d rounds)\n", bare.median_us, bare.per_second,
           bare.rounds);
    fflush(stdout);

    const ToolRun rate = update(1, rate_image, true);
    const double lines_per_second = rate.seconds > 0 ? static_cast<double>(rate.lines - 1) / rate.seconds : 0;
    printf("image transfer: %llu lines in %.2f s, %.0f lines/s, %.2f of the bare round-trip rate%s\n",
           static_cast<unsigned long long>(rate.lines), rate.seconds, lines_per_second,
           bare.per_second > 0 ? lines_per_second / bare.per_second : 0.0, rate.ok ? "" : " (FAILED)");
    printf("peak RSS of the tool, %d-line image: %ld kB\n", records + 2, rate.peak_rss_kb);
    fflush(stdout);

    const ToolRun small = update(2, sample, true);
    printf("peak RSS of the tool, small image (%llu lines): %ld kB%s\n", static_cast<unsigned long long>(small.lines),
           small.peak_rss_kb, small.ok ? "" : " (FAILED)");
    fflush(stdout);

    write_big_image(big_image, 100);
    const ToolRun big = update(1, big_image, false);
    printf("peak RSS of the tool, 100 MB image (%llu lines of 60000 bytes, %.1f s, %.1f MB/s): %ld kB%s\n",
           static_cast<unsigned long long>(big.lines), big.seconds,
           big.seconds > 0 ? 100.0 / big.seconds : 0.0, big.peak_rss_kb, big.ok ? "" : " (FAILED)");
    fflush(stdout);

    unlink(rate_image.c_str());
    unlink(big_image.c_str());
    rmdir(dir.c_str());
    return rate.ok && small.ok && big.ok ? 0 : 1;
}
