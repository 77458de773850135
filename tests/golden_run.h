// The Golden unit's test run as its relay sends it: one script that the
// tests of run, of serve and of the store make their runs from, whole, as
// a variant (a line replaced, left out or added), or as a few of its steps.
#ifndef TESTS_GOLDEN_RUN_H
#define TESTS_GOLDEN_RUN_H

#include <string>
#include <utility>
#include <vector>

namespace golden_run {

// One line of the run: its text after the tag, with the line end the relay
// sends (none for the "Waiting" note), and the step it belongs to: a step's
// name, "banner" for the start and done banners, "" for a note that belongs
// to no step's verdict (versions, dates, waiting).
struct script_line {
    const char* text;
    const char* step;
};

// A run whose nine steps all pass.
inline const std::vector<script_line>& script() {
    static const std::vector<script_line> kScript = {
        {"======Solvane test start======\n", "banner"},
        {"Solvane self test software V2.01\n", ""},
        {"Mon Jan  1 10:00:00 UTC 2024\n", ""},
        {"Send test data to SuperB\n", "SuperB"},
        {"Waiting for tested unit ready......", ""},
        {"SuperB test pass.\n", "SuperB"},
        {"Send test data to FTDIA\n", "FTDIA"},
        {"FTDIA test pass.\n", "FTDIA"},
        {"Send test data to CANa\n", "CANa"},
        {"CANa test pass.\n", "CANa"},
        {"Send test data to CANb\n", "CANb"},
        {"CANb test pass.\n", "CANb"},
        {"Start reading Solvane versions...\n", "sVersions"},
        {"Start USB1 port test...\n", "USB1"},
        {"USB1 test pass!\n", "USB1"},
        {"Start USB2 port test...\n", "USB2"},
        {"USB2 test pass!\n", "USB2"},
        {"Start reading Solvane board MAC...\n", "GetMAC"},
        {"MAC:001a2b3c4d5e\r\n", "GetMAC"},
        {"Start Ethernet test...\n", "Ethernet"},
        {"Ethernet port test pass.\n", "Ethernet"},
        {"Mon Jan  1 10:01:00 UTC 2024\n", ""},
        {"======Solvane test done======\n", "banner"},
    };
    return kScript;
}

// The nine steps of a run, in their order.
inline const std::vector<std::string>& steps() {
    static const std::vector<std::string> kSteps = {"SuperB", "FTDIA",  "CANa",   "CANb",    "sVersions",
                                                    "USB1",   "USB2",   "GetMAC", "Ethernet"};
    return kSteps;
}

// Every text of the passing run, with its line end.
inline std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const script_line& l : script()) out.push_back(l.text);
    return out;
}

// The banners and the lines of the named steps alone (no notes), in the
// run's order.
inline std::vector<std::string> texts_of(const std::vector<std::string>& step_names) {
    std::vector<std::string> out;
    for (const script_line& l : script()) {
        bool wanted = std::string(l.step) == "banner";
        for (const std::string& s : step_names) wanted = wanted || s == l.step;
        if (wanted) out.push_back(l.text);
    }
    return out;
}

// Texts without their line ends.
inline std::vector<std::string> without_line_ends(std::vector<std::string> texts) {
    for (std::string& t : texts)
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return texts;
}

// A variant: each (from, to) puts the texts "to" (none: the line is left
// out) in place of the first text equal to "from". A "from" not found is
// kept in *missing (when given) for the test to tell.
inline std::vector<std::string> replaced(std::vector<std::string> texts,
                                         const std::vector<std::pair<std::string, std::vector<std::string>>>& changes,
                                         std::vector<std::string>* missing = nullptr) {
    for (const auto& c : changes) {
        bool found = false;
        for (size_t i = 0; i < texts.size() && !found; ++i) {
            if (texts[i] != c.first) continue;
            texts.erase(texts.begin() + static_cast<long>(i));
            texts.insert(texts.begin() + static_cast<long>(i), c.second.begin(), c.second.end());
            found = true;
        }
        if (!found && missing != nullptr) missing->push_back(c.first);
    }
    return texts;
}

}  // namespace golden_run

#endif
