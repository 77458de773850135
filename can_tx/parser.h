// Message description file parser: turns every valid line of a message
// description file into a CAN_MSG_TX record (one CAN message and the delay
// before it is sent). Lines that do not parse are skipped silently.
//
// Line grammar (a blank is a space or a tab):
//   {m|r} {e|s} <identifier <= 0x3FFFFFFF> <length 0..8> <len data bytes 0..255> [<delay ms>] [anything]
// Numbers are read as strtoul with base 0 reads them on the unit (32-bit
// unsigned long): 0x hexadecimal, leading 0 octal, else decimal, a sign is
// accepted and a minus sign wraps the value.
#ifndef CAN_TX_PARSER_H
#define CAN_TX_PARSER_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <list>

#include "can_msg.h"

typedef std::list<CAN_MSG_TX> CAN_MSG_TX_LIST;

// Longest line that is read (bytes before the line feed). A longer line ends
// reading as a failed read with kLineTooLongError: no description line needs
// a fraction of it, and reading stays within a fixed amount of memory
// whatever the file holds (an endless line, /dev/zero, a pipe that never
// sends a line feed).
constexpr size_t kMaxLineLength = 65535;
constexpr int kLineTooLongError = EMSGSIZE;

class parser {
public:
    parser();
    explicit parser(const char* fileName);
    ~parser();

    parser(const parser&) = delete;
    parser& operator=(const parser&) = delete;

    // Stores the pointer; the caller keeps the text alive.
    void setFileName(const char* fileName);

    // Reads the file and appends a record for every valid line. Answers the
    // list (owned by the parser), or null after a failed open or read (a
    // line longer than kMaxLineLength included); the error number is then
    // kept for nGetLastError. Only the end of the file ends reading well.
    CAN_MSG_TX_LIST* Messages();

    // The last error (0 when none) and resets it to 0.
    int nGetLastError();

    // Parses one line into msg. Answers 0 for a valid line, 22 when the line
    // does not start with the two letters, 34 when a required number is
    // missing; any other rejection is non-zero too.
    int parse_input_message(char* line, CAN_MSG_TX* msg);

    // Advances the cursor over spaces and tabs.
    void skip_blanks(char** cursor);
    // skip_blanks, then -1 if the cursor stands on a line feed, else 0.
    int skip_blanks_and_test_for_CR(char** cursor);
    // Converts a number (strtoul, base 0) and moves the cursor past it.
    // Answers 34 when there is no number (the cursor stays), else 0.
    int scan_unsigned_number(char** cursor, uint32_t* value);
    // The character under the cursor; the cursor moves on by one.
    char scan_char(char** cursor);

private:
    const char* m_fileName;
    int m_lastError;
    CAN_MSG_TX_LIST m_messages;
};

#endif
