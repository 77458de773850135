/*
 * Turns the text lines of a test run into step verdicts, a summary and an exit status. log_line is
 * the way in: it stores the raw line, has classify_line read it, and keeps at most one open step
 * in the run_log until a verdict, another step or the done banner closes it. Lines must be fed in
 * order of arrival, because durations are differences against times kept in the log. At the end
 * close_run or cut_run_short settles a step still open, and only then does summarize give the full
 * count.
 */
#include "run_log.h"

#include <cstdio>

#include "util.h"

namespace {

constexpr const char* kTag = "$SLV:";
constexpr size_t kTagLength = 5;
constexpr const char* kResetAdvice = " Please resret Golden unit.";

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "MAC:" followed by 12 hexadecimal digits.
bool is_mac_text(const std::string& text) {
    if (!starts_with(text, "MAC:") || text.size() != 16) return false;
    for (size_t i = 4; i < text.size(); ++i)
        if (!is_hex(text[i])) return false;
    return true;
}

std::string trim_blanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Steps whose pass is told by silence: the Golden unit prints a line only
// when they fail.
bool passes_silently(const std::string& step) { return step == "sVersions"; }

// The first n characters of text, a byte that is not UTF-8 counted as one
// (record_text makes it one U+FFFD): the cut falls on the same characters
// in the received text and in the text as kept.
std::string first_chars(const std::string& text, size_t n) {
    size_t i = 0;
    for (size_t k = 0; k < n && i < text.size(); ++k) {
        unsigned cp = 0;
        const size_t len = utf8_sequence(text, i, &cp);
        i += len == 0 ? 1 : len;
    }
    return text.substr(0, i);
}

// Lines that begin a step, and the step's name.
struct opener {
    const char* prefix;
    const char* step;
};
const opener kOpeners[] = {
    {"Start reading Solvane versions", "sVersions"},
    {"Start USB1 port test", "USB1"},
    {"Start USB2 port test", "USB2"},
    {"Start reading Solvane board MAC", "GetMAC"},
    {"Start Ethernet test", "Ethernet"},
    {"Sending can link test to ", "Vorlak"},
};

// Verdict lines whose first word is not the step's name.
struct alias {
    const char* first_word;
    const char* step;
};
const alias kAliases[] = {
    {"Ping", "Ethernet"},  // the ping result file of the Ethernet step
};

verdict verdict_of_word(std::string word) {
    while (!word.empty() && (word.back() == '.' || word.back() == '!')) word.pop_back();
    if (word == "pass") return verdict::pass;
    if (word == "fail") return verdict::fail;
    if (word == "dead" || word == "daed") return verdict::dead;
    return verdict::none;
}

// Closes the open step: passed when passing is silent for it, the run went
// on past it and none of its lines was cut; dead otherwise.
void close_open(run_log& log, double at_s, std::vector<step_result>& closed, bool cut_short = false) {
    if (log.open_step.empty()) return;
    step_result r;
    r.name = log.open_step;
    r.word = passes_silently(log.open_step) && !log.open_truncated && !cut_short ? verdict::pass : verdict::dead;
    r.line = log.open_line;
    r.at_s = at_s;
    r.duration_s = at_s - log.open_at;
    r.truncated = log.open_truncated;
    log.steps.push_back(r);
    closed.push_back(r);
    log.last_close_at = at_s;
    log.open_step.clear();
    log.open_line.clear();
    log.open_truncated = false;
}

}  // namespace

const char* verdict_word(verdict v) {
    switch (v) {
    case verdict::pass: return "pass";
    case verdict::fail: return "fail";
    case verdict::dead: return "dead";
    case verdict::none: break;
    }
    return "";
}

std::string trim_line_end(const std::string& text) {
    size_t e = text.size();
    while (e > 0 && (text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
    return text.substr(0, e);
}

std::string line_text(const std::string& raw) {
    // Only the first and fifth characters are checked, so any five-character tag of that shape is
    // cut off, whereas log_line takes only the exact kTag for a status line.
    if (raw.size() >= kTagLength && raw[0] == '$' && raw[kTagLength - 1] == ':')
        return trim_line_end(raw.substr(kTagLength));
    return trim_line_end(raw);
}

// The fixed forms are tried before the loose verdict form, which takes any text of two or more
// words whose last word is a verdict. The first match returns; a line that fits nothing comes back
// with word none and opens_step false.
line_class classify_line(const std::string& raw_text) {
    line_class c;
    const std::string text = trim_line_end(raw_text);
    if (starts_with(text, "======")) {
        c.start_banner = text.find("test start") != std::string::npos;
        c.done_banner = text.find("test done") != std::string::npos;
        return c;
    }
    if (is_mac_text(text)) {
        c.word = verdict::pass;
        c.step = "GetMAC";
        c.mac = text;
        return c;
    }
    if (starts_with(text, "Send test data to ")) {
        c.step = trim_blanks(text.substr(18));
        c.opens_step = !c.step.empty();
        return c;
    }
    for (const opener& o : kOpeners) {
        if (starts_with(text, o.prefix)) {
            c.step = o.step;
            c.opens_step = true;
            return c;
        }
    }
    std::string body = trim_blanks(text);
    // The advice stands after the verdict, so it must go before the last word is read. "USB1 test
    // fail. Please resret Golden unit." would otherwise end in "unit." and give no verdict;
    // without the advice "fail." is last and USB1 is the step.
    if (ends_with(body, kResetAdvice)) body = trim_blanks(body.substr(0, body.size() - std::string(kResetAdvice).size()));
    const size_t first_blank = body.find(' ');
    if (first_blank == std::string::npos) return c;  // one word tells no step
    const verdict word = verdict_of_word(body.substr(body.rfind(' ') + 1));
    if (word == verdict::none) return c;
    c.word = word;
    c.step = body.substr(0, first_blank);
    // A verdict needs the name its step was opened under. Left as "Ping", it would make log_line
    // close the open Ethernet step as dead and record a second step beside it.
    for (const alias& a : kAliases)
        if (c.step == a.first_word) c.step = a.step;
    return c;
}

std::vector<step_result> log_line(run_log& log, const std::string& raw, double at_s, bool truncated) {
    std::vector<step_result> closed;
    // A line may close an open step and give a verdict: two steps at most.
    if (log.flooded || log.lines.size() >= kRunLinesMax || log.steps.size() + 2 > kRunStepsMax) {
        log.flooded = true;
        return closed;
    }
    log.lines.push_back({at_s, raw, truncated});
    const bool status_line = starts_with(raw, kTag);
    if (!status_line) return closed;
    line_class c = classify_line(line_text(raw));
    if (truncated) {
        // The cut text may have hidden the line's real verdict.
        if (c.word == verdict::pass) c.word = verdict::dead;
        c.mac.clear();
        // With no verdict, no banner and no step to blame, the cut line would leave no trace in
        // the results. The name is limited to 64 characters, and a blank text is named "line".
        if (c.word == verdict::none && !c.opens_step && log.open_step.empty() && !c.start_banner &&
            !c.done_banner) {
            const std::string body = trim_blanks(line_text(raw));
            const size_t blank = body.find(' ');
            c.step = first_chars(body.substr(0, blank == std::string::npos ? body.size() : blank), 64);
            if (c.step.empty()) c.step = "line";
            c.word = verdict::dead;
        }
    }
    if (c.start_banner) log.start_seen = true;
    if (c.done_banner) {
        log.done_seen = true;
        close_open(log, at_s, closed);
    }
    if (c.opens_step) {
        // A repeated opening line for the step already open changes nothing: the first line and
        // its time stay, so the duration counts from there.
        if (log.open_step != c.step) close_open(log, at_s, closed);
        if (log.open_step.empty()) {
            log.open_step = c.step;
            log.open_line = raw;
            log.open_at = at_s;
        }
    }
    // Stands after the opening block so that a cut opening line marks the step it begins, not the
    // one it has just closed. It stands before the verdict block so that an open step closed by
    // another step's cut verdict line is marked too and cannot pass silently.
    if (truncated && !log.open_step.empty()) log.open_truncated = true;
    if (c.word != verdict::none) {
        if (log.open_step != c.step) close_open(log, at_s, closed);
        step_result r;
        r.name = c.step;
        r.word = c.word;
        r.line = raw;
        r.at_s = at_s;
        // A step without its own opening line is timed from the last close. When close_open has
        // just run, that is this same moment: A opened at 10 s and a verdict for B at 15 s give A
        // 5 s and B 0 s.
        r.duration_s = at_s - (log.open_step == c.step ? log.open_at : log.last_close_at);
        r.truncated = truncated || (log.open_step == c.step && log.open_truncated);
        // Catches a complete pass line of a step that had an earlier line cut; a pass on the cut
        // line itself was already changed above.
        if (r.truncated && r.word == verdict::pass) r.word = verdict::dead;
        log.open_step.clear();
        log.open_line.clear();
        log.open_truncated = false;
        log.last_close_at = at_s;
        if (!c.mac.empty()) log.mac = c.mac;
        log.steps.push_back(r);
        closed.push_back(r);
    }
    return closed;
}

std::vector<step_result> close_run(run_log& log, double at_s) {
    std::vector<step_result> closed;
    close_open(log, at_s, closed);
    return closed;
}

std::vector<step_result> cut_run_short(run_log& log, double at_s) {
    std::vector<step_result> closed;
    close_open(log, at_s, closed, true);
    return closed;
}

run_summary summarize(const run_log& log, double wall_s) {
    run_summary s;
    s.wall_s = wall_s;
    for (const step_result& r : log.steps) {
        // Counts the entry whatever its word, so one with verdict none would make steps exceed
        // passed and keep run_exit_status from returning 0.
        ++s.steps;
        if (r.word == verdict::pass) ++s.passed;
        else if (r.word == verdict::fail) ++s.failed;
        else if (r.word == verdict::dead) ++s.dead;
    }
    return s;
}

int run_exit_status(const run_summary& summary, run_end end, int signal_number) {
    switch (end) {
    case run_end::interrupted: return 128 + signal_number;
    case run_end::no_answer:
    case run_end::hung_up:
    case run_end::flooded: return 2;
    case run_end::complete: break;
    }
    // Without this test a completed run with no steps would count as a success, since 0 passed
    // equals 0 steps.
    if (summary.steps == 0) return 1;
    return summary.failed == 0 && summary.dead == 0 && summary.passed == summary.steps ? 0 : 1;
}

std::string display_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned cp = 0;
        const size_t len = utf8_sequence(text, i, &cp);
        // A valid sequence that decodes to a control character gives one "?" for all its bytes; an
        // invalid byte gives one and moves on by one, so the loop always advances. Tab is let
        // through, a newline is not.
        const bool control = (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F);
        if (len == 0 || control) {
            out += '?';
            i += len == 0 ? 1 : len;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

std::string format_run_line(double at_s, verdict word, const std::string& text, bool colour) {
    char stamp[32];
    snprintf(stamp, sizeof stamp, "[%7.1f s] ", at_s);
    std::string label;
    const char* on = "";
    switch (word) {
    case verdict::pass: label = "PASS"; on = "\033[32m"; break;
    case verdict::fail: label = "FAIL"; on = "\033[31m"; break;
    case verdict::dead: label = "DEAD"; on = "\033[35m"; break;
    case verdict::none: label = "    "; break;
    }
    std::string out = stamp;
    // The colour codes are added outside display_text, which would turn their escape character
    // into "?".
    if (colour && word != verdict::none) out += std::string(on) + label + "\033[0m";
    else out += label;
    return out + "  " + display_text(text);
}

std::string format_summary(const run_summary& s) {
    char buf[160];
    snprintf(buf, sizeof buf, "Summary: %d steps, %d passed, %d failed, %d dead; %.1f s", s.steps, s.passed,
             s.failed, s.dead, s.wall_s);
    return buf;
}
