// bench_check_host: the production line's host program. Drives a Golden
// unit's relay over a serial port: brings it into its relay service, starts
// the Golden test run and shows its verdicts as they arrive, keeps a record
// of every run, and sends single requests through the relay.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "console.h"
#include "requests.h"
#include "std_fds.h"
#include "store_commands.h"
#ifdef HOST_WEB_VIEW
#include "web_logic.h"
#include "web_server.h"
#endif

namespace {

constexpr const char* kProgram = "bench_check_host";

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

int usage_error(const std::string& why) {
    err_line(std::string(kProgram) + ": " + why);
    err_line(std::string("Run ") + kProgram + " --help for the commands.");
    return kExitUsage;
}

bool confirmed(const std::string& port) {
    out_line("Power off the Golden unit on " + port + "? Type yes to confirm (60 s):");
    std::string reply;
    return read_stdin_line(&reply, 64, 60000) && is_confirmation(reply);
}

// Lets standard output take what is queued (at most 5 s, 1 s after a
// signal) and tells on standard error how many lines it never showed.
void finish_output() {
    static bool done = false;
    if (done) return;
    done = true;
    flush_output(pending_signal() != 0 ? 1000 : 5000);
    const size_t dropped = output_lines_dropped();
    const std::string why = stdout_failure().empty() ? "blocked for a while" : stdout_failure();
    if (dropped > 0)
        err_line(std::string(kProgram) + ": " + std::to_string(dropped) + " lines of output were not shown (standard output " +
                 why + "); the record holds every line of a run");
}

int run_program(int argc, char** argv) {
    CLI::App app{"Drives a Golden unit's relay service over a serial port: runs the production test with live "
                 "verdicts and a record of each run, and sends single requests to the tested unit through the relay.",
                 kProgram};
    app.set_version_flag("--version", std::string(kProgram) + " " + HOST_VERSION);
    app.footer(
        "The Golden unit must answer the link check within 2 s and, while it still listens, the test-mode request "
        "within 15 s; during a run at most 60 s may pass between two lines.\n"
        "Limits: a line keeps its first 4096 bytes (a longer one is marked cut, and its step never passes); a run "
        "holds at most 2000 lines and 200 steps (more: the run stops with status 2, its record marked flooded).\n"
        "Exit status: 0 every step passed (or the command succeeded), 1 a step failed or was dead (or the answer was "
        "negative, the serial number is unknown, a record was refused), 2 the Golden unit could not be reached, did "
        "not answer in time, its port hung up or the run flooded it (or the database cannot be used), 3 the run was "
        "not stored in the database (its JSON record keeps it for import), 64 usage error, 130 interrupted.\nSee "
        "bench_check_host(1).");
    app.require_subcommand(0, 1);
    app.fallthrough();

    std::string port = "/dev/ttyUSB0";
    app.add_option("--port", port, "Serial port wired to the Golden unit's FTDIB")->capture_default_str();
    std::string db = default_db_target();
    app.add_option("--db", db,
                   "The line's database: an SQLite file, or a PostgreSQL server (postgresql://..., postgres://... or "
                   "key=value ...); default $BENCH_CHECK_DB, else records/line.db")
        ->capture_default_str();
    std::string station = default_station();
    app.add_option("--station", station, "This station's name in every record (default: the host name)")
        ->capture_default_str();

    run_options run_opts;
    run_opts.tool_version = HOST_VERSION;
    CLI::App* run = app.add_subcommand("run", "Run the production test on the Golden unit and record it");
    run->add_option("--record-dir", run_opts.record_dir, "Folder of the JSON records")->capture_default_str();
    run->add_option("--junit", run_opts.junit_path, "Also write a JUnit XML report to this file");

    std::vector<std::string> import_paths;
    CLI::App* import = app.add_subcommand("import", "Store JSON records (files, or folders of *.json) in the database");
    import->add_option("PATH", import_paths, "A record file or a folder of them")->required();

    std::string history_serial;
    bool history_json = false;
    CLI::App* history = app.add_subcommand("history", "Every stored run of one unit, newest first");
    history->add_option("SERIAL", history_serial, "The unit's serial number")->required();
    history->add_flag("--json", history_json, "Print JSON");

    yield_options yield_opts;
    std::string yield_station;
    CLI::App* yield = app.add_subcommand("yield", "Yield figures over the stored runs of a window");
    yield->add_option("--since", yield_opts.since, "First day (YYYY-MM-DD, UTC) or time (YYYY-MM-DDTHH:MM[:SS]) taken");
    yield->add_option("--until", yield_opts.until, "Last day taken, or the time the window ends (not taken)");
    CLI::Option* yield_station_opt = yield->add_option("--station", yield_station, "Only this station's runs");
    yield->add_flag("--json", yield_opts.json, "Print JSON");

    std::string listen = "127.0.0.1:8080";
    std::string server_name;
    bool allow_start = false;
    CLI::App* serve = app.add_subcommand(
        "serve", "Serve the station view: every station's run live, verdicts, history and yield, in a browser");
    serve->add_option("--listen", listen, "Address and port to listen on (ADDR:PORT; port 0: any free one)")
        ->capture_default_str();
    serve->add_option("--server-name", server_name,
                      "A further name the pages may be asked for by (the Host header: NAME or NAME:PORT); without "
                      "it, only the address listened on");
    serve->add_flag("--allow-start", allow_start,
                    "Add a Start button that runs the production test on --port (POST /api/runs, with the page's "
                    "token); needs --port");
    serve->footer(
        "Limits: at most 256 live pages and 64 requests in progress at once, and 2048 clients still sending their "
        "request (a further one is answered 503 with Retry-After); a request's line and headers within 5 s of "
        "connecting and at most 8192 bytes (431), its body within 5 s more and at most 4096 bytes (413); a live "
        "page that stops reading is dropped (5 s write time-out, or 4096 events (16 MiB) behind). Without "
        "--allow-start every POST is refused (403).");

    CLI::App* serial = app.add_subcommand("serial-number", "Read the tested unit's serial number");
    std::string serial_text;
    CLI::App* serial_set = serial->add_subcommand("set", "Store a serial number (at most 16 characters)");
    serial_set->add_option("TEXT", serial_text, "The serial number")->required();

    CLI::App* mac = app.add_subcommand("mac", "Read the tested unit's MAC address");
    CLI::App* versions = app.add_subcommand("versions", "Check the tested unit's software versions");

    CLI::App* hbm = app.add_subcommand("hbm", "Start or stop hbm_test on the tested unit");
    hbm->require_subcommand(1, 1);
    CLI::App* hbm_start = hbm->add_subcommand("start", "Start hbm_test (ARGS: at most 7 characters in all)");
    hbm_start->prefix_command();
    hbm_start->allow_extras();
    hbm_start->fallthrough(false);
    CLI::App* hbm_stop = hbm->add_subcommand("stop", "Stop hbm_test");

    CLI::App* gpo = app.add_subcommand("gpo", "Toggle the tested unit's general-purpose outputs");
    CLI::App* link_mark = app.add_subcommand("link-mark", "Run the Golden unit's CAN link-mark test");
    CLI::App* power_off = app.add_subcommand("power-off", "Power the Golden unit off");
    bool yes = false;
    power_off->add_flag("--yes,-y", yes, "Do not ask for confirmation");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e, std::cout, std::cerr);
        std::cout.flush();
        std::cerr.flush();
        return code == 0 ? kExitOk : kExitUsage;
    }

    // Usage checks that need no port.
    if (app.get_subcommands().empty())
        return usage_error(
            "a command is required: run, import, history, yield, serve, serial-number, mac, versions, hbm, gpo, link-mark or "
            "power-off");
    // The database's commands need no port.
    if (import->parsed()) {
        const int status = command_import(db, station, import_paths);
        finish_output();
        return status;
    }
    if (serve->parsed()) {
        if (allow_start && app.get_option("--port")->count() == 0)
            return usage_error("serve --allow-start needs --port (the Golden unit's port that Start runs on)");
#ifdef HOST_WEB_VIEW
        web::serve_options o;
        o.db = db;
        o.station = station;
        o.show_own_station = app.get_option("--station")->count() > 0;
        o.server_name = server_name;
        o.port = port;
        o.allow_start = allow_start;
        o.log_dir = run_opts.record_dir;
        if (!web::parse_listen(listen, &o.host, &o.listen_port))
            return usage_error("--listen " + display_text(listen) + " is not ADDR:PORT");
        const int status = web::command_serve(o);
        finish_output();
        return status;
#else
        err_line(std::string(kProgram) + ": this build has no database and no station view (serve)");
        return kExitNoAnswer;
#endif
    }
    if (history->parsed()) return command_history(db, history_serial, history_json);
    if (yield->parsed()) {
        if (yield_station_opt->count() > 0) yield_opts.station = yield_station;
        return command_yield(db, yield_opts);
    }
    const std::string hbm_args = joined(hbm_start->remaining());
    std::string why;
    if (serial_set->parsed() && !check_serial_text(serial_text, &why)) return usage_error(why + "; refused");
    if (hbm_start->parsed() && !check_hbm_args(hbm_args, &why)) return usage_error(why + "; refused");
    if (power_off->parsed() && !yes && !confirmed(port)) {
        out_line("Power-off not confirmed; nothing sent.");
        return kExitFailed;
    }

    db_run_sink sink(db);
    run_opts.station = station;
    run_opts.sink = database_sink(&sink);
    if (run->parsed() && run_opts.sink != nullptr) sink.connect();
    host_session s;
    s.colour = stdout_is_terminal();
    if (!link_open(port, &s.link, &why)) {
        err_line(std::string(kProgram) + ": " + why + " (the Golden unit cannot be reached)");
        return kExitNoAnswer;
    }
    int status = kExitUsage;
    if (run->parsed()) status = command_run(s, run_opts);
    else if (serial_set->parsed()) status = command_serial_set(s, serial_text);
    else if (serial->parsed()) status = command_serial_read(s);
    else if (mac->parsed()) status = command_mac(s);
    else if (versions->parsed()) status = command_versions(s);
    else if (hbm_start->parsed()) status = command_hbm_start(s, hbm_args);
    else if (hbm_stop->parsed()) status = command_hbm_stop(s);
    else if (gpo->parsed()) status = command_gpo(s);
    else if (link_mark->parsed()) status = command_link_mark(s);
    else if (power_off->parsed()) status = command_power_off(s);
    link_close(&s.link);
    finish_output();
    // A read's answer is its printed line: when that reached nobody, the
    // read did not succeed. (A run's result is its record.)
    const bool answer_printed = (serial->parsed() && !serial_set->parsed()) || mac->parsed();
    if (answer_printed && status == kExitOk && !stdout_failure().empty()) {
        err_line(std::string(kProgram) + ": the answer could not be written to standard output (" + stdout_failure() +
                 ")");
        status = kExitFailed;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned reopened = 0;
    ensure_std_fds(&reopened);
    if ((reopened & kStdoutReopened) != 0) note_stdout_closed();
    install_signal_handlers();
    int status = kExitFailed;
    try {
        status = run_program(argc, argv);
    } catch (const std::exception& e) {
        err_line(std::string(kProgram) + ": " + e.what());
    }
    finish_output();
    return status;
}
