// bench_check_host: the production line's host program. Drives a Golden
// unit's relay over a serial port: brings it into its relay service, starts
// the Golden test run and shows its verdicts as they arrive, keeps a record
// of every run, and sends single requests through the relay.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "console.h"
#include "guards.h"
#include "record_rules.h"
#include "requests.h"
#include "spool.h"
#include "station_config.h"
#include "std_fds.h"
#include "store_commands.h"
#include "test_mode.h"
#ifdef HOST_WEB_VIEW
#include "web_logic.h"
#include "web_server.h"
#endif

namespace {

constexpr const char* kProgram = "bench_check_host";

// The separator is chosen by whether text is still empty, so no space leads the result: {"-t",
// "5"} gives "-t 5", and an empty list gives "". run_program uses it on the words after "hbm
// start", so the joining spaces count toward the length that check_hbm_args sees.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// Message text kept by hand beside the subcommands that run_program declares; a command added
// there has to be named here too, or the "unknown command" and "a command is required" messages
// leave it out.
const char* const kCommands =
    "run, import, history, yield, spool, serve, serial-number, mac, versions, hbm, gpo, link-mark, power-off, "
    "tested-test-mode or config";

// One line: the reason, and where the command's help is.
int usage_error(const std::string& why, const std::string& command = "") {
    // With why "x; refused" and command "hbm start" the line ends in "x; refused (see
    // bench_check_host hbm start --help)"; without a command it points to the program's own help.
    err_line(std::string(kProgram) + ": " + why + " (see " + kProgram + (command.empty() ? "" : " " + command) +
             " --help)");
    return kExitUsage;
}

// The words of the innermost command that was parsed ("hbm start"), or "".
std::string parsed_command(const CLI::App& app) {
    // Walks down from the program to the deepest subcommand marked as parsed, adding one name per
    // level. For "hbm start" the first pass adds "hbm", the second " start", and the third finds
    // nothing below and returns.
    std::string words;
    const CLI::App* at = &app;
    for (;;) {
        // The filter makes the library search the declared subcommands of this level, and it is
        // also the form that works through a const App pointer.
        const std::vector<const CLI::App*> subs = at->get_subcommands([](const CLI::App* a) { return a->parsed(); });
        if (subs.empty()) return words;
        at = subs.front();
        words += (words.empty() ? "" : " ") + at->get_name();
    }
}

// The message for an option parser's error: an unknown command and a
// command that needs an action are named as such.
std::string parse_error_text(const CLI::App& app, const CLI::ParseError& e, const CLI::App* hbm) {
    // The words the parser could not place. The tests below go from the most specific message to
    // the library's own text, so their order decides what the operator reads.
    const std::vector<std::string> rest = app.remaining();
    // rfind with position 0 looks at the first character alone. A leftover "runn" is therefore
    // reported as an unknown command, while a leftover "--prot" is an unknown option and keeps the
    // library's message.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && app.get_subcommands().empty() && !rest.empty() &&
        rest.front().rfind('-', 0) != 0)
        return "unknown command '" + display_text(rest.front()) + "'; the commands are " + kCommands;
    // hbm requires one action, so a missing or misspelt one raises a parse error with hbm itself
    // already parsed. "hbm restart" then gives "hbm needs an action: hbm start|stop ('restart' is
    // neither)".
    if (hbm->parsed() && hbm->get_subcommands().empty())
        return "hbm needs an action: hbm start|stop" +
               (rest.empty() ? std::string() : " ('" + display_text(rest.front()) + "' is neither)");
    return display_text(e.what());
}

// --db names an address of some other kind (a mistyped postgresql://):
// the scheme, else "".
std::string foreign_scheme(const std::string& target) {
    const size_t sep = target.find("://");
    if (sep == std::string::npos || sep == 0) return "";
    const std::string scheme = target.substr(0, sep);
    // The cast to unsigned char is required: isalpha and isalnum are undefined for negative
    // values, which a plain char holding a non-ASCII byte can have.
    if (!isalpha(static_cast<unsigned char>(scheme[0]))) return "";
    for (char c : scheme)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '-') return "";
    // The comparison is case-sensitive and exact; the two PostgreSQL spellings yield "" because
    // they are not foreign, and anything else that is well formed comes back with its "://".
    return scheme == "postgresql" || scheme == "postgres" ? "" : scheme + "://";
}

// Such an address as messages show it: a password in it hidden.
std::string shown_address(const std::string& target) {
    std::string t = target;
    // Needs a target that contains "://"; run_program meets this by calling it after
    // foreign_scheme has returned a scheme.
    const size_t from = t.find("://") + 3;
    const size_t at = t.find('@', from);
    const size_t colon = t.find(':', from);
    if (at != std::string::npos && colon < at) t.replace(colon + 1, at - colon - 1, "***");
    // Also hides a password given as a parameter: "?password=abc&x=1" becomes "?password=***&x=1".
    // The search resumes 9 characters on, the length of "password=", so it moves past the match
    // just handled and the loop ends.
    for (size_t q = t.find("password="); q != std::string::npos; q = t.find("password=", q + 9)) {
        const size_t e = t.find('&', q);
        t.replace(q + 9, (e == std::string::npos ? t.size() : e) - q - 9, "***");
    }
    return t;
}

// A read that fails within the 60000 ms and a reply that is_confirmation rejects both count as no.
// run_program then sends nothing and does not even open the port.
bool confirmed(const std::string& port) {
    out_line("Power off the Golden unit on " + port + "? Type yes to confirm (60 s):");
    std::string reply;
    return read_stdin_line(&reply, 64, 60000) && is_confirmation(reply);
}

// Lets standard output take what is queued (at most 5 s, 1 s after a
// signal) and tells on standard error how many lines it never showed.
void finish_output() {
    // Several paths of run_program call this before they return, and main calls it once more for
    // the rest (history, yield, usage errors, exceptions). The flag makes the second call do
    // nothing, so the wait and the message are not repeated.
    static bool done = false;
    if (done) return;
    done = true;
    flush_output(pending_signal() != 0 ? 1000 : 5000);
    // Counted after the flush, because lines still queued before it may yet be shown.
    const size_t dropped = output_lines_dropped();
    const std::string why = stdout_failure().empty() ? "blocked for a while" : stdout_failure();
    if (dropped > 0)
        err_line(std::string(kProgram) + ": " + std::to_string(dropped) + " lines of output were not shown (standard output " +
                 why + "); the record holds every line of a run");
}

// The configuration file: --config, else $BENCH_CHECK_CONFIG, else the
// station's file when it exists ("" for none). Its settings fill what the
// command line left out. The exit status when it cannot be used, else -1.
// A run that serve starts reads the same file, or none as well.
int load_config(const std::string& path, bool explicit_path, station_config* c, bool* loaded) {
    *loaded = false;
    // Cleared before anything can fail, so each early return leaves the variable set and empty,
    // which default_config_path reads as "no file". The path goes back in at the end, once the
    // file has been loaded. run_program has already read the old value by then.
    setenv("BENCH_CHECK_CONFIG", "", 1);
    if (path.empty()) return -1;
    config_fault fault;
    switch (load_station_config(path, c, &fault)) {
    case config_status::ok: break;
    // A missing file is an error when somebody named it, by --config or the environment. When the
    // path is just the built-in default, the station simply has no file and the program goes on.
    case config_status::missing:
        if (!explicit_path) return -1;
        err_line(std::string(kProgram) + ": " + path + ": " + fault.message);
        return kExitUsage;
    case config_status::unreadable:
    case config_status::too_large:
        err_line(std::string(kProgram) + ": " + path + ": " + fault.message);
        return kExitUsage;
    // Ends with kExitNoAnswer where the other faults end with kExitUsage: the config command's
    // help gives a password that others may read a status of its own.
    case config_status::exposed:
        err_line(std::string(kProgram) + ": " + path + " " + fault.message);
        return kExitNoAnswer;
    // Here the fault has a line number, so the message takes the form path:line: reason, and the
    // operator can go straight to the bad setting.
    case config_status::bad:
        err_line(std::string(kProgram) + ": " + path + ":" + std::to_string(fault.line) + ": " + fault.message);
        return kExitUsage;
    }
    *loaded = true;
    setenv("BENCH_CHECK_CONFIG", path.c_str(), 1);
    return -1;
}

// $BENCH_CHECK_CONFIG set and empty: no file.
std::string default_config_path(bool* explicit_path) {
    // Three cases: unset gives the default path with the flag false, set and empty gives "" with
    // the flag false, and a value gives that path with the flag true. load_config uses the flag to
    // decide whether a missing file is an error.
    const char* env = getenv("BENCH_CHECK_CONFIG");
    *explicit_path = env != nullptr && *env != '\0';
    if (env != nullptr && *env == '\0') return "";
    return *explicit_path ? env : kDefaultConfigPath;
}

// Works in stages whose order matters: declare the options, parse, merge the configuration file,
// check names and values, serve the commands that need no Golden unit, and only then open the port
// for the rest. A usage error is thus found before anything is sent to a unit. Returns the exit
// status; exceptions go to main.
int run_program(int argc, char** argv) {
    CLI::App app{"Drives a Golden unit's relay service over a serial port: runs the production test with live "
                 "verdicts and a record of each run, and sends single requests to the tested unit through the relay.",
                 kProgram};
    app.set_version_flag("--version", std::string(kProgram) + " " + HOST_VERSION);
    const std::string see = "\nSee bench_check_host(1).";
    const std::string link_limits =
        "The Golden unit must answer the link check within 2 s and, while it still listens, the test-mode request "
        "within 15 s";
    const std::string signals = "130 interrupted (129 on SIGHUP, 143 on SIGTERM)";
    const std::string db_wait = "the database is waited for at most 10 s (a lock, a connection)";
    const std::string line_limits =
        "Limits: a line keeps its first 4096 bytes (a longer one is marked cut, and its step never passes); a run "
        "holds at most 2000 lines and 200 steps (more: the run stops with status 2, its record marked flooded).\n";
    app.footer(
        link_limits + "; during a run at most 60 s may pass between two lines.\n" + line_limits +
        "Exit status: 0 every step passed (or the command succeeded), 1 a step failed or was dead (or the answer was "
        "negative, the serial number is unknown, a record was refused), 2 the Golden unit could not be reached, did "
        "not answer in time, its port hung up or the run flooded it (or, for import, history, yield, spool and "
        "serve, the database cannot be used), 3 the run was not stored in the database (its JSON record waits in "
        "RECORD-DIR/spool for the station's next run), 64 usage error, " + signals +
        ".\nLimits: --station and --port 1 to 1024 bytes, one line; the database's connection waited for at most 1 s "
        "before a run starts (then the run starts anyway), the database at most 10 s at a run's end (0.5 s after "
        "Ctrl-C); import takes records within a run's limits.\nEach command's --help gives its own "
        "options, limits and statuses." + see);
    // No command at all is let through the parser, so that run_program can answer with its own
    // message listing the commands. More than one is not accepted.
    app.require_subcommand(0, 1);
    // Lets the program's options stand after the command as well, as in "run --port DEVICE".
    // Subcommands inherit this setting when they are created, so it has to come before the first
    // add_subcommand.
    app.fallthrough();

    bool config_explicit = false;
    // Taken before parsing, so that it serves as the value when --config is absent. The flag that
    // goes with it is worked out again after parsing if --config was given.
    std::string config_path = default_config_path(&config_explicit);
    CLI::Option* config_opt =
        app.add_option("--config", config_path,
                       "The station's configuration file (key = value lines, at most 4096 bytes each and 64 KiB in all; see "
                       "solvane-station.conf(5)); the "
                       "command line wins over it; \"\" for none. Default: $BENCH_CHECK_CONFIG (set and empty: none), else " +
                           std::string(kDefaultConfigPath) + " when it exists")
        ->type_name("FILE");
    // Empty means that no such port is wired: run then skips the tested unit's step, and
    // tested-test-mode refuses to start.
    std::string tested_port;
    app.add_option("--tested-port", tested_port,
                   "Serial port wired to the tested unit's console (FTDIB): run and tested-test-mode first bring "
                   "the tested unit into test mode there")
        ->type_name("DEVICE");

    std::string port = "/dev/ttyUSB0";
    app.add_option("--port", port, "Serial port wired to the Golden unit's FTDIB")
        ->capture_default_str()
        ->type_name("DEVICE");
    std::string db = default_db_target();
    app.add_option("--db", db,
                   "The line's database: an SQLite file, or a PostgreSQL server (postgresql://..., postgres://... or "
                   "key=value ...); default $BENCH_CHECK_DB, else records/line.db")
        ->capture_default_str()
        ->type_name("URL");
    std::string station = default_station();
    // The option is kept in a variable because yield must tell a station that was typed from the
    // default name, and the string alone cannot show that.
    CLI::Option* station_opt =
        app.add_option("--station", station,
                       "This station's name in every record (default: the host name); with yield, only its runs")
            ->capture_default_str()
            ->type_name("NAME");

    // What the commands that talk to the Golden unit share.
    const std::string one_shot_footer =
        link_limits + "; an answer that the relay passes on from the tested unit within 10 s (15 s for gpo).\n"
        "Exit status: 0 the command succeeded, 1 the answer was negative, 2 the Golden unit could not be reached, "
        "did not answer in time or its port hung up, 64 usage error, " + signals + "." + see;

    run_options run_opts;
    run_opts.tool_version = HOST_VERSION;
    CLI::App* run = app.add_subcommand("run", "Run the production test on the Golden unit and record it");
    run->add_option("--record-dir", run_opts.record_dir, "Folder of the JSON records")
        ->capture_default_str()
        ->type_name("DIR");
    run->add_option("--junit", run_opts.junit_path, "Also write a JUnit XML report to this file")->type_name("FILE");
    run->footer(link_limits + "; during a run at most 60 s may pass between two lines, and a run may last 15 "
                "minutes.\n" + line_limits +
                "Exit status: 0 every step passed, 1 a step failed or was dead (or a record could not be written), 2 "
                "the Golden unit could not be reached, did not answer in time, its port hung up or the run flooded it, "
                "3 the run was not stored in the database (its JSON record keeps it, and the message gives the import "
                "command), 64 usage error, " + signals + "." + see);

    bool spool_store = false;
    CLI::App* spool = app.add_subcommand(
        "spool", "List the records waiting to be stored (RECORD-DIR/spool) and those the database refused");
    spool->add_option("--record-dir", run_opts.record_dir, "Folder of the JSON records")
        ->capture_default_str()
        ->type_name("DIR");
    spool->add_flag("--store", spool_store, "Store what waits first (and close runs whose program is gone)");
    spool->footer("Limits: " + db_wait + ".\nExit status: 0 the list was printed (and, with --store, everything "
                  "waiting was stored or set aside), 2 the database cannot be used, 3 a record could not be stored "
                  "(it waits still), 64 usage error, " + signals + "." + see);

    std::vector<std::string> import_paths;
    CLI::App* import = app.add_subcommand("import", "Store JSON records (files, or folders of *.json) in the database");
    import->add_option("PATH", import_paths, "A record file or a folder of them")->required()->type_name("");
    import->footer("Limits: a record file of at most " + std::to_string(kRecordBytesMax >> 20) + " MiB; " + db_wait +
                   ".\nExit status: 0 every record is stored (new or already), 1 a record was refused, 2 the "
                   "database cannot be used, 3 a record could not be stored (those before it are), 64 usage error, " +
                   signals + "." + see);

    std::string history_serial;
    bool history_json = false;
    CLI::App* history = app.add_subcommand("history", "Every stored run of one unit, newest first");
    history->add_option("SERIAL", history_serial, "The unit's serial number")->required()->type_name("");
    history->add_flag("--json", history_json, "Print JSON");
    history->footer("Limits: " + db_wait +
                    ".\nExit status: 0 runs were found, 1 no run of SERIAL is stored (or the output could not be "
                    "written), 2 the database cannot be used, 64 usage error." + see);

    yield_options yield_opts;
    // Separate from the program's station, which holds a default name. Sharing one variable would
    // silently narrow the figures to this station when nobody asked for that.
    std::string yield_station;
    CLI::App* yield = app.add_subcommand("yield", "Yield figures over the stored runs of a window");
    yield->add_option("--since", yield_opts.since, "First day (YYYY-MM-DD, UTC) or time (YYYY-MM-DDTHH:MM[:SS]) taken")
        ->type_name("DATE");
    yield->add_option("--until", yield_opts.until, "Last day taken, or the time the window ends (not taken)")
        ->type_name("DATE");
    CLI::Option* yield_station_opt =
        yield->add_option("--station", yield_station, "Only this station's runs")->type_name("NAME");
    yield->add_flag("--json", yield_opts.json, "Print JSON");
    yield->footer("Without --since and --until the window is every stored run; the text output names it.\n"
                  "Limits: " + db_wait +
                  ".\nExit status: 0 the figures were printed, 1 the output could not be written, 2 the database "
                  "cannot be used, 64 usage error (a DATE that is not a date)." + see);

    // Becomes true when the command line or the file names a port. The built-in default does not
    // count, so serve --allow-start cannot offer a Start button on a port nobody chose.
    bool port_given = false;
    // Filled when the settings are merged, from the built-in guard or the file's. Both calls of
    // bring_tested_into_test_mode come after that point, and must stay there.
    uint8_t tested_guard[8] = {};
    std::string listen = "127.0.0.1:8080";
    std::string server_name;
    bool allow_start = false;
    CLI::App* serve = app.add_subcommand(
        "serve", "Serve the station view: every station's run live, verdicts, history and yield, in a browser");
    serve->add_option("--listen", listen, "Address and port to listen on (ADDR:PORT; port 0: any free one)")
        ->capture_default_str()
        ->type_name("ADDR:PORT");
    serve->add_option("--server-name", server_name,
                      "A further name the pages may be asked for by (the Host header: NAME or NAME:PORT); without "
                      "it, only the address listened on")
        ->type_name("NAME");
    serve->add_flag("--allow-start", allow_start,
                    "Add a Start button that runs the production test on --port (POST /api/runs, with the page's "
                    "token); needs --port, which has no default here");
    serve->footer(
        "Limits: at most 256 live pages and 64 requests in progress at once, and 2048 clients still sending their "
        "request (a further one is answered 503 with Retry-After; a request past the 64 waits up to 3 s for a "
        "place, at most 1024 of them); a request's line and headers within 5 s of "
        "connecting and at most 8192 bytes (431), its body within 5 s more and at most 4096 bytes (413); a live "
        "page that stops reading is dropped (5 s write time-out, or 4096 events (16 MiB) behind). Without "
        "--allow-start every POST is refused (403).\nExit status: 0 ended by SIGINT or SIGTERM, 2 the database "
        "cannot be used or the address cannot be listened on, 64 usage error." + see);

    CLI::App* serial = app.add_subcommand("serial-number", "Read the tested unit's serial number");
    serial->footer(one_shot_footer);
    std::string serial_text;
    CLI::App* serial_set = serial->add_subcommand("set", "Store a serial number (at most 16 characters)");
    serial_set->add_option("SERIAL", serial_text, "The serial number: 1 to 16 printable ASCII characters")
        ->required()
        ->type_name("");
    serial_set->footer(one_shot_footer);

    CLI::App* mac = app.add_subcommand("mac", "Read the tested unit's MAC address");
    CLI::App* versions = app.add_subcommand("versions", "Check the tested unit's software versions");

    CLI::App* hbm = app.add_subcommand("hbm", "Start or stop hbm_test on the tested unit");
    // Exactly one action is required, so plain "hbm" is a parse error, which parse_error_text puts
    // into words.
    hbm->require_subcommand(1, 1);
    CLI::App* hbm_start = hbm->add_subcommand("start", "Start hbm_test (ARGS: at most 7 characters in all)");
    // From the first word it does not recognise, the rest of the line is kept as arguments for
    // hbm_test, dashes included. With fallthrough off, a word such as --port is not handed up to
    // the program either, so the program's own options belong before "hbm start".
    hbm_start->prefix_command();
    hbm_start->allow_extras();
    hbm_start->fallthrough(false);
    CLI::App* hbm_stop = hbm->add_subcommand("stop", "Stop hbm_test");

    CLI::App* gpo = app.add_subcommand("gpo", "Toggle the tested unit's general-purpose outputs");
    CLI::App* link_mark = app.add_subcommand("link-mark", "Run the Golden unit's CAN link-mark test");
    CLI::App* power_off = app.add_subcommand("power-off", "Power the Golden unit off");
    bool yes = false;
    power_off->add_flag("--yes,-y", yes, "Do not ask for confirmation");
    // hbm_start and hbm_stop are listed beside hbm because each has its own --help page;
    // serial-number and its set got the same footer where they were declared.
    for (CLI::App* c : {mac, versions, hbm, hbm_start, hbm_stop, gpo, link_mark}) c->footer(one_shot_footer);
    power_off->footer("Asks for confirmation on standard input first (60 s), unless --yes is given.\n" +
                      one_shot_footer);

    CLI::App* tested_test_mode = app.add_subcommand(
        "tested-test-mode",
        "Bring the tested unit into test mode through its console (--tested-port): request 41 with guard A, then "
        "its service's ready announcement");
    tested_test_mode->footer("Limits: the link check's answer within 2 s; answer 42 within 40 s (the request is "
                             "sent again every 4 s); announcement 43 within 20 s after it.\n"
                             "Exit status: 0 the tested unit is in test mode, 2 it did not answer in time or its port "
                             "could not be used, 64 usage error, 130 interrupted (Ctrl-C), 143 terminated." +
                             see);
    CLI::App* config_cmd =
        app.add_subcommand("config", "Check the configuration file and show the settings in effect");
    config_cmd->footer("Exit status: 0 the file is sound (the settings in effect are printed, a password never), 2 "
                       "the file holds a password that others may read, 64 an unknown key or a bad value (its line "
                       "is named)." +
                       see);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // The library reports --help and --version by an exception too, with a success code. Any
        // other code is a real usage error and is told in one line.
        if (e.get_exit_code() != static_cast<int>(CLI::ExitCodes::Success))
            return usage_error(parse_error_text(app, e, hbm), parsed_command(app));
        // This text goes straight to the streams and not through out_line, so it is flushed here
        // and not by finish_output.
        app.exit(e, std::cout, std::cerr);  // --help, --version
        std::cout.flush();
        std::cerr.flush();
        return kExitOk;
    }

    station_config conf;
    // Overrides what the environment said: --config FILE makes a missing file an error, while
    // --config "" means no file, and load_config returns at its empty-path test.
    if (config_opt->count() > 0) config_explicit = !config_path.empty();
    bool config_used = false;
    // -1 means go on, with or without a file; zero or more is an exit status to end with.
    const int config_status_code = load_config(config_path, config_explicit, &conf, &config_used);
    if (config_status_code >= 0) return config_status_code;
    {
        // The values as parsed go into one structure, apply_station_config changes those that the
        // file may set, and the results are copied back to the same variables. Code below this
        // block therefore sees the settings in effect.
        station_settings st;
        st.db = db;
        st.station = station;
        st.port = port;
        st.listen = listen;
        st.record_dir = run_opts.record_dir;
        st.tested_port = tested_port;
        st.allow_start = allow_start;
        std::memcpy(st.guard_a, guard_a, sizeof st.guard_a);
        given_settings given;
        // count() tells an option that was typed from one that holds its default; the variable has
        // a value in both cases. These flags are what lets the command line win over the file.
        given.db = app.get_option("--db")->count() > 0;
        given.station = app.get_option("--station")->count() > 0;
        given.port = app.get_option("--port")->count() > 0;
        given.listen = serve->get_option("--listen")->count() > 0;
        given.record_dir = run->get_option("--record-dir")->count() > 0;
        given.tested_port = app.get_option("--tested-port")->count() > 0;
        given.allow_start = serve->get_option("--allow-start")->count() > 0;
        // A non-empty environment value is flagged on its own, since db already holds some default
        // and does not show where it came from.
        const char* env_db = getenv("BENCH_CHECK_DB");
        apply_station_config(conf, given, env_db != nullptr && *env_db != '\0', &st);
        db = st.db;
        station = st.station;
        port = st.port;
        port_given = given.port || conf.has_port;
        listen = st.listen;
        run_opts.record_dir = st.record_dir;
        tested_port = st.tested_port;
        allow_start = st.allow_start;
        std::memcpy(tested_guard, st.guard_a, sizeof tested_guard);
    }
    // Answered before the usage checks and before any database or port is opened, so the settings
    // can be shown on a station where neither works.
    if (config_cmd->parsed()) {
        out_line("Configuration: " + (config_used ? config_path : std::string("none")));
        // When the address holds a password the whole of it is withheld, not just the password.
        out_line("database = " + (database_holds_password(db) ? std::string("(holds a password, not shown)")
                                                                : display_text(db)));
        out_line("station = " + display_text(station));
        out_line("port = " + display_text(port));
        out_line("tested_port = " + (tested_port.empty() ? std::string("(none)") : display_text(tested_port)));
        out_line("listen = " + display_text(listen));
        out_line("record_dir = " + display_text(run_opts.record_dir));
        out_line(std::string("allow_start = ") + (allow_start ? "yes" : "no"));
        out_line(std::string("guard_a = ") + (conf.has_guard_a ? "from the file" : "built in"));
        finish_output();
        return kExitOk;
    }
    // Talks to the tested unit's own console port and not to --port, so it comes before the checks
    // and the opening of the Golden unit's port.
    if (tested_test_mode->parsed()) {
        if (tested_port.empty())
            return usage_error("tested-test-mode needs --tested-port (or tested_port in the configuration)");
        const int status = bring_tested_into_test_mode(tested_port, tested_guard);
        finish_output();
        return status;
    }

    // Usage checks that need no port.
    if (app.get_subcommands().empty()) return usage_error(std::string("a command is required: ") + kCommands);
    // The address is checked for these commands alone; one that does not use the database, such as
    // mac, is not stopped by a bad --db.
    const bool uses_db = run->parsed() || import->parsed() || history->parsed() || yield->parsed() || serve->parsed() ||
                         spool->parsed();
    if (uses_db && !foreign_scheme(db).empty()) {
        // One line and nothing made: a mistyped server address must not
        // become a local file of that name.
        err_line(std::string(kProgram) + ": --db " + display_text(shown_address(db)) + ": " + foreign_scheme(db) +
                 " is not a database this program opens (postgresql://, postgres://, key=value ... or an SQLite "
                 "file's path); nothing was opened");
        return kExitUsage;
    }
    // A required argument may still be given as "" or as blanks, which the parser accepts, so it
    // is refused here.
    if (history->parsed() && history_serial.find_first_not_of(" \t") == std::string::npos)
        return usage_error("history needs a serial number (SERIAL is empty)", "history");
    // Names kept in every record are checked before anything starts.
    {
        std::string why;
        if (!name_option_ok(station, "--station", &why)) return usage_error(why);
        if (!name_option_ok(port, "--port", &why)) return usage_error(why);
    }
    // The database's commands need no port.
    if (spool->parsed()) {
        const int status = command_spool(db, run_opts.record_dir, spool_store);
        finish_output();
        return status;
    }
    if (import->parsed()) {
        const int status = command_import(db, station, import_paths);
        finish_output();
        return status;
    }
    if (serve->parsed()) {
        if (allow_start && !port_given)
            return usage_error("serve --allow-start needs --port (the Golden unit's port that Start runs on)",
                               "serve");
#ifdef HOST_WEB_VIEW
        web::serve_options o;
        o.db = db;
        o.station = station;
        // Set when the command line or the file names a station; the default name alone does not
        // set it.
        o.show_own_station = app.get_option("--station")->count() > 0 || conf.has_station;
        o.server_name = server_name;
        o.port = port;
        o.allow_start = allow_start;
        o.log_dir = run_opts.record_dir;
        o.upkeep = serve_upkeep(db, run_opts.record_dir);
        // The callback captures this string by value, so it holds its own copy and does not depend
        // on the local variable.
        const std::string spool_dir = spool_dir_of(run_opts.record_dir);
        o.spool_counts = [spool_dir] { return spool_counts(spool_dir); };
        if (!web::parse_listen(listen, &o.host, &o.listen_port))
            return usage_error("--listen " + display_text(listen) + " is not ADDR:PORT", "serve");
        const int status = web::command_serve(o);
        finish_output();
        return status;
#else
        // The command is declared in every build, so one without HOST_WEB_VIEW still parses it and
        // explains here why it cannot run.
        err_line(std::string(kProgram) + ": this build has no database and no station view (serve)");
        return kExitNoAnswer;
#endif
    }
    if (history->parsed()) return command_history(db, history_serial, history_json);
    // Without either option yield_opts.station keeps its initial value: neither the default name
    // nor one from the configuration file is applied.
    if (yield->parsed()) {
        // yield's own --station before the program's.
        if (yield_station_opt->count() > 0) yield_opts.station = yield_station;
        else if (station_opt->count() > 0) yield_opts.station = station;
        return command_yield(db, yield_opts);
    }
    const std::string hbm_args = joined(hbm_start->remaining());
    std::string why;
    // Both texts are checked before the port is opened, so a refused one never reaches a unit. The
    // command functions rely on it: they copy into 8-byte messages.
    if (serial_set->parsed() && !check_serial_text(serial_text, &why))
        return usage_error(why + "; refused", "serial-number set");
    if (hbm_start->parsed() && !check_hbm_args(hbm_args, &why)) return usage_error(why + "; refused", "hbm start");
    // The question is asked for power-off without --yes only; the tests to its left keep other
    // commands from waiting on standard input.
    if (power_off->parsed() && !yes && !confirmed(port)) {
        out_line("Power-off not confirmed; nothing sent.");
        return kExitFailed;
    }

    // The fixture's step comes first: the tested unit serves before the
    // Golden unit's run needs it.
    if (run->parsed() && !tested_port.empty()) {
        // If the tested unit does not get into test mode, its status ends the program here: the
        // Golden unit's port is not opened, and no run or record begins.
        const int tested = bring_tested_into_test_mode(tested_port, tested_guard);
        if (tested != kExitOk) {
            finish_output();
            return tested;
        }
    }
    // Built for the single requests too, but connect() is called for a run alone. run_opts keeps a
    // plain pointer that leads back to this object, so it must live until command_run has
    // returned.
    db_run_sink sink(db, run_opts.record_dir);
    run_opts.station = station;
    run_opts.sink = database_sink(&sink);
    host_session s;
    s.colour = stdout_is_terminal();
    if (!link_open(port, &s.link, &why)) {
        err_line(std::string(kProgram) + ": " + why + " (the Golden unit cannot be reached)");
        return kExitNoAnswer;
    }
    // The port first: the database's connection (made while the run
    // starts) must never take the descriptor the unit needs.
    if (run->parsed() && run_opts.sink != nullptr) sink.connect();
    int status = kExitUsage;
    // The order of the first branches matters: "serial-number set" marks both serial_set and
    // serial as parsed, so set is tested first, or it would read the number instead of storing it.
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
    // The port is given back before finish_output, which may wait seconds for a blocked standard
    // output.
    link_close(&s.link);
    finish_output();
    // A read's answer is its printed line: when that reached nobody, the
    // read did not succeed. (A run's result is its record.)
    const bool answer_printed = (serial->parsed() && !serial_set->parsed()) || mac->parsed();
    // Tested after finish_output because a write error may first show during the flush. A
    // successful mac whose address could not be written therefore ends with kExitFailed, while gpo
    // or power-off keeps its status, since its effect is on the unit.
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
    // Has to come before anything opens a file: a new descriptor takes the lowest free number, so
    // with standard output closed the serial port could become descriptor 1 and receive the
    // program's messages.
    ensure_std_fds(&reopened);
    if ((reopened & kStdoutReopened) != 0) note_stdout_closed();
    install_signal_handlers();
    // This value stands when run_program throws, so an exception ends as a failure with its text
    // on standard error.
    int status = kExitFailed;
    try {
        status = run_program(argc, argv);
    } catch (const std::exception& e) {
        err_line(std::string(kProgram) + ": " + e.what());
    }
    // Reached on every ordinary way out of run_program and after a caught exception; it does
    // nothing if the output has been finished already.
    finish_output();
    return status;
}
