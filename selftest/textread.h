// Readers of the unit's command output and the tool's text forms: pure
// functions over text.
//
// Command output arrives as a zero-terminated text (what was read of the
// command output file); every reader stops at that zero and never reads
// past it.
#ifndef SELFTEST_TEXTREAD_H
#define SELFTEST_TEXTREAD_H

#include <cstddef>
#include <cstdint>

// ------------------------------------------------------- MAC address ----

// The byte of a pair of hexadecimal characters with a character that is not
// a hexadecimal digit.
constexpr uint8_t HEX_PAIR_BAD = 254;

// Reads the two characters at text[0] and text[1] as a hexadecimal byte
// ("0"-"9", "A"-"F", "a"-"f"; value times 16 plus the digit). A pair that
// begins with the end of the text gives 0; a character that is not a digit
// (the end of the text as second character included) gives HEX_PAIR_BAD.
uint8_t read_hex_pair(const char* text);

// The MAC address of the first Ethernet interface in the output of
// "ip add": behind the first ": eth", the "ether" field, its first pair six
// characters after the start of "ether" and each further pair behind the
// next ":". Returns 0, or -2 when ": eth", "ether" or a ":" is missing.
int read_mac_text(const char* text, uint8_t mac[6]);

// "MAC:", 12 lowercase hexadecimal digits, "\r\n".
constexpr size_t MAC_TEXT_SIZE = 4 + 12 + 2 + 1;
void format_mac(const uint8_t mac[6], char out[MAC_TEXT_SIZE]);

// ---------------------------------------------------- IPv4 address ----

// The longest address part taken between its separators.
constexpr size_t ADDRESS_PART_MAX = 8;

// The four parts of the address in the output of "ip add | grep global":
// from behind the first "inet ", the text up to the next ".", up to the
// next "." twice more, and up to the next "/". Each part lands
// zero-terminated in parts[i]. Returns 0, or -2 when "inet " or a separator
// is missing or a part is longer than ADDRESS_PART_MAX characters.
int split_address(const char* text, char parts[4][ADDRESS_PART_MAX + 1]);

// "ping A.B.C.D -c3 -i1 1>/mnt/tout 2>/mnt/tout" for the four address bytes.
constexpr size_t PING_COMMAND_SIZE = 64;
void format_ping_command(const uint8_t address[4], char out[PING_COMMAND_SIZE]);

// True when ping output holds an echo reply ("64 bytes").
bool ping_output_passes(const char* text);

// ----------------------------------------------------- version lines ----

// The part of a version line from ": " through its newline holds at most
// this many bytes (a value of up to 16 characters).
constexpr size_t VERSION_SEGMENT_MAX = 19;
constexpr size_t VERSION_LINE_MAX = 39;

// The version line of key in the output of get_sw_versions: the key found
// anywhere in the text, then ": " from there, then the next newline from
// there. line receives the key followed by the text from ": " through the
// newline, zero-terminated; a value too long for its segment is cut short
// (the newline stays), as is a key too long for the line. Returns 0, or -2
// when the key, ": " or the newline is missing.
int read_version_line(const char* text, const char* key, char line[VERSION_LINE_MAX + 1]);

// The line of hbm_test output that holds "Version": *start is where that
// line begins, *length its length without the newline. Returns 0, or -3 when
// "Version" or a newline after its first letter is missing.
int find_dsp_version_line(const char* text, const char** start, size_t* length);

// ------------------------------------------- co-processor text forms ----

// Bytes 0 to 3 as four characters, ending early at a zero byte.
constexpr size_t LPC_VERSION_SIZE = 5;
void format_lpc_version(const uint8_t data[4], char out[LPC_VERSION_SIZE]);

// Bytes 0 and 1 as a little-endian number N: the first decimal digit of N, a
// point and the next two digits (fewer when N has fewer; N = 0: empty).
constexpr size_t LDR_VERSION_SIZE = 5;
void format_ldr_version(const uint8_t data[2], char out[LDR_VERSION_SIZE]);

// Bytes 0 to 3 as a little-endian unsigned number in decimal; 0: empty.
constexpr size_t NUMERIC_SERIAL_SIZE = 11;
void format_numeric_serial(const uint8_t data[4], char out[NUMERIC_SERIAL_SIZE]);

// The mean of the four values in bytes 0 to 3 (integer division), and
// whether it lies in the range that passes (21 to 49).
int temperature_value(const uint8_t data[4]);
bool temperature_passes(int temperature);
// "Temprature:+%d Degree.\n".
constexpr size_t TEMPERATURE_LINE_SIZE = 40;
void format_temperature(int temperature, char out[TEMPERATURE_LINE_SIZE]);

// ------------------------------------------------------------ others ----

// The first 31 characters of the output of "date".
constexpr size_t DATE_STAMP_SIZE = 32;
void cut_date_stamp(const char* text, char out[DATE_STAMP_SIZE]);

// Which reader a result name selects: 'd' (date), 'p' (ping) or 0, by its
// first character, upper or lower case.
char result_reader(const char* name);

// Splits text in place into words separated by blanks (space, tab, line
// feed): each word is zero-terminated where it stands and words[i] points to
// it. At most max_words are taken. Returns the number of words.
int split_words(char* text, char** words, int max_words);

#endif
