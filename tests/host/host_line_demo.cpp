// Demonstration of a production test on the emulated bench, as a line
// engineer sees it: two emulated units wired as on the line, the tested unit
// in service, the Golden unit running its relay daemon, and the line PC's
// host program running the test with live verdicts and its record, storing
// the run in the line's database (RECORD_DIR/line.db), then the unit's
// history and the yield from there.
//   host_line_demo [RECORD_DIR]   (default: ./records)
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <thread>

#include <unistd.h>

#include "bench.h"
#include "emulated_line.h"

namespace {

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

void show(const std::string& text) {
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bench::init(argc, argv);
    const std::string records = absolute(argc > 1 ? argv[1] : "records");
    host_line::Line line;
    if (!line.eth.ok()) {
        show("host_line_demo: the network namespaces could not be made\n");
        return 1;
    }
    std::string why;
    show("Starting the tested unit's daemon and bringing it into test mode...\n");
    if (!line.start_tested(&why)) {
        show("host_line_demo: " + why + "\n");
        return 1;
    }
    show("Starting the Golden unit's relay daemon...\n");
    if (!line.start_relay(&why)) {
        show("host_line_demo: " + why + "\n");
        return 1;
    }
    const std::string junit = records + "/junit.xml";
    const std::string db = records + "/line.db";
    show("$ bench_check_host --db " + db + " --station line1-st1 --port " + line.pc.path() + " run --record-dir " +
         records + " --junit " + junit + "\n");
    bench::RunSpec spec;
    spec.argv = {bench::program_path("bench_check_host"), "--db", db, "--station", "line1-st1", "--port",
                 line.pc.path(), "run", "--record-dir", records, "--junit", junit};
    spec.preload = false;
    spec.deadline_ms = 300000;
    bench::Process host(spec);
    size_t shown_out = 0, shown_err = 0;
    bool ended = false;
    while (!ended) {
        ended = host.wait(100);
        const std::string out = host.out(), err = host.err();
        if (out.size() > shown_out) show(out.substr(shown_out)), shown_out = out.size();
        if (err.size() > shown_err) show(err.substr(shown_err)), shown_err = err.size();
    }
    const bench::RunResult r = host.result();
    show("bench_check_host ended with status " + std::to_string(r.status) + "\n");
    // What the line's database now says about the unit and the line.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"history", host_line::kSerial}, std::vector<std::string>{"yield"}}) {
        std::string shown = "$ bench_check_host --db " + db;
        bench::RunSpec q;
        q.argv = {bench::program_path("bench_check_host"), "--db", db};
        for (const std::string& a : args) {
            shown += " " + a;
            q.argv.push_back(a);
        }
        q.preload = false;
        q.deadline_ms = 60000;
        show("\n" + shown + "\n");
        const bench::RunResult qr = bench::run(q);
        show(qr.out + qr.err);
    }
    return r.exited ? r.status : 1;
}
