// Puts runs into a line database for the station view's browser tests:
// one JSON object a line on standard input, each a run stored whole (with
// "end_ms") or a run still in progress (without): its row and its lines,
// as a station writes them while it runs. A run stored whole under the id
// of one in progress completes it.
//
//   station_seed DB < runs.jsonl
//
//   {"run_id": "...", "serial_number": "..." or null, "station": "...",
//    "start_ms": N, "end_ms": N (optional), "status": "complete",
//    "steps": [["SuperB", "pass"], ...], "lines": [[at_s, "$SLV:..."], ...]}
//
// Exit status 0 when every run was stored, 1 otherwise (the reason on
// standard error), 64 for a usage error.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "line_store.h"

namespace {

bool to_run(const nlohmann::json& j, stored_run* r) {
    if (!j.is_object() || !j.contains("run_id") || !j.contains("station") || !j.contains("start_ms")) return false;
    r->run_id = j["run_id"].get<std::string>();
    r->has_serial = j.contains("serial_number") && j["serial_number"].is_string();
    if (r->has_serial) r->serial_number = j["serial_number"].get<std::string>();
    r->station = j["station"].get<std::string>();
    r->port = "/dev/ttyUSB0";
    r->start_ms = j["start_ms"].get<int64_t>();
    r->ended = j.contains("end_ms");
    if (r->ended) r->end_ms = j["end_ms"].get<int64_t>();
    r->status = r->ended ? j.value("status", std::string("complete")) : std::string("running");
    for (const auto& s : j.value("steps", nlohmann::json::array())) {
        stored_step st;
        st.name = s.at(0).get<std::string>();
        st.verdict = s.at(1).get<std::string>();
        st.line = "$SLV:" + st.name + " test " + st.verdict + ".";
        r->steps.push_back(st);
    }
    for (const auto& l : j.value("lines", nlohmann::json::array())) {
        stored_line line;
        line.at_s = l.at(0).get<double>();
        line.raw = l.at(1).get<std::string>();
        r->lines.push_back(line);
    }
    r->passed = r->ended && run_passed(*r);
    r->exit_status = r->passed ? 0 : 1;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: station_seed DB < runs.jsonl\n");
        return 64;
    }
    std::string error;
    std::unique_ptr<line_store> store = line_store::open(argv[1], &error);
    if (!store) {
        fprintf(stderr, "station_seed: %s\n", error.c_str());
        return 1;
    }
    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.empty()) continue;
        const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        stored_run r;
        if (j.is_discarded() || !to_run(j, &r)) {
            fprintf(stderr, "station_seed: not a run: %.200s\n", text.c_str());
            return 1;
        }
        bool ok;
        if (r.ended) {
            bool added = false;
            ok = store->store_run(r, &added, &error);
        } else {
            ok = store->open_run(r, &error) && (r.lines.empty() || store->add_lines(r.run_id, 0, r.lines, &error));
        }
        if (!ok) {
            fprintf(stderr, "station_seed: %s: %s\n", r.run_id.c_str(), error.c_str());
            return 1;
        }
    }
    return 0;
}
