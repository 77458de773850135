/*
 * Turns one run_record into its JSON document, its JUnit XML report and its file name, with times
 * in UTC. apply_record_rules changes the record in place; the two builders only read it and do not
 * cut names, so it has to run before them wherever the name limit must hold. Both builders take
 * their totals from the record's summary and their steps from its log.
 */
#include "records.h"

#include <cstdio>
#include <ctime>
#include <exception>

#include <nlohmann/json.hpp>

#include "record_rules.h"
#include "util.h"

namespace {

// Whole seconds and milliseconds of a time, also before 1970 (floored).
int64_t floor_seconds(int64_t epoch_ms) { return epoch_ms >= 0 ? epoch_ms / 1000 : -((-epoch_ms + 999) / 1000); }

// Takes the floored second, so that a time before 1970 lands in the second it belongs to. gmtime_r
// fills the caller's own tm instead of shared storage.
std::tm utc(int64_t epoch_ms) {
    const std::time_t t = static_cast<std::time_t>(floor_seconds(epoch_ms));
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

// Seconds as a JUnit report's time attribute: "12.345".
std::string report_seconds(double s) {
    char buf[32];
    // Rounds to three decimals: 12.3456 gives "12.346".
    snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

// Milliseconds-exact seconds for JSON numbers.
double rounded(double s) { return static_cast<double>(static_cast<int64_t>(s * 1000.0 + (s < 0 ? -0.5 : 0.5))) / 1000.0; }

}  // namespace

std::string new_run_id() {
    uint8_t b[16] = {};
    random_bytes(b, sizeof b);
    // Six of the 128 bits are fixed by these two lines and the rest stay random. A byte of 0xFF
    // becomes 0x4F here and 0xBF in the next line.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
    return uuid_text(b);
}

const char* run_end_word(run_end end) {
    switch (end) {
    case run_end::complete: return "complete";
    case run_end::interrupted: return "interrupted";
    case run_end::no_answer: return "no-answer";
    case run_end::hung_up: return "hung-up";
    case run_end::flooded: return "flooded";
    }
    // Reached only by a value outside the enum. The words go into both the JSON status and the
    // JUnit property, so changing one changes both outputs.
    return "";
}

std::string iso_time_utc(int64_t epoch_ms) {
    const std::tm tm = utc(epoch_ms);
    char buf[96];
    // The milliseconds are what remains above the floored second, so they are not negative. For -1
    // the second is -1 and the rest is -1 + 1000 = 999, giving 1969-12-31T23:59:59.999Z.
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(epoch_ms - floor_seconds(epoch_ms) * 1000));
    return buf;
}

// Has no colons, which some file systems refuse in names, and drops the milliseconds.
std::string compact_time_utc(int64_t epoch_ms) {
    const std::tm tm = utc(epoch_ms);
    char buf[96];
    snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    return buf;
}

std::string record_file_name(const std::string& serial_number, int64_t start_ms) {
    std::string name;
    for (char c : serial_number) {
        // Works on bytes, so a two-byte character becomes two underscores. "/" is replaced as
        // well, which keeps the name inside one directory: "A/B 1" gives "A_B_1".
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        name += keep ? c : '_';
    }
    // A number made of dots alone, such as "..", counts as unknown too.
    if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "unknown";
    return name + "_" + compact_time_utc(start_ms) + ".json";
}

std::string xml_escape(const std::string& text) {
    // After this the text is valid UTF-8 without NUL, so the loop can go byte by byte: the bytes
    // of longer characters are all 0x80 or above and match no case below.
    const std::string clean = record_text(text);
    std::string out;
    out.reserve(clean.size());
    for (size_t i = 0; i < clean.size(); ++i) {
        const char c = clean[i];
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // Written as references because an XML parser turns a plain line break or tab in an
        // attribute value into a space, and a plain carriage return in text into a newline.
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        case '\t': out += "&#9;"; break;
        default:
            if (u < 0x20) out += '?';
            // U+FFFE and U+FFFF are not XML characters.
            else if (u == 0xEF && i + 2 < clean.size() && static_cast<unsigned char>(clean[i + 1]) == 0xBF &&
                     (static_cast<unsigned char>(clean[i + 2]) & 0xFE) == 0xBE) {
                // The two characters end in 0xBE and 0xBF, which the mask 0xFE makes equal. U+FFFD
                // ends in 0xBD and passes, so the marks set by record_text survive. The step of 2
                // and the loop's own ++i skip all three bytes.
                out += '?';
                i += 2;
            } else out += c;
        }
    }
    return out;
}

// Only names are cut; the lines, the MAC and the awaited text keep their length. Texts that
// already follow the rules come out the same, so a second call does no harm.
void apply_record_rules(run_record& r) {
    r.station = record_name(r.station);
    r.port = record_name(r.port);
    r.serial_number = record_name(r.serial_number);
    r.log.mac = record_text(r.log.mac);
    r.awaited = record_text(r.awaited);
    for (step_result& s : r.log.steps) {
        s.name = record_name(s.name);
        s.line = record_text(s.line);
    }
    for (line_entry& l : r.log.lines) l.raw = record_text(l.raw);
}

// On failure out is left alone and the library's exception becomes the reason. error may be null,
// out may not.
bool record_json(const run_record& r, std::string* out, std::string* error) {
    try {
        using nlohmann::json;
        json steps = json::array();
        for (const step_result& s : r.log.steps) {
            json step = {{"name", s.name},
                         {"verdict", verdict_word(s.word)},
                         {"line", s.line},
                         {"at_s", rounded(s.at_s)},
                         {"duration_s", rounded(s.duration_s)}};
            // The key is present only when true, here and in the lines below; a reader must take
            // its absence as false.
            if (s.truncated) step["truncated"] = true;
            steps.push_back(step);
        }
        json lines = json::array();
        bool any_truncated = false;
        for (const line_entry& l : r.log.lines) {
            json line = {{"at_s", rounded(l.at_s)}, {"raw", l.raw}};
            if (l.truncated) line["truncated"] = true;
            any_truncated = any_truncated || l.truncated;
            lines.push_back(line);
        }
        // Each inner list is a pair that starts with a string, which makes the library build an
        // object and not an array. It sorts the keys, so their order here is not the order in the
        // file. An unknown serial number and an empty MAC become null, while a known but empty
        // number stays "".
        json doc = {
            {"run_id", r.run_id},
            {"station", r.station},
            {"tool", r.tool},
            {"tool_version", r.tool_version},
            {"port", r.port},
            {"start", iso_time_utc(r.start_ms)},
            {"end", iso_time_utc(r.end_ms)},
            {"serial_number", r.serial_known ? json(r.serial_number) : json(nullptr)},
            {"mac", r.log.mac.empty() ? json(nullptr) : json(r.log.mac)},
            {"status", run_end_word(r.end)},
            {"interrupted", r.end == run_end::interrupted},
            {"steps", steps},
            {"summary",
             {{"steps", r.summary.steps},
              {"passed", r.summary.passed},
              {"failed", r.summary.failed},
              {"dead", r.summary.dead},
              {"wall_s", rounded(r.summary.wall_s)}}},
            {"exit_status", r.exit_status},
            {"lines", lines},
        };
        // The keys signal and awaited exist only for the run ends that give them a meaning.
        if (r.end == run_end::interrupted) doc["signal"] = r.signal_number;
        if (r.end == run_end::no_answer) doc["awaited"] = r.awaited;
        // Marks of a run that cannot be trusted as a whole.
        doc["hung_up"] = r.end == run_end::hung_up;
        // A run that ended in another way is still marked when its log was flooded.
        doc["flooded"] = r.end == run_end::flooded || r.log.flooded;
        doc["truncated"] = any_truncated;
        *out = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
        return true;
    } catch (const std::exception& e) {
        if (error != nullptr) *error = e.what();
        return false;
    }
}

std::string junit_xml(const run_record& r) {
    const std::string suite = "golden_test_run";
    // An empty number also becomes "unknown", so that the class name does not end in a dot.
    const std::string cls = "solvane." + (r.serial_known && !r.serial_number.empty() ? r.serial_number : "unknown");
    std::string cases;
    for (const step_result& s : r.log.steps) {
        cases += "    <testcase classname=\"" + xml_escape(cls) + "\" name=\"" + xml_escape(s.name) + "\" time=\"" +
                 report_seconds(s.duration_s) + "\">\n";
        const std::string text = xml_escape(line_text(s.line));
        // A step that is neither fail nor dead gets no child element here, which JUnit readers
        // count as passed.
        if (s.word == verdict::fail)
            cases += "      <failure type=\"fail\" message=\"" + text + "\">" + text + "</failure>\n";
        else if (s.word == verdict::dead)
            cases += "      <error type=\"dead\" message=\"" + text + "\">" + text + "</error>\n";
        // Holds the step's line as recorded, while the message above holds what line_text makes of
        // it.
        cases += "      <system-out>" + xml_escape(s.line) + "</system-out>\n";
        cases += "    </testcase>\n";
    }
    // The counts come from the summary and not from the loop above, so the summary has to match
    // log.steps. The one suite holds all cases, hence both elements use the same text.
    const std::string counts = "tests=\"" + std::to_string(r.summary.steps) + "\" failures=\"" +
                               std::to_string(r.summary.failed) + "\" errors=\"" + std::to_string(r.summary.dead) + "\"";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites name=\"" + xml_escape(r.tool) + "\" " + counts + " time=\"" + report_seconds(r.summary.wall_s) +
           "\">\n";
    // The first 19 characters leave out the milliseconds and the Z: "2024-05-01T12:00:00".
    xml += "  <testsuite name=\"" + suite + "\" " + counts + " skipped=\"0\" time=\"" + report_seconds(r.summary.wall_s) +
           "\" timestamp=\"" + iso_time_utc(r.start_ms).substr(0, 19) + "\">\n";
    xml += "    <properties>\n";
    // Only the value is escaped, so name must be plain text without markup. Each call appends to
    // xml at once, so the calls must stay between the opening and closing tags.
    auto property = [&](const std::string& name, const std::string& value) {
        xml += "      <property name=\"" + name + "\" value=\"" + xml_escape(value) + "\"/>\n";
    };
    property("port", r.port);
    property("serial_number", r.serial_number);
    property("mac", r.log.mac);
    property("status", run_end_word(r.end));
    property("tool_version", r.tool_version);
    xml += "    </properties>\n";
    xml += cases;
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}
