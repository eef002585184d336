// A port's line settings beyond the record itself: the rows every
// conversion loops over (parity, stop bits and flow control, each with its
// letter or text, its termios bits and its RFC 2217 code), the text forms,
// and the rate checks made as the driver makes them, for messages before
// a record is sent.
//
// The driver's LCR programming and the model's frame decoding keep their
// own mappings: the model is the independent check, and a test holds both
// against these rows.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/protocol.h"

namespace rfc2217 {

// SET-PARITY and SET-STOPSIZE values, and the set-up they make.
enum Parity : uint8_t { kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4, kParitySpace = 5 };
enum StopSize : uint8_t { kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3 };
struct Setup {
    uint32_t baud = 9600;
    uint8_t dataBits = 8;
    uint8_t parity = kParityNone;
    uint8_t stopSize = kStopOne;
};
enum class Flow { None, XonXoff, Hardware };

}  // namespace rfc2217

struct ParityRow {
    char letter;       // the record's, lower case; the text form's upper case
    const char* name;
    tcflag_t cflag;    // within PARENB | PARODD | CMSPAR
    uint8_t rfc2217;
};
// In the order a terminal's parity key steps through them.
inline constexpr ParityRow kParityRows[] = {
    {'n', "none", 0, rfc2217::kParityNone},
    {'e', "even", PARENB, rfc2217::kParityEven},
    {'o', "odd", PARENB | PARODD, rfc2217::kParityOdd},
    {'m', "mark", PARENB | PARODD | CMSPAR, rfc2217::kParityMark},
    {'s', "space", PARENB | CMSPAR, rfc2217::kParitySpace},
};
constexpr tcflag_t kParityCflags = PARENB | PARODD | CMSPAR;

struct StopRow {
    uint8_t stopBits;  // the record's
    const char* text;
    tcflag_t cflag;    // CSTOPB or 0
    uint8_t rfc2217;
    int fiveDataBits;  // +1 only with 5 data bits, -1 never with them, 0 either
};
inline constexpr StopRow kStopRows[] = {
    {1, "1", 0, rfc2217::kStopOne, 0},
    {2, "2", CSTOPB, rfc2217::kStopTwo, -1},
    {3, "1.5", CSTOPB, rfc2217::kStopOneAndHalf, +1},
};

struct FlowRow {
    FlowControl flow;
    const char* name;
    tcflag_t cflag;    // what sets it in c_cflag
    tcflag_t iflag;    // or in c_iflag (read only: see toTermios)
    rfc2217::Flow rfc2217;
};
inline constexpr FlowRow kFlowRows[] = {
    {FlowControl::None, "none", 0, 0, rfc2217::Flow::None},
    {FlowControl::Hardware, "rtscts", CRTSCTS, 0, rfc2217::Flow::Hardware},
    {FlowControl::XonXoff, "xonxoff", 0, IXON | IXOFF, rfc2217::Flow::XonXoff},
};

// The row of each; nullptr for a value no row has.
const ParityRow* FindParity(char letter);
const StopRow* FindStop(uint8_t stopBits);
const FlowRow* FindFlow(FlowControl f);

namespace qm {

using ::LineSettings;
using Flow = ::FlowControl;

// "none", "rtscts", "xonxoff"
const char* FlowName(Flow f);
// A flow control as an RFC 2217 client names it, and back.
rfc2217::Flow ToRfc2217(Flow f);
Flow FromRfc2217(rfc2217::Flow f);

// "115200,8N1" (also "9600", "115200,7E2", "300,5N1.5"); nullopt with the
// reason in *error otherwise.
std::optional<LineSettings> ParseLineSettings(const std::string& text, std::string* error);
// The describe() form: "115200,8N1" followed by "rtscts" or "xonxoff".
std::optional<LineSettings> ParseDescribedSettings(const std::string& text, std::string* error);

// The Bnnn for a rate; false when there is none.
bool SpeedCode(uint32_t baud, speed_t* code);

// Whether the driver can make `baud` from `clockHz`, computed as the driver
// does; when not, a sentence with the nearest rate that it can make.
bool CheckRate(uint32_t clockHz, int64_t baud, std::string* why);
// The rate nearest `baud` that a divisor of clockHz makes and the driver
// takes (0 when none does).
int64_t NearestRate(uint32_t clockHz, int64_t baud);
// The rate the port really runs at for `baud` (the divisor's rate), or 0
// when the driver cannot make it.
double EffectiveRate(uint32_t clockHz, int64_t baud);

}  // namespace qm
