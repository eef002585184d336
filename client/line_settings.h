// A port's line settings: the one value every tool passes around, with its
// text forms and its conversions to what other programs speak (termios, an
// RFC 2217 client's set-up). It is the 16-byte record the driver takes.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>

#include "net/rfc2217.h"

namespace qm {

enum class Flow : uint8_t { None, Hardware, XonXoff };

struct LineSettings {
    int32_t baudRate = 9600;
    char parity = 'n';        // 'n', 'o', 'e', 'm', 's'
    uint8_t stopBits = 1;     // 1, 2, or 3 for one and a half (5 data bits)
    uint8_t dataBits = 8;
    uint32_t softwareFlow = 0;
    uint8_t xoffChar = 0x13;
    uint8_t xonChar = 0x11;
    uint8_t handshake = 0;    // bit 0 RTS/auto-RTS, bit 1 auto-CTS, bit 2 DTR
    void toBytes(uint8_t out[16]) const;
    // The record back; false when it is not one the driver accepts.
    static bool fromBytes(const uint8_t in[16], LineSettings* out);

    // "115200,8N1"
    std::string text() const;
    // "115200,8N1 rtscts", as quillmard publishes a UART's set-up.
    std::string describe() const;
    // RTS/CTS both ways, XON/XOFF both ways, or none.
    Flow flow() const;
    void setFlow(Flow f);
    // The same line: rate, framing and flow control.
    bool sameLine(const LineSettings& o) const;
    // How long one character takes on the line (start, data, parity and one
    // stop bit), in microseconds; 0 without a rate.
    int64_t characterMicros() const;
};

// "none", "rtscts", "xonxoff"
const char* FlowName(Flow f);

// "115200,8N1" (also "9600", "115200,7E2", "300,5N1.5"); nullopt with the
// reason in *error otherwise.
std::optional<LineSettings> ParseLineSettings(const std::string& text, std::string* error);
// The describe() form: "115200,8N1" followed by "rtscts" or "xonxoff".
std::optional<LineSettings> ParseDescribedSettings(const std::string& text, std::string* error);

// A termios's rate (0 when it is not one of the standard Bnnn), framing and
// flow control (IXON or IXOFF: XON/XOFF); and the other way: c_cflag only
// (rates without a Bnnn leave the speed; c_iflag is the program's, and on
// a pty IXON would have the pty swallow XON and XOFF itself).
LineSettings FromTermios(const termios& t);
void ToTermios(const LineSettings& s, termios* t);
// The Bnnn for a rate; false when there is none.
bool SpeedCode(uint32_t baud, speed_t* code);

// An RFC 2217 client's set-up and flow control.
rfc2217::Setup ToRfc2217(const LineSettings& s);
rfc2217::Flow ToRfc2217(Flow f);
// Keeps s's flow control and flow characters.
LineSettings FromRfc2217(const rfc2217::Setup& setup, LineSettings s = {});
Flow FromRfc2217(rfc2217::Flow f);

}  // namespace qm
