// A line of stations on the emulated bench, for people to watch in the
// station view: each station is a Golden unit and a tested unit wired as on
// the line (see emulated_line.h); every EVERY seconds it takes a new unit
// (a new serial number, stored through the relay as the line's fixture
// does) and runs the production test on it into the line's database. One
// unit in five has a fault: its Ethernet cable cut, or no stick in USB
// port 1. `serve` shows the database. Runs until SIGINT or SIGTERM, then
// ends every program it started and removes the units.
//
//   station_line --db TARGET [--listen ADDR:PORT] [--stations N] [--every S]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "emulated_line.h"
#include "host_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

void say(const std::string& text) {
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

bench::RunSpec host(const std::vector<std::string>& args, int deadline_ms) {
    return host_support::host_spec(args, "", deadline_ms);
}

// The line of a program's output that starts with `prefix` ("" if none).
std::string line_with(const std::string& out, const std::string& prefix) {
    const size_t at = out.find(prefix);
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
}

enum class Phase { idle, naming, testing };

struct Station {
    std::string name;
    std::unique_ptr<host_line::Line> line;
    std::unique_ptr<bench::Process> proc;
    Phase phase = Phase::idle;
    clock_type::time_point next, started;
    int unit = 0;
    std::string serial, fault;
};

// One unit in five has a fault, by turns the two kinds; each station meets
// them at other units.
std::string fault_of(int unit, int station) {
    const int n = unit + 2 * station;
    if (n % 5 != 0) return "";
    return (n / 5) % 2 == 1 ? "Ethernet cable cut" : "no USB stick in port 1";
}

}  // namespace

int main(int argc, char** argv) {
    bench::init(argc, argv);
    std::string db, listen = "127.0.0.1:8080";
    int stations = 3, every = 25;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i], val = argv[i + 1];
        if (opt == "--db") db = val;
        else if (opt == "--listen") listen = val;
        else if (opt == "--stations") stations = atoi(val.c_str());
        else if (opt == "--every") every = atoi(val.c_str());
        else db.clear(), i = argc;
    }
    if (db.empty() || stations < 1 || stations > 9 || every < 1 || argc % 2 == 0) {
        fprintf(stderr, "usage: station_line --db TARGET [--listen ADDR:PORT] [--stations 1-9] [--every SECONDS]\n");
        return 64;
    }
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    int status = 0;
    // serve first: an address in use ends it all at once.
    auto serve = std::make_unique<bench::Process>(
        host({"--db", db, "--station", "st1", "serve", "--listen", listen}, 24 * 3600 * 1000));
    if (!serve->wait_for_out("\n", 30000)) {
        serve->wait(5000);
        say("station_line: serve did not start\n" + serve->out() + serve->err());
        status = 1;
        g_stop = 1;
    } else {
        say(serve->out());
    }
    std::vector<Station> line(static_cast<size_t>(stations));
    for (int i = 0; i < stations && !g_stop; ++i) {
        Station& s = line[static_cast<size_t>(i)];
        s.name = "st" + std::to_string(i + 1);
        say(s.name + ": starting its Golden and tested units\n");
        s.line = std::make_unique<host_line::Line>();
        std::string why;
        if (!s.line->eth.ok()) why = "the network namespaces could not be made";
        else if (s.line->start_tested(&why)) s.line->start_relay(&why);
        if (!why.empty()) {
            say("station_line: " + s.name + ": " + why + "\n");
            status = 1;
            g_stop = 1;
        }
    }
    // The stations start a third of a period apart.
    const auto t0 = clock_type::now();
    for (int i = 0; i < stations; ++i)
        line[static_cast<size_t>(i)].next = t0 + std::chrono::milliseconds(1000L * every * i / stations);

    while (!g_stop) {
        const auto now = clock_type::now();
        for (Station& s : line) {
            if (s.phase == Phase::idle && now >= s.next) {
                ++s.unit;
                char serial[32];
                snprintf(serial, sizeof serial, "SLV-ST%d-%05d", static_cast<int>(&s - line.data()) + 1, s.unit % 100000);
                s.serial = serial;
                s.fault = fault_of(s.unit, static_cast<int>(&s - line.data()));
                s.line->eth.cut(s.fault == "Ethernet cable cut");
                s.line->tested.set_stick(1, s.fault != "no USB stick in port 1", true);
                say(s.name + ": unit " + s.serial + (s.fault.empty() ? "" : " (" + s.fault + ")") + "\n");
                s.started = now;
                s.proc = std::make_unique<bench::Process>(
                    host({"--port", s.line->pc.path(), "serial-number", "set", s.serial}, 60000));
                s.phase = Phase::naming;
            } else if (s.phase != Phase::idle && s.proc->wait(0)) {
                const bench::RunResult r = s.proc->result();
                if (s.phase == Phase::naming && r.exited && r.status == 0) {
                    s.proc = std::make_unique<bench::Process>(
                        host({"--db", db, "--station", s.name, "--port", s.line->pc.path(), "run"}, 300000));
                    s.phase = Phase::testing;
                    continue;
                }
                const std::string summary = line_with(r.out, "Summary:");
                say(s.name + ": " + s.serial + ": " + (summary.empty() ? r.err : summary + "\n"));
                s.proc.reset();
                s.phase = Phase::idle;
                s.next = std::max(s.started + std::chrono::seconds(every), now + std::chrono::seconds(3));
            }
        }
        if (serve->wait(100)) {
            // Ctrl-C on a terminal reaches serve too.
            if (!g_stop) {
                say("station_line: serve ended\n" + serve->err());
                status = 1;
            }
            break;
        }
    }
    say("station_line: stopping\n");
    for (Station& s : line)
        if (s.proc) s.proc->stop();
    serve->signal(SIGTERM);
    if (!serve->wait(10000)) serve->stop();
    return status;
}
