/*
 * Carries out the commands that need an open link to the Golden unit and turns their outcomes into
 * exit statuses. Each command first calls ensure_service, then sends its requests with ask, and
 * hands an outcome it cannot go on from to report_outcome. The production run goes further: it
 * reads lines until the end notification or a fault, collects them in one run_record, writes that
 * to disk through write_file_atomic and tells the optional sink at fixed points along the way. The
 * host_session is shared by these steps and carries the link as well as the awaited text and time
 * limit that a later error line reports.
 */
#include "commands.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "records.h"
#include "requests.h"
#include "run_log.h"
#include "util.h"

namespace {

using namespace codes;

std::string code_text(uint8_t code) { return std::to_string(code); }

// Builds the phrase that tells what was being waited for: 42, 41 and "test-mode" give "answer 42
// to test-mode request 41".
std::string answer_awaited(uint8_t answer, uint8_t request, const char* what) {
    return "answer " + code_text(answer) + " to " + what + " request " + code_text(request);
}

// Added for requests that the relay passes on, so that a time-out points to the tested unit as
// well. Requests the Golden unit handles itself, such as the run's start or power-off, go without
// it.
std::string forwarded(const std::string& awaited) {
    return awaited + "; the relay answers only when the tested unit answers it";
}

// write may take part of the data, so the loop goes on from done. An interrupted call is repeated;
// a result of 0 counts as failure, or the loop might never end.
bool write_all(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Longest file name; the temporary file's name ends with kTempSuffix.
constexpr size_t kNameMax = 255;
// mkostemp needs the six X at the very end. The suffix has 11 bytes, so with the leading dot the
// name is cut to 255 - 1 - 11 = 243 bytes and the whole stays within kNameMax.
const std::string kTempSuffix = ".tmp-XXXXXX";

// The number goes before the extension: "a.json" with 2 gives "a-2.json". A name without a dot, or
// with its last dot in front, has no extension, so ".x" gives ".x-2".
std::string with_suffix(const std::string& name, int n) {
    if (n <= 1) return name;
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    return stem + "-" + std::to_string(n) + ext;
}

// What the live view says for a step closed without a verdict line of its own.
std::string closed_text(const step_result& r) {
    if (r.truncated) return r.name + " (a line of it was cut at " + std::to_string(kLineMax) + " bytes)";
    return r.name + (r.word == verdict::dead ? " (no verdict before the next step)" : " (no failure reported)");
}

// Takes a received line into the run's log, then shows it in the live view
// (after the steps it closed that have no line of their own).
void log_and_show_line(const host_session& s, double at_s, const link_message& m, run_log& log) {
    // One received line can close earlier steps as well as its own, and log_line returns them
    // together.
    const std::vector<step_result> closed = log_line(log, m.raw, at_s, m.truncated);
    if (log.flooded) return;
    const step_result* own = nullptr;
    for (const step_result& r : closed) {
        // A step whose text is this very line is shown below as the line itself. The others have
        // no line of their own in the view, so they are printed first, in the order they were
        // closed.
        if (r.line != m.raw) out_line(format_run_line(at_s, r.word, closed_text(r), s.colour));
        else own = &r;
    }
    std::string text = line_text(m.raw);
    if (text.empty()) return;
    if (m.truncated) text += " [cut at " + std::to_string(kLineMax) + " bytes]";
    const bool status = m.raw.compare(0, 5, "$SLV:") == 0;
    // The verdict comes from the step this line closed, if there is one. Otherwise a whole "$SLV:"
    // line is classified by itself, and a cut line or ordinary text is shown without a verdict.
    const verdict word = own != nullptr ? own->word : status && !m.truncated ? classify_line(line_text(m.raw)).word
                                                                               : verdict::none;
    out_line(format_run_line(at_s, word, text, s.colour));
}

}  // namespace

int report_outcome(const host_session& s, outcome o) {
    switch (o) {
    case outcome::ok: return kExitOk;
    // 128 plus the signal number: 130 for SIGINT, 143 for SIGTERM. Signal 2 is assumed when none
    // is pending. No message is printed in this case.
    case outcome::interrupted: return 128 + (pending_signal() != 0 ? pending_signal() : 2);
    case outcome::no_answer: err_line(no_answer_line(s)); return kExitNoAnswer;
    case outcome::hung_up: err_line(hang_up_line(s)); return kExitNoAnswer;
    case outcome::failed: break;
    }
    err_line("bench_check_host: " + s.failure);
    return kExitFailed;
}

// Writes to a temporary file in the same folder and gives it the final name once the content is on
// disk, so a reader does not meet a half-written file. The same folder matters because link and
// rename do not work across file systems. Returns the path stored, or "" with *error set. With
// keep_existing an existing file stays and a numbered name is used; without it the file is
// replaced.
std::string write_file_atomic(const std::string& dir, const std::string& name, const std::string& content,
                              bool keep_existing, std::string* error) {
    const std::string folder = dir.empty() ? "." : dir;
    if (!make_dirs(folder, error)) return "";
    struct stat target {};
    if (!keep_existing && stat((folder + "/" + name).c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
        // The rename would put a plain file in place of a device, a pipe
        // or a folder ("/dev/null", "/dev/stdout"): leave it alone.
        *error = "cannot store " + folder + "/" + name + ": not a regular file";
        return "";
    }
    // A fresh name of at most 255 bytes made with O_EXCL (mkostemp): never
    // an existing file, nor one reached through a planted link.
    std::string tmp = folder + "/." + name.substr(0, kNameMax - 1 - kTempSuffix.size()) + kTempSuffix;
    // Replaces the X's in tmp itself, so the later unlink, link and rename calls use the name that
    // was really created.
    const int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot create " + tmp + ": " + strerror(errno);
        return "";
    }
    // The mask can be read only by setting it, hence the second call that puts it back.
    const mode_t mask = umask(0);
    umask(mask);
    // mkostemp creates the file with mode 0600, so the usual mode is set by hand: mask 022 leaves
    // 0644, mask 077 leaves 0600. The fsync comes before the final name is given, so that name
    // does not lead to data still unwritten.
    const bool written = fchmod(fd, 0644 & ~mask) == 0 && write_all(fd, content) && fsync(fd) == 0;
    // Saved before close and unlink, which may change errno.
    const int saved = errno;
    close(fd);
    if (!written) {
        unlink(tmp.c_str());
        *error = "cannot write " + tmp + ": " + strerror(saved);
        return "";
    }
    std::string path;
    if (keep_existing) {
        // link() does not replace an existing name: the first free one wins.
        for (int n = 1; n < 1000 && path.empty(); ++n) {
            // n = 1 tries the plain name, n = 2 "-2", and so on up to "-999". Only an existing
            // name moves the search on; any other error ends it.
            const std::string candidate = folder + "/" + with_suffix(name, n);
            if (link(tmp.c_str(), candidate.c_str()) == 0) path = candidate;
            else if (errno != EEXIST) break;
        }
        const int link_errno = errno;
        unlink(tmp.c_str());
        if (path.empty()) {
            *error = "cannot store " + name + " in " + folder + ": " + strerror(link_errno);
            return "";
        }
    } else {
        path = folder + "/" + name;
        if (rename(tmp.c_str(), path.c_str()) != 0) {
            *error = "cannot store " + path + ": " + strerror(errno);
            unlink(tmp.c_str());
            return "";
        }
    }
    // Syncing the folder makes the new name itself last through a power loss. A failure here is
    // ignored, since the file is already in place.
    const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return path;
}

int command_run(host_session& s, const run_options& options) {
    outcome o = ensure_service(s);
    if (o != outcome::ok) return report_outcome(s, o);

    run_record record;
    record.run_id = new_run_id();
    record.station = options.station;
    record.tool = "bench_check_host";
    record.tool_version = options.tool_version;
    record.port = s.link.path;

    // The tested unit's serial number, through the relay.
    message_record load{}, get{};
    o = ask(s, kSerialLoad, nullptr, 0, {kSerialLoadAnswer}, kForwardedMs, &load,
            forwarded(answer_awaited(kSerialLoadAnswer, kSerialLoad, "load-serial-number")));
    if (o == outcome::ok)
        o = ask(s, kSerialGet, nullptr, 0, {kSerialGetAnswer}, kForwardedMs, &get,
                forwarded(answer_awaited(kSerialGetAnswer, kSerialGet, "get-serial-number")));
    // A tested unit that gives no serial number does not stop the run: the record goes on with
    // serial_known unset. An interruption or a failure does end it here, before anything was
    // started or recorded.
    if (o == outcome::interrupted || o == outcome::failed) return report_outcome(s, o);
    if (o == outcome::ok) record.serial_known = serial_from_answers(load, get, &record.serial_number);
    if (o != outcome::ok) out_line("Serial number: the tested unit did not answer.");
    else if (!record.serial_known) out_line("Serial number: the tested unit has no serial number file.");
    else out_line("Serial number: " + display_text(record.serial_number));

    // The run.
    if (options.sink != nullptr) options.sink->before_start();
    // Applied now so that the record passed to started() already follows the rules, and again
    // after the run, when its remaining fields are filled.
    apply_record_rules(record);
    // The wall clock dates the record, while limits and line times use the monotonic clock, which
    // a clock change during the run does not disturb.
    record.start_ms = wall_clock_ms();
    const int64_t t0 = monotonic_ms();
    o = ask(s, kStartRun, nullptr, 0, {kStartRunAnswer}, kLocalAnswerMs, nullptr,
            answer_awaited(kStartRunAnswer, kStartRun, "start-test-run"));
    if (o != outcome::ok) return report_outcome(s, o);
    out_line("Test run started on " + s.link.path + ".");
    // From here until the record and the report are on disk, a second
    // signal waits for them (the first one ends the reading at once).
    hold_second_signal(true);
    if (options.sink != nullptr) options.sink->started(record);

    // Assumed until shown otherwise: the breaks for a signal, a hang-up, a time-out or a flood
    // overwrite it, and the end notification leaves it.
    record.end = run_end::complete;
    int64_t last = t0;
    for (;;) {
        // The earlier of two limits. With the 60 s and 15 minutes that the help gives, a last line
        // at 870 s would allow until 930 s, but the run's own limit cuts this to 900 s.
        int64_t deadline = last + kRunSilenceMs;
        if (deadline > t0 + kRunTotalMs) deadline = t0 + kRunTotalMs;
        link_message m;
        const link_status st = link_receive(&s.link, deadline, &m);
        const double at_s = static_cast<double>(monotonic_ms() - t0) / 1000.0;
        if (st == link_status::interrupted) {
            record.end = run_end::interrupted;
            record.signal_number = pending_signal() != 0 ? pending_signal() : 2;
            break;
        }
        if (st == link_status::hung_up) {
            record.end = run_end::hung_up;
            record.awaited = "the next line of the test run (the port hung up)";
            break;
        }
        if (st == link_status::timed_out || st == link_status::failed) {
            record.end = run_end::no_answer;
            // Both limits end in the same status, so the clock decides which one is reported.
            // no_answer_line(s) is called after the loop and reads what is stored in s here.
            const bool total = monotonic_ms() >= t0 + kRunTotalMs;
            s.limit_ms = total ? kRunTotalMs : kRunSilenceMs;
            s.awaited = st == link_status::failed
                            ? "the next line of the test run (the port failed)"
                            : total ? "the end of the test run (notification 51)"
                                    : "the next line of the test run or its end (notification 51)";
            record.awaited = s.awaited;
            break;
        }
        // Any message restarts the silence limit, including a frame with another code, which the
        // loop otherwise ignores.
        last = monotonic_ms();
        if (m.kind != KIND_FRAME) {
            log_and_show_line(s, at_s, m, record.log);
            if (options.sink != nullptr) options.sink->line_added(record);
            if (record.log.flooded) {
                record.end = run_end::flooded;
                break;
            }
            continue;
        }
        if (m.rec.address == LINK_ADDRESS && m.rec.code == kRunDone) {
            for (const step_result& r : close_run(record.log, at_s))
                out_line(format_run_line(at_s, r.word, closed_text(r), s.colour));
            break;
        }
    }
    // Steps still open when the run stopped early are closed here, before the summary counts them;
    // a complete run had this done by close_run.
    if (record.end != run_end::complete) {
        const double at_s = static_cast<double>(monotonic_ms() - t0) / 1000.0;
        for (const step_result& r : cut_run_short(record.log, at_s))
            out_line(format_run_line(at_s, r.word, closed_text(r), s.colour));
    }
    record.end_ms = wall_clock_ms();
    record.summary = summarize(record.log, static_cast<double>(monotonic_ms() - t0) / 1000.0);
    record.exit_status = run_exit_status(record.summary, record.end, record.signal_number);
    apply_record_rules(record);
    if (record.end == run_end::interrupted) out_line("Interrupted.");
    if (record.end == run_end::no_answer) err_line(no_answer_line(s));
    if (record.end == run_end::hung_up) err_line(hang_up_line(s));
    if (record.end == run_end::flooded)
        err_line("bench_check_host: the Golden unit on " + s.link.path + " flooded the port: more than " +
                 std::to_string(kRunLinesMax) + " lines or " + std::to_string(kRunStepsMax) +
                 " steps; the run was stopped there");
    out_line(format_summary(record.summary));

    // Starts from the run's own result. A file that cannot be written turns kExitOk into
    // kExitFailed but leaves any other status alone, so a failed step or a lost unit is not
    // hidden.
    int status = record.exit_status;
    std::string json, error, path;
    if (!record_json(record, &json, &error)) {
        err_line("bench_check_host: the record could not be made: " + error);
        if (status == kExitOk) status = kExitFailed;
    } else {
        path = write_file_atomic(options.record_dir, record_file_name(record.serial_number, record.start_ms), json, true,
                                 &error);
        // The sink keeps it (the spool) at once, before anything is said.
        if (options.sink != nullptr) options.sink->record_written(record, json, path);
        if (path.empty()) {
            err_line("bench_check_host: " + error);
            if (status == kExitOk) status = kExitFailed;
        } else {
            out_line("Record: " + path);
        }
    }
    if (!options.junit_path.empty()) {
        // Splits the path for write_file_atomic: "out/r.xml" gives "out" and "r.xml", "r.xml"
        // gives ".", and "/r.xml" gives "/". Unlike the record, an earlier report of that name is
        // replaced.
        const size_t slash = options.junit_path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : options.junit_path.substr(0, slash);
        const std::string name = slash == std::string::npos ? options.junit_path : options.junit_path.substr(slash + 1);
        const std::string junit = write_file_atomic(dir, name, junit_xml(record), false, &error);
        if (junit.empty()) {
            err_line("bench_check_host: " + error);
            if (status == kExitOk) status = kExitFailed;
        } else {
            out_line("JUnit report: " + junit);
        }
    }
    // Pairs with the hold set after the start; no return lies between the two. The sink's last
    // step may wait for the database, so a second signal works again from here on.
    hold_second_signal(false);
    // Only now the database: the run's result is kept whatever it does.
    if (options.sink != nullptr) status = options.sink->finished(record, json, path, status);
    return status;
}

int command_serial_read(host_session& s) {
    outcome o = ensure_service(s);
    message_record load{}, get{};
    if (o == outcome::ok)
        o = ask(s, kSerialLoad, nullptr, 0, {kSerialLoadAnswer}, kForwardedMs, &load,
                forwarded(answer_awaited(kSerialLoadAnswer, kSerialLoad, "load-serial-number")));
    if (o == outcome::ok)
        o = ask(s, kSerialGet, nullptr, 0, {kSerialGetAnswer}, kForwardedMs, &get,
                forwarded(answer_awaited(kSerialGetAnswer, kSerialGet, "get-serial-number")));
    if (o != outcome::ok) return report_outcome(s, o);
    std::string text;
    if (!serial_from_answers(load, get, &text)) {
        err_line("bench_check_host: the tested unit has no serial number file");
        return kExitFailed;
    }
    out_line("Serial number: " + display_text(text));
    return kExitOk;
}

// The text travels in two messages of 8 bytes: the first half with the set request, the second
// with the store request, whose answer tells whether the file was written. Expects a text that
// check_serial_text has accepted.
int command_serial_set(host_session& s, const std::string& text) {
    uint8_t first[8], second[8];
    serial_halves(text, first, second);
    outcome o = ensure_service(s);
    message_record set{}, store{};
    if (o == outcome::ok)
        o = ask(s, kSerialSet, first, 8, {kSerialSetAnswer}, kForwardedMs, &set,
                forwarded(answer_awaited(kSerialSetAnswer, kSerialSet, "set-serial-number")));
    if (o == outcome::ok)
        o = ask(s, kSerialStore, second, 8, {kSerialStoreAnswer}, kForwardedMs, &store,
                forwarded(answer_awaited(kSerialStoreAnswer, kSerialStore, "store-serial-number")));
    if (o != outcome::ok) return report_outcome(s, o);
    if (store.data[0] != 1) {
        err_line("bench_check_host: the tested unit could not write its serial number file");
        return kExitFailed;
    }
    out_line("Serial number stored: " + text);
    return kExitOk;
}

int command_mac(host_session& s) {
    outcome o = ensure_service(s);
    message_record answer{};
    if (o == outcome::ok)
        o = ask(s, kMac, nullptr, 0, {kMacAnswer}, kForwardedMs, &answer,
                forwarded(answer_awaited(kMacAnswer, kMac, "MAC address")));
    if (o != outcome::ok) return report_outcome(s, o);
    std::string text;
    if (!mac_from_answer(answer, &text)) {
        err_line("bench_check_host: the tested unit could not read its MAC address");
        return kExitFailed;
    }
    out_line(text);
    return kExitOk;
}

int command_versions(host_session& s) {
    outcome o = ensure_service(s);
    message_record answer{};
    if (o == outcome::ok)
        o = ask(s, kVersions, nullptr, 0, {kVersionsAnswer}, kForwardedMs, &answer,
                forwarded(answer_awaited(kVersionsAnswer, kVersions, "software-versions")));
    if (o != outcome::ok) return report_outcome(s, o);
    // The answer holds a flag and not the versions themselves, so the message can tell only
    // complete from incomplete.
    if (answer.code != kVersionsAnswer || answer.data[0] == 0) {
        out_line("Software versions: incomplete (the tested unit lacks a ventora, hbm or fw version)");
        return kExitFailed;
    }
    out_line("Software versions: complete (ventora, hbm and fw found; the tested unit shows them on its own console)");
    return kExitOk;
}

int command_hbm_start(host_session& s, const std::string& args) {
    uint8_t data[8] = {};
    // At most 7 characters are copied, so the last of the 8 bytes stays zero. The length sent is
    // args.size() itself, so the caller must have kept to that limit with check_hbm_args; "-t 5"
    // is sent with length 4.
    for (size_t i = 0; i < args.size() && i < 7; ++i) data[i] = static_cast<uint8_t>(args[i]);
    outcome o = ensure_service(s);
    if (o == outcome::ok)
        o = ask(s, kHbmStart, data, static_cast<uint8_t>(args.size()), {kHbmStartAnswer}, kForwardedMs,
                nullptr, forwarded(answer_awaited(kHbmStartAnswer, kHbmStart, "start-hbm_test")));
    if (o != outcome::ok) return report_outcome(s, o);
    out_line("hbm_test started on the tested unit" + (args.empty() ? std::string() : " with \"" + args + "\""));
    return kExitOk;
}

int command_hbm_stop(host_session& s) {
    outcome o = ensure_service(s);
    if (o == outcome::ok)
        o = ask(s, kHbmStop, nullptr, 0, {kHbmStopAnswer}, kForwardedMs, nullptr,
                forwarded(answer_awaited(kHbmStopAnswer, kHbmStop, "stop-hbm_test")));
    if (o != outcome::ok) return report_outcome(s, o);
    out_line("hbm_test stopped on the tested unit");
    return kExitOk;
}

// Waits with a limit of its own, kGpoMs, because this answer is allowed more time than the other
// forwarded ones.
int command_gpo(host_session& s) {
    outcome o = ensure_service(s);
    if (o == outcome::ok)
        o = ask(s, kGpo, nullptr, 0, {kGpoAnswer}, kGpoMs, nullptr,
                forwarded(answer_awaited(kGpoAnswer, kGpo, "toggle-outputs")));
    if (o != outcome::ok) return report_outcome(s, o);
    out_line("General-purpose outputs toggled on the tested unit");
    return kExitOk;
}

int command_link_mark(host_session& s) {
    outcome o = ensure_service(s);
    message_record answer{};
    if (o == outcome::ok)
        o = ask(s, kLinkMark, nullptr, 0, {kLinkMarkAnswer}, kForwardedMs, &answer,
                answer_awaited(kLinkMarkAnswer, kLinkMark, "CAN link-mark"));
    if (o != outcome::ok) return report_outcome(s, o);
    // An answer that says the test failed is still a successful exchange, so it is printed as a
    // result and shows in the exit status alone.
    const bool pass = answer.data[0] == 1;
    out_line(std::string("CAN link-mark test ") + (pass ? "pass" : "fail"));
    return pass ? kExitOk : kExitFailed;
}

// Sends the request without asking; run_program has had the confirmation, or --yes, before the
// port was opened.
int command_power_off(host_session& s) {
    outcome o = ensure_service(s);
    if (o == outcome::ok)
        o = ask(s, kPowerOff, nullptr, 0, {kPowerOffAnswer}, kLocalAnswerMs, nullptr,
                answer_awaited(kPowerOffAnswer, kPowerOff, "power-off"));
    if (o != outcome::ok) return report_outcome(s, o);
    out_line("The Golden unit powers off.");
    return kExitOk;
}
