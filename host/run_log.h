// Reading a Golden test run as its "$SLV:" lines arrive: which lines are
// verdicts, which step each one closes, and what the run adds up to.
// Pure functions over text; no I/O.
#ifndef HOST_RUN_LOG_H
#define HOST_RUN_LOG_H

#include <string>
#include <vector>

enum class verdict { none, pass, fail, dead };

// "pass", "fail", "dead"; "" for none.
const char* verdict_word(verdict v);

// What one status text (the line without its tag and line end) says.
struct line_class {
    verdict word = verdict::none;  // the verdict it gives, if any
    std::string step;              // the step it closes (verdict) or opens
    bool opens_step = false;       // "Send test data to SuperB", "Start USB1 port test..."
    std::string mac;               // the "MAC:" text, when the line is the MAC address
    bool start_banner = false;
    bool done_banner = false;
};

line_class classify_line(const std::string& text);

// The text without the trailing "\r" and "\n" characters.
std::string trim_line_end(const std::string& text);

// A line's text after its 5-character tag ("$SLV:"), without the line end.
std::string line_text(const std::string& raw);

struct step_result {
    std::string name;
    verdict word = verdict::none;
    std::string line;         // the raw line that decided it
    double at_s = 0;          // seconds since the run started
    double duration_s = 0;    // since the step began (or the previous step ended)
    bool truncated = false;   // a line of the step was cut at the line limit: its verdict is not known
};

struct line_entry {
    double at_s = 0;
    std::string raw;          // tag and text as received
    bool truncated = false;   // cut at the line limit (kLineMax bytes)
};

// What a run's log holds at most. A run that sends more has flooded the
// port: the log stops there and the run ends.
constexpr size_t kRunLinesMax = 2000;
constexpr size_t kRunStepsMax = 200;

struct run_log {
    std::vector<step_result> steps;
    std::vector<line_entry> lines;
    std::string open_step;    // a step that began and has no verdict yet
    std::string open_line;
    double open_at = 0;
    bool open_truncated = false;  // a line of the open step was cut
    double last_close_at = 0;
    std::string mac;
    bool start_seen = false;
    bool done_seen = false;
    bool flooded = false;     // a line or step past the limits came; nothing after it was taken
};

// Takes one received line (tag included, line end removed by the link);
// returns the steps it closed, in order (none, one, or an earlier step
// closed by this line, followed by this line's own verdict). A step still
// open when the next one begins (or the done banner comes, or another
// step's verdict) is closed: as passed when passing is silent for it, as
// dead otherwise. A truncated line (cut at the line limit) never passes a
// step: a step with a cut line that reports a pass is dead, and a cut line
// outside any step is a dead step of its own (named by its first word).
// Past kRunLinesMax lines or kRunStepsMax steps, the line is not taken and
// log.flooded is set.
std::vector<step_result> log_line(run_log& log, const std::string& raw, double at_s, bool truncated = false);

// The run ended with its notification: a step still open is closed, as
// passed when passing is silent for it, as dead otherwise.
std::vector<step_result> close_run(run_log& log, double at_s);

// The run ended without its notification (a signal, a hang-up, silence, a
// flood): a step still open is closed as dead, whatever step it is, so that
// the record shows where the run stopped.
std::vector<step_result> cut_run_short(run_log& log, double at_s);

struct run_summary {
    int steps = 0;
    int passed = 0;
    int failed = 0;
    int dead = 0;
    double wall_s = 0;
};

run_summary summarize(const run_log& log, double wall_s);

enum class run_end {
    complete,     // notification 51 arrived
    interrupted,  // SIGINT, SIGTERM or SIGHUP
    no_answer,    // the Golden unit fell silent
    hung_up,      // the port's other end went away
    flooded,      // more lines or steps than a run holds (kRunLinesMax, kRunStepsMax)
};

// 0 when the run completed and every step passed (at least one), 1 when a
// step failed or was dead, 2 without an answer, after a hang-up or a flood,
// 128 + signal when interrupted.
int run_exit_status(const run_summary& summary, run_end end, int signal_number);

// One line of the live view: "[  12.3 s] PASS  SuperB test pass." with the
// verdict word in colour when asked for; lines without a verdict are
// indented to the text column.
std::string format_run_line(double at_s, verdict word, const std::string& text, bool colour);
std::string format_summary(const run_summary& summary);

// Text fit for a terminal: control characters (C0, DEL and C1) and bytes
// that are not UTF-8 become "?".
std::string display_text(const std::string& text);

#endif
