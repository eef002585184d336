// Line settings: their text forms, their termios and RFC 2217 forms, and
// the rate check the driver applies, for messages before a record is sent.
#include "client/line_settings.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <regex>
#include <sstream>

#include "channel/protocol.h"
#include "client/client.h"

namespace qm {

// The pattern takes a rate of one to ten digits, optionally followed by a comma, 5 to 8 data bits,
// a parity letter in either case and 1, 1.5 or 2 stop bits. Without that part the data bits,
// parity and stop bits keep the LineSettings defaults. For example, "300,5N1.5" gives dataBits 5,
// parity 'n' and stopBits 3.
std::optional<LineSettings> ParseLineSettings(const std::string& text, std::string* error) {
    static const std::regex kForm(R"(^(\d{1,10})(?:,([5-8])([NOEMSnoems])(1\.5|1|2))?$)");
    std::smatch m;
    if (!std::regex_match(text, m, kForm)) {
        *error = "'" + text + "' is not a line setting: use RATE[,DPS], for example 115200,8N1";
        return std::nullopt;
    }
    LineSettings s;
    // Ten digits at most, so stoll cannot overflow. The range check then keeps the rate within
    // int32_t: "9999999999" is rejected here, and so is "0".
    long long rate = std::stoll(m[1].str());
    if (rate <= 0 || rate > 0x7FFFFFFF) {
        *error = "rate " + m[1].str() + " is out of range";
        return std::nullopt;
    }
    s.baudRate = static_cast<int32_t>(rate);
    if (m[2].matched) {
        s.dataBits = static_cast<uint8_t>(m[2].str()[0] - '0');
        // Parity is stored in lower case ("E" becomes 'e'); text() turns it back to upper case.
        s.parity = static_cast<char>(std::tolower(m[3].str()[0]));
        std::string stop = m[4].str();
        // One and a half stop bits are stored as 3, and only with 5 data bits; 5 data bits in turn
        // refuse 2 stop bits.
        if (stop == "1.5") {
            if (s.dataBits != 5) {
                *error = "1.5 stop bits go with 5 data bits only";
                return std::nullopt;
            }
            s.stopBits = 3;
        } else if (stop == "2") {
            if (s.dataBits == 5) {
                *error = "5 data bits take 1 or 1.5 stop bits, not 2";
                return std::nullopt;
            }
            s.stopBits = 2;
        } else {
            s.stopBits = 1;
        }
    }
    return s;
}

// The first whitespace-separated word must be a line setting, so empty text fails there. Each
// later word sets flow control: rtscts always replaces what came before, while xonxoff applies
// only while no flow is set yet. So "rtscts xonxoff" and "xonxoff rtscts" both give Hardware.
std::optional<LineSettings> ParseDescribedSettings(const std::string& text, std::string* error) {
    std::istringstream in(text);
    std::string first, word;
    in >> first;
    auto s = ParseLineSettings(first, error);
    if (!s) return std::nullopt;
    while (in >> word) {
        if (word == "rtscts") {
            s->setFlow(Flow::Hardware);
        } else if (word == "xonxoff") {
            if (s->flow() == Flow::None) s->setFlow(Flow::XonXoff);
        } else {
            *error = "'" + word + "' is not a flow control: use rtscts or xonxoff";
            return std::nullopt;
        }
    }
    return s;
}

// Data bits, parity and stop bits are always written, so a setting parsed from "9600" comes back
// as "9600,8N1".
std::string LineSettings::text() const {
    const char* stop = stopBits == 3 ? "1.5" : stopBits == 2 ? "2" : "1";
    return std::to_string(baudRate) + "," + std::to_string(dataBits) +
           static_cast<char>(std::toupper(static_cast<unsigned char>(parity))) + stop;
}

// Counts one start bit and one stop bit, plus the data bits and any parity bit, using integer
// division. For 115200,8N1 that is 10 bits, and 10 × 1000000 / 115200 = 86.
int64_t LineSettings::characterMicros() const {
    int64_t bits = 2 + dataBits + (parity != 'n' ? 1 : 0);
    return baudRate > 0 ? bits * 1000000 / baudRate : 0;
}

std::string LineSettings::describe() const {
    Flow f = flow();
    return f == Flow::None ? text() : text() + " " + FlowName(f);
}

// Hardware needs both the RTS and the CTS bit; if those are set it wins over softwareFlow. The DTR
// bit plays no part.
Flow LineSettings::flow() const {
    if ((handshake & (kHandshakeRts | kHandshakeCts)) == (kHandshakeRts | kHandshakeCts)) return Flow::Hardware;
    if (softwareFlow) return Flow::XonXoff;
    return Flow::None;
}

// Only the RTS and CTS bits and softwareFlow are reset; the DTR bit and the XON/XOFF characters
// stay as they were.
void LineSettings::setFlow(Flow f) {
    handshake = static_cast<uint8_t>(handshake & ~(kHandshakeRts | kHandshakeCts));
    softwareFlow = 0;
    if (f == Flow::Hardware) handshake |= kHandshakeRts | kHandshakeCts;
    if (f == Flow::XonXoff) softwareFlow = 1;
}

// The flow characters and the DTR bit are not compared.
bool LineSettings::sameLine(const LineSettings& o) const {
    return baudRate == o.baudRate && parity == o.parity && stopBits == o.stopBits && dataBits == o.dataBits &&
           flow() == o.flow();
}

const char* FlowName(Flow f) {
    return f == Flow::Hardware ? "rtscts" : f == Flow::XonXoff ? "xonxoff" : "none";
}

namespace {

struct Speed {
    speed_t code;
    uint32_t baud;
};
// Each termios speed code paired with its rate in bit/s; SpeedCode and FromTermios both search
// this table.
constexpr Speed kSpeeds[] = {
    {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
    {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000},
};

}  // namespace

bool SpeedCode(uint32_t baud, speed_t* code) {
    for (const Speed& s : kSpeeds) {
        if (s.baud == baud) {
            *code = s.code;
            return true;
        }
    }
    return false;
}

// Only the output speed is read, and a code not in kSpeeds gives rate 0. With CSTOPB set, 5 data
// bits read as one and a half stop bits (3), matching what the parser allows. Either IXON or IXOFF
// alone counts as XON/XOFF.
LineSettings FromTermios(const termios& t) {
    LineSettings s;
    speed_t code = cfgetospeed(&t);
    s.baudRate = 0;
    for (const Speed& sp : kSpeeds) {
        if (sp.code == code) s.baudRate = static_cast<int32_t>(sp.baud);
    }
    switch (t.c_cflag & CSIZE) {
        case CS5: s.dataBits = 5; break;
        case CS6: s.dataBits = 6; break;
        case CS7: s.dataBits = 7; break;
        default: s.dataBits = 8; break;
    }
    if (!(t.c_cflag & PARENB)) s.parity = 'n';
    else if (t.c_cflag & CMSPAR) s.parity = (t.c_cflag & PARODD) ? 'm' : 's';
    else s.parity = (t.c_cflag & PARODD) ? 'o' : 'e';
    s.stopBits = !(t.c_cflag & CSTOPB) ? 1 : s.dataBits == 5 ? 3 : 2;
    if (t.c_cflag & CRTSCTS) s.setFlow(Flow::Hardware);
    else if (t.c_iflag & (IXON | IXOFF)) s.setFlow(Flow::XonXoff);
    return s;
}

// This is the inverse of FromTermios for c_cflag: mark sets PARENB, PARODD and CMSPAR, space sets
// PARENB and CMSPAR, and CSTOPB stands for both 2 and 3. The bits are cleared first, so earlier
// framing does not linger.
void ToTermios(const LineSettings& s, termios* t) {
    speed_t code;
    if (SpeedCode(static_cast<uint32_t>(s.baudRate), &code)) cfsetspeed(t, code);
    t->c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t->c_cflag |= s.dataBits == 5 ? CS5 : s.dataBits == 6 ? CS6 : s.dataBits == 7 ? CS7 : CS8;
    if (s.parity != 'n') t->c_cflag |= PARENB;
    if (s.parity == 'o' || s.parity == 'm') t->c_cflag |= PARODD;
    if (s.parity == 'm' || s.parity == 's') t->c_cflag |= CMSPAR;
    if (s.stopBits != 1) t->c_cflag |= CSTOPB;
    if (s.flow() == Flow::Hardware) t->c_cflag |= CRTSCTS;
}

// Any parity character outside the four known letters is sent as no parity.
rfc2217::Setup ToRfc2217(const LineSettings& s) {
    rfc2217::Setup r;
    r.baud = static_cast<uint32_t>(s.baudRate);
    r.dataBits = s.dataBits;
    switch (s.parity) {
        case 'o': r.parity = rfc2217::kParityOdd; break;
        case 'e': r.parity = rfc2217::kParityEven; break;
        case 'm': r.parity = rfc2217::kParityMark; break;
        case 's': r.parity = rfc2217::kParitySpace; break;
        default: r.parity = rfc2217::kParityNone; break;
    }
    r.stopSize = s.stopBits == 3 ? rfc2217::kStopOneAndHalf : s.stopBits == 2 ? rfc2217::kStopTwo : rfc2217::kStopOne;
    return r;
}

// A rate above INT32_MAX is clamped to it. Any stop size other than one becomes 1.5 with 5 data
// bits and 2 otherwise, as FromTermios does.
LineSettings FromRfc2217(const rfc2217::Setup& r, LineSettings s) {
    s.baudRate = static_cast<int32_t>(std::min<uint32_t>(r.baud, 0x7FFFFFFF));
    s.dataBits = r.dataBits;
    switch (r.parity) {
        case rfc2217::kParityOdd: s.parity = 'o'; break;
        case rfc2217::kParityEven: s.parity = 'e'; break;
        case rfc2217::kParityMark: s.parity = 'm'; break;
        case rfc2217::kParitySpace: s.parity = 's'; break;
        default: s.parity = 'n'; break;
    }
    s.stopBits = r.stopSize == rfc2217::kStopOne ? 1 : r.dataBits == 5 ? 3 : 2;
    return s;
}

rfc2217::Flow ToRfc2217(Flow f) {
    return f == Flow::Hardware ? rfc2217::Flow::Hardware : f == Flow::XonXoff ? rfc2217::Flow::XonXoff
                                                                              : rfc2217::Flow::None;
}

Flow FromRfc2217(rfc2217::Flow f) {
    return f == rfc2217::Flow::Hardware ? Flow::Hardware : f == rfc2217::Flow::XonXoff ? Flow::XonXoff : Flow::None;
}

namespace {

// The driver's own rule (channel/protocol.h).
bool DriverAccepts(uint32_t clock, int64_t baud) { return RateDivisor(clock, baud) >= 0; }

}  // namespace

// The rate the chosen divisor really gives is clock / (16 × divisor). For example, a 1843200 Hz
// clock with divisor 12 gives 9600. The result is 0 when RateDivisor rejects the rate.
double EffectiveRate(uint32_t clockHz, int64_t baud) {
    int32_t divisor = RateDivisor(clockHz, baud);
    if (divisor < 0) return 0;
    return clockHz / (16.0 * static_cast<double>(divisor));
}

// Divisors rise from 1, so the rates fall. Each rate is rounded and must pass the driver's rule,
// while the error is measured from the unrounded rate. The comparison is strict, so a tie keeps
// the higher rate. The result is 0 when no divisor's rate is accepted.
int64_t NearestRate(uint32_t clockHz, int64_t baud) {
    // The nearest rate that a divisor gives exactly and the driver takes.
    double best = 0;
    double bestError = 1e300;
    for (uint32_t d = 1; d <= 0x7FFF; ++d) {
        double rate = clockHz / (16.0 * d);
        int64_t whole = static_cast<int64_t>(std::llround(rate));
        if (!DriverAccepts(clockHz, whole)) continue;
        double err = std::fabs(rate - static_cast<double>(baud));
        if (err < bestError) {
            bestError = err;
            best = static_cast<double>(whole);
        }
        // The search stops only after a rate below half the asked rate has been compared. For a
        // 1843200 Hz clock and 100000 asked, 115200, 57600 and 38400 are tried, and 115200 is
        // kept.
        if (rate < static_cast<double>(baud) / 2) break;
    }
    return static_cast<int64_t>(best);
}

// The reason is written only when why is non-null. The percentage is signed: 100000 asked with
// 115200 nearest gives +15.2%.
bool CheckRate(uint32_t clockHz, int64_t baud, std::string* why) {
    if (DriverAccepts(clockHz, baud)) return true;
    double best = static_cast<double>(NearestRate(clockHz, baud));
    char text[200];
    if (best > 0) {
        double pct = (best - static_cast<double>(baud)) * 100.0 / static_cast<double>(baud);
        snprintf(text, sizeof text,
                 "%lld bit/s cannot be made from the %u Hz clock: nearest is %lld (%+.1f%%)",
                 static_cast<long long>(baud), clockHz, static_cast<long long>(best), pct);
    } else {
        snprintf(text, sizeof text, "%lld bit/s cannot be made from the %u Hz clock",
                 static_cast<long long>(baud), clockHz);
    }
    if (why) *why = text;
    return false;
}

}  // namespace qm
