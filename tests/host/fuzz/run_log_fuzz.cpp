// libFuzzer target for the host program's reading of a Golden test run: the
// input, cut at its line feeds, is the run's "$SLV:" lines as they arrive
// (any bytes, tag or not); each goes through the run log, the live view and
// the terminal text, then the run is closed and its JSON record and JUnit
// report are built. The first bytes also stand for the relay's answers with
// a serial number and a MAC address.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record_rules.h"
#include "records.h"
#include "requests.h"
#include "run_log.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Control characters other than the tab (C0, DEL, and C1 as UTF-8), or
// bytes that are not UTF-8.
bool has_control(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return record_text(text) != text;
}

void check_answers(const uint8_t* data, size_t size) {
    message_record load = {}, get = {}, mac = {};
    std::memcpy(&load, data, size < sizeof load ? size : sizeof load);
    if (size > sizeof load)
        std::memcpy(&get, data + sizeof load, size - sizeof load < sizeof get ? size - sizeof load : sizeof get);
    std::memcpy(&mac, data, size < sizeof mac ? size : sizeof mac);
    std::string serial;
    if (serial_from_answers(load, get, &serial)) {
        if (serial.size() > kSerialNumberMax) fail("serial number longer than two answers");
        if (serial.find('\0') != std::string::npos) fail("serial number holds a zero byte");
        const std::string name = record_file_name(serial, 0);
        for (char c : name.substr(0, name.size() - 5))
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
                fail("record file name with a character it must not hold");
    }
    std::string mac_text;
    if (mac_from_answer(mac, &mac_text)) {
        if (mac_text.size() != 16 || mac_text.compare(0, 4, "MAC:") != 0) fail("MAC text malformed");
    }
    std::string why;
    const std::string text(reinterpret_cast<const char*>(data), size < 20 ? size : 20);
    if (check_serial_text(text, &why)) {
        if (text.empty() || text.size() > kSerialNumberMax) fail("serial text of a length it cannot have");
        uint8_t first[8], second[8];
        serial_halves(text, first, second);
    }
    (void)check_hbm_args(text, &why);
    (void)is_confirmation(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_answers(data, size);

    run_log log;
    double at = 0;
    size_t start = 0;
    size_t steps = 0;
    while (start <= size) {
        const uint8_t* feed =
            static_cast<const uint8_t*>(start < size ? std::memchr(data + start, '\n', size - start) : nullptr);
        const size_t stop = feed ? static_cast<size_t>(feed - data) : size;
        if (!feed && stop == start) break;
        const std::string raw(reinterpret_cast<const char*>(data + start), stop - start);
        at += 0.25;
        const line_class c = classify_line(line_text(raw));
        const std::vector<step_result> closed = log_line(log, raw, at);
        for (const step_result& s : closed) {
            if (s.word == verdict::none) fail("a closed step without a verdict");
            if (s.duration_s < 0 || s.at_s > at) fail("step times out of order");
            const std::string shown = format_run_line(s.at_s, s.word, display_text(line_text(s.line)), false);
            if (shown.find('\n') != std::string::npos) fail("live view line holds a line feed");
        }
        steps += closed.size();
        if (log.steps.size() != steps) fail("steps closed and steps logged differ");
        if (has_control(display_text(raw))) fail("terminal text holds a control character");
        (void)c;
        start = stop + 1;
    }
    const std::vector<step_result> last = close_run(log, at + 1);
    steps += last.size();
    if (log.steps.size() != steps) fail("steps closed at the end and steps logged differ");
    if (!log.open_step.empty()) fail("a step open after the run closed");

    const run_summary summary = summarize(log, at + 1);
    if (summary.passed + summary.failed + summary.dead != summary.steps) fail("summary does not add up");
    for (run_end end : {run_end::complete, run_end::interrupted, run_end::no_answer}) {
        const int status = run_exit_status(summary, end, 2);
        if (status < 0 || status > 255) fail("exit status out of range");
    }
    (void)format_summary(summary);

    run_record record;
    record.tool = "bench_check_host";
    record.tool_version = "1.0.0";
    record.port = "/dev/ttyUSB0";
    record.start_ms = 1700000000000;
    record.end_ms = record.start_ms + static_cast<int64_t>(at * 1000);
    record.serial_number = std::string(reinterpret_cast<const char*>(data), size < 16 ? size : 16);
    record.serial_known = size % 2 == 0;
    record.end = static_cast<run_end>(size % 3);
    record.signal_number = 15;
    record.awaited = record.serial_number;
    record.log = log;
    record.summary = summary;
    std::string json_text, error;
    if (!record_json(record, &json_text, &error)) fail("JSON record refused");
    const nlohmann::json parsed = nlohmann::json::parse(json_text, nullptr, false);
    if (parsed.is_discarded()) fail("JSON record does not parse");
    if (parsed["steps"].size() != log.steps.size()) fail("JSON record lost steps");
    const std::string xml = junit_xml(record);
    for (unsigned char ch : xml)
        if (ch < 0x20 && ch != '\n' && ch != '\t' && ch != '\r') fail("report holds a control character");
    if (xml_escape(std::string(reinterpret_cast<const char*>(data), size)).find('<') != std::string::npos)
        fail("escaped text holds \"<\"");
    return 0;
}
