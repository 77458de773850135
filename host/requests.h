// The host's side of the relay's requests: frames to send, checks of what a
// user asks for, and the reading of the answers. Pure; the frames come from
// the self-test tool's own codec.
#ifndef HOST_REQUESTS_H
#define HOST_REQUESTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"

// Request and answer codes the host uses.
namespace codes {
constexpr uint8_t kLinkCheck = 35, kLinkCheckAnswer = 36;
constexpr uint8_t kPowerOff = 39, kPowerOffAnswer = 40;
constexpr uint8_t kTestMode = 44, kTestModeAnswer = 45, kRelayReady = 46;
constexpr uint8_t kRunDone = 51;
constexpr uint8_t kStartRun = 54, kStartRunAnswer = 55;
constexpr uint8_t kHbmStart = 56, kHbmStartAnswer = 57;
constexpr uint8_t kHbmStop = 58, kHbmStopAnswer = 59;
constexpr uint8_t kMac = 60, kMacAnswer = 61;
constexpr uint8_t kVersions = 62, kVersionsAnswer = 63;
constexpr uint8_t kSerialLoad = 64, kSerialLoadAnswer = 65;
constexpr uint8_t kSerialSet = 66, kSerialSetAnswer = 67;
constexpr uint8_t kSerialGet = 68, kSerialGetAnswer = 69;
constexpr uint8_t kSerialStore = 70, kSerialStoreAnswer = 71;
constexpr uint8_t kGpo = 72, kGpoAnswer = 73;
constexpr uint8_t kLinkMark = 74, kLinkMarkAnswer = 75;
}  // namespace codes

constexpr size_t kSerialNumberMax = 16;
constexpr size_t kHbmArgsMax = 7;

// The wire form of a request with n (0 to 8) data bytes.
std::vector<uint8_t> request_frame(uint8_t code, const uint8_t* data, uint8_t n);

// A serial number the tested unit can store: 1 to 16 printable ASCII
// characters. False with a reason otherwise.
bool check_serial_text(const std::string& text, std::string* why);
// Characters 1 to 8 and 9 to 16, zero-padded.
void serial_halves(const std::string& text, uint8_t first[8], uint8_t second[8]);
// The serial number from answers 65 and 69: their data bytes up to the first
// zero byte. False when answer 65 carries no data (the tested unit has no
// serial number file).
bool serial_from_answers(const message_record& load, const message_record& get, std::string* text);

// "MAC:" and 12 lowercase hexadecimal digits from answer 61; false when the
// tested unit could not read its address.
bool mac_from_answer(const message_record& answer, std::string* text);

// Arguments for hbm_test: at most 7 printable ASCII characters.
bool check_hbm_args(const std::string& args, std::string* why);

// What the user typed to confirm a power-off: "y" or "yes", any case.
bool is_confirmation(const std::string& reply);

#endif
