// What a run's record may hold, in one place for the run that writes it and
// the store that keeps it: how long a name is, which characters a text
// keeps. A record made by run always passes these rules, so that every
// record it writes can be stored.
#ifndef HOST_RECORD_RULES_H
#define HOST_RECORD_RULES_H

#include <cstddef>
#include <string>

// Longest serial number, station name, port or step name kept.
constexpr size_t kNameBytesMax = 1024;
// What ends a name cut at kNameBytesMax (inside the limit).
constexpr const char* kNameCutMark = " [cut]";

// Text as a record and the store keep it: NUL and bytes that are not UTF-8
// become U+FFFD (neither database's text column holds a NUL).
std::string record_text(const std::string& text);

// A name as kept: record_text, then cut to at most kNameBytesMax bytes (at
// a character's edge) and marked with kNameCutMark when longer.
std::string record_name(const std::string& text);

// Whether a name given on the command line (--station, --port) can be kept
// as it is: 1 to kNameBytesMax bytes of UTF-8, one line, no control
// characters. False with the reason.
bool name_option_ok(const std::string& value, const char* option, std::string* why);

#endif
