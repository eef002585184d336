// Line settings: the rows' lookups, the record's text, termios and RFC
// 2217 forms, and the rate check the driver applies.
#include "common/line_settings.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <regex>
#include <sstream>
#include <vector>

namespace {

// Pairs a termios speed code with its rate in bit/s. SpeedCode looks up by rate and fromTermios by
// code, so a rate missing from kSpeeds has no code either way.
struct Speed {
    speed_t code;
    uint32_t baud;
};
constexpr Speed kSpeeds[] = {
    {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
    {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000},
};

}  // namespace

namespace qm {

namespace {

// RATE[,DPS] with the rows' parity letters and stop-bit texts (longest
// first, so that "1.5" is not read as "1").
std::regex SettingsForm() {
    // Both cases of each parity row's letter go into a character class, so "8n1" and "8N1" both
    // match. The stop texts have their dots escaped, so "1.5" matches only with a literal dot.
    std::string letters, stops;
    for (const ParityRow& p : kParityRows) {
        letters += static_cast<char>(std::toupper(static_cast<unsigned char>(p.letter)));
        letters += p.letter;
    }
    std::vector<std::string> texts;
    for (const StopRow& r : kStopRows) texts.push_back(std::regex_replace(r.text, std::regex(R"(\.)"), R"(\.)"));
    std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& t : texts) stops += (stops.empty() ? "" : "|") + t;
    // Group 1 is the rate (at most 10 digits), 2 the data bits, 3 the parity letter and 4 the stop
    // text. Groups 2 to 4 match together or not at all.
    return std::regex(R"(^(\d{1,10})(?:,([5-8])([)" + letters + "])(" + stops + "))?$");
}

}  // namespace

std::optional<LineSettings> ParseLineSettings(const std::string& text, std::string* error) {
    static const std::regex kForm = SettingsForm();
    std::smatch m;
    if (!std::regex_match(text, m, kForm)) {
        *error = "'" + text + "' is not a line setting: use RATE[,DPS], for example 115200,8N1";
        return std::nullopt;
    }
    LineSettings s;
    // Ten digits at most fit a long long, so stoll cannot overflow here. The range check below
    // then refuses 0 and anything past 2147483647, such as "4294967296".
    long long rate = std::stoll(m[1].str());
    if (rate <= 0 || rate > 0x7FFFFFFF) {
        *error = "rate " + m[1].str() + " is out of range";
        return std::nullopt;
    }
    s.baudRate = static_cast<int32_t>(rate);
    // With the rate alone, the framing keeps LineSettings' defaults: 8 data bits, no parity, one
    // stop bit.
    if (m[2].matched) {
        s.dataBits = static_cast<uint8_t>(m[2].str()[0] - '0');
        // Lowered to the record's letter, whichever case was typed.
        s.parity = static_cast<char>(std::tolower(m[3].str()[0]));
        // Only one row's text equals group 4, and its fiveDataBits decides. "300,5N1.5" takes the
        // 1.5 row (stopBits 3). "9600,8N1.5" and "300,5N2" are refused. "1" goes with any data
        // bits.
        for (const StopRow& r : kStopRows) {
            if (m[4].str() != r.text) continue;
            if (r.fiveDataBits > 0 && s.dataBits != 5) {
                *error = std::string(r.text) + " stop bits go with 5 data bits only";
                return std::nullopt;
            }
            if (r.fiveDataBits < 0 && s.dataBits == 5) {
                *error = std::string("5 data bits take 1 or 1.5 stop bits, not ") + r.text;
                return std::nullopt;
            }
            s.stopBits = r.stopBits;
        }
    }
    return s;
}

std::optional<LineSettings> ParseDescribedSettings(const std::string& text, std::string* error) {
    std::istringstream in(text);
    std::string first, word;
    in >> first;
    // The >> skips leading blanks. An empty text leaves first empty, which the form refuses
    // because it needs a digit.
    auto s = ParseLineSettings(first, error);
    if (!s) return std::nullopt;
    // Hardware flow wins whatever the order. "rtscts" replaces an earlier xonxoff, and a later
    // "xonxoff" leaves hardware in place. A repeated word changes nothing.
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

const char* FlowName(Flow f) {
    // Falls back to "none" for a value kFlowRows has no row for.
    const FlowRow* row = FindFlow(f);
    return row ? row->name : "none";
}

rfc2217::Flow ToRfc2217(Flow f) {
    const FlowRow* row = FindFlow(f);
    return row ? row->rfc2217 : rfc2217::Flow::None;
}

Flow FromRfc2217(rfc2217::Flow f) {
    // The first row with the code wins. A code no row has maps to no flow control.
    for (const FlowRow& r : kFlowRows) {
        if (r.rfc2217 == f) return r.flow;
    }
    return Flow::None;
}


// Exact match only: 14400 has no entry, so the answer is false and *code is left untouched.
bool SpeedCode(uint32_t baud, speed_t* code) {
    for (const Speed& s : kSpeeds) {
        if (s.baud == baud) {
            *code = s.code;
            return true;
        }
    }
    return false;
}

namespace {

// The driver's own rule (common/protocol.h).
bool DriverAccepts(uint32_t clock, int64_t baud) { return RateDivisor(clock, baud) >= 0; }

}  // namespace

// The divisor is truncated, so the port can run faster than asked. With a 1843200 Hz clock, 4000
// bit/s gives divisor 28 (below 9600 the remainder is not checked), so the rate is 1843200 / 448,
// about 4114.3 bit/s.
double EffectiveRate(uint32_t clockHz, int64_t baud) {
    int32_t divisor = RateDivisor(clockHz, baud);
    if (divisor < 0) return 0;
    return clockHz / (16.0 * static_cast<double>(divisor));
}

int64_t NearestRate(uint32_t clockHz, int64_t baud) {
    // The nearest rate that a divisor gives exactly and the driver takes.
    double best = 0;
    double bestError = 1e300;
    // Rates fall as d grows. Each divisor's rate is rounded to a whole rate and kept only if the
    // driver takes that rate. The error is measured from the divisor's exact rate.
    for (uint32_t d = 1; d <= 0x7FFF; ++d) {
        double rate = clockHz / (16.0 * d);
        int64_t whole = static_cast<int64_t>(std::llround(rate));
        if (!DriverAccepts(clockHz, whole)) continue;
        double err = std::fabs(rate - static_cast<double>(baud));
        if (err < bestError) {
            bestError = err;
            best = static_cast<double>(whole);
        }
        // Past half of baud, every later rate is farther still. With 1843200 Hz and 100000 bit/s:
        // d=1 gives 115200 (error 15200), d=2 gives 57600, and d=3 gives 38400, which ends the
        // walk. The result is 115200.
        if (rate < static_cast<double>(baud) / 2) break;
    }
    return static_cast<int64_t>(best);
}

bool CheckRate(uint32_t clockHz, int64_t baud, std::string* why) {
    // An accepted rate returns at once and leaves *why untouched.
    if (DriverAccepts(clockHz, baud)) return true;
    double best = static_cast<double>(NearestRate(clockHz, baud));
    char text[200];
    if (best > 0) {
        // A signed percentage of the asked rate: 115200 for 100000 gives +15.2%.
        double pct = (best - static_cast<double>(baud)) * 100.0 / static_cast<double>(baud);
        snprintf(text, sizeof text,
                 "%lld bit/s cannot be made from the %u Hz clock: nearest is %lld (%+.1f%%)",
                 static_cast<long long>(baud), clockHz, static_cast<long long>(best), pct);
    } else {
        snprintf(text, sizeof text, "%lld bit/s cannot be made from the %u Hz clock",
                 static_cast<long long>(baud), clockHz);
    }
    // A longer sentence is cut to fit the 200-byte buffer. why may be null when only the answer is
    // wanted.
    if (why) *why = text;
    return false;
}

}  // namespace qm

// The comparison is exact: the record's letters are lower case, so 'N' finds no row.
const ParityRow* FindParity(char letter) {
    for (const ParityRow& r : kParityRows) {
        if (r.letter == letter) return &r;
    }
    return nullptr;
}

const StopRow* FindStop(uint8_t stopBits) {
    for (const StopRow& r : kStopRows) {
        if (r.stopBits == stopBits) return &r;
    }
    return nullptr;
}

const FlowRow* FindFlow(FlowControl f) {
    for (const FlowRow& r : kFlowRows) {
        if (r.flow == f) return &r;
    }
    return nullptr;
}

void LineSettings::toBytes(uint8_t out[16]) const { EncodeLineSettings(*this, out); }

// Only the rate, the data bits, and whether rows exist for the stop bits and parity are checked.
// The flow and character fields pass as they are. *out is written only on success.
bool LineSettings::fromBytes(const uint8_t in[16], LineSettings* out) {
    LineSettings record = DecodeLineSettings(in);
    if (record.baudRate <= 0 || record.dataBits < 5 || record.dataBits > 8 || !FindStop(record.stopBits) ||
        !FindParity(record.parity)) {
        return false;
    }
    *out = record;
    return true;
}

std::string LineSettings::text() const {
    // A stop count with no row prints as "1". 300 bit/s, 5 data bits, 'n' and stopBits 3 give
    // "300,5N1.5".
    const StopRow* stop = FindStop(stopBits);
    return std::to_string(baudRate) + "," + std::to_string(dataBits) +
           static_cast<char>(std::toupper(static_cast<unsigned char>(parity))) + (stop ? stop->text : "1");
}

int64_t LineSettings::characterMicros() const {
    // 8N1 is 10 bits, so at 9600 bit/s the time is 10 × 1000000 / 9600 = 1041 microseconds,
    // truncated.
    int64_t bits = 2 + dataBits + (parity != 'n' ? 1 : 0);
    return baudRate > 0 ? bits * 1000000 / baudRate : 0;
}

std::string LineSettings::describe() const {
    FlowControl f = flow();
    return f == FlowControl::None ? text() : text() + " " + qm::FlowName(f);
}

FlowControl LineSettings::flow() const {
    // Hardware needs both handshake bits; one alone does not count. When both are set along with
    // softwareFlow, hardware is reported.
    if ((handshake & (kHandshakeRts | kHandshakeCts)) == (kHandshakeRts | kHandshakeCts)) return FlowControl::Hardware;
    if (softwareFlow) return FlowControl::XonXoff;
    return FlowControl::None;
}

void LineSettings::setFlow(FlowControl f) {
    // Both RTS/CTS bits and softwareFlow are cleared first, so flow() then returns f. The DTR bit
    // and the flow characters are left alone.
    handshake = static_cast<uint8_t>(handshake & ~(kHandshakeRts | kHandshakeCts));
    softwareFlow = 0;
    if (f == FlowControl::Hardware) handshake |= kHandshakeRts | kHandshakeCts;
    if (f == FlowControl::XonXoff) softwareFlow = 1;
}

bool LineSettings::sameLine(const LineSettings& o) const {
    // Flow is compared through flow(), so the flow characters, the DTR bit and the reserved bytes
    // do not count.
    return baudRate == o.baudRate && parity == o.parity && stopBits == o.stopBits && dataBits == o.dataBits &&
           flow() == o.flow();
}

LineSettings LineSettings::fromTermios(const termios& t) {
    LineSettings s;
    // Only the output speed is read. A code not in kSpeeds leaves baudRate 0.
    speed_t code = cfgetospeed(&t);
    s.baudRate = 0;
    for (const Speed& sp : kSpeeds) {
        if (sp.code == code) s.baudRate = static_cast<int32_t>(sp.baud);
    }
    switch (t.c_cflag & CSIZE) {
        case CS5: s.dataBits = 5; break;
        case CS6: s.dataBits = 6; break;
        case CS7: s.dataBits = 7; break;
        // CS8 and any other CSIZE value read as 8.
        default: s.dataBits = 8; break;
    }
    // Without PARENB the other parity bits mean nothing.
    tcflag_t parity = (t.c_cflag & PARENB) ? t.c_cflag & kParityCflags : 0;
    for (const ParityRow& r : kParityRows) {
        if (r.cflag == parity) s.parity = r.letter;
    }
    for (const StopRow& r : kStopRows) {
        // CSTOPB has two rows, and fiveDataBits chooses between them: with 5 data bits it is one
        // and a half (3), otherwise 2. Without CSTOPB, the "1" row matches.
        if (r.cflag == (t.c_cflag & CSTOPB) && (r.fiveDataBits == 0 || (r.fiveDataBits > 0) == (s.dataBits == 5))) {
            s.stopBits = r.stopBits;
        }
    }
    // The none row has no bits and never matches. Hardware is tried before XON/XOFF, so CRTSCTS
    // wins when both are set. No match leaves the default of no flow.
    for (const FlowRow& r : kFlowRows) {
        if ((r.cflag && (t.c_cflag & r.cflag)) || (r.iflag && (t.c_iflag & r.iflag))) {
            s.setFlow(r.flow);
            break;
        }
    }
    return s;
}

void LineSettings::toTermios(termios* t) const {
    speed_t code;
    if (qm::SpeedCode(static_cast<uint32_t>(baudRate), &code)) cfsetspeed(t, code);
    // Every bit this function sets is cleared first, so nothing stays from the previous framing.
    t->c_cflag &= ~(CSIZE | kParityCflags | CSTOPB | CRTSCTS);
    t->c_cflag |= dataBits == 5 ? CS5 : dataBits == 6 ? CS6 : dataBits == 7 ? CS7 : CS8;
    if (const ParityRow* p = FindParity(parity)) t->c_cflag |= p->cflag;
    if (const StopRow* r = FindStop(stopBits)) t->c_cflag |= r->cflag;
    // The XON/XOFF row's cflag is 0, so that flow sets nothing here.
    if (const FlowRow* f = FindFlow(flow())) t->c_cflag |= f->cflag;
}

rfc2217::Setup LineSettings::toRfc2217() const {
    rfc2217::Setup r;
    r.baud = static_cast<uint32_t>(baudRate);
    r.dataBits = dataBits;
    const ParityRow* p = FindParity(parity);
    // A parity or stop size without a row falls back to none or one stop bit. Flow control is not
    // part of the set-up.
    r.parity = p ? p->rfc2217 : static_cast<uint8_t>(rfc2217::kParityNone);
    const StopRow* stop = FindStop(stopBits);
    r.stopSize = stop ? stop->rfc2217 : static_cast<uint8_t>(rfc2217::kStopOne);
    return r;
}

LineSettings LineSettings::fromRfc2217(const rfc2217::Setup& r, const LineSettings& keep) {
    // Starting from keep carries over its flow control, flow characters, handshake bits and
    // reserved bytes.
    LineSettings s = keep;
    // A rate above the int32 range is clamped: 0xFFFFFFFF becomes 2147483647.
    s.baudRate = static_cast<int32_t>(std::min<uint32_t>(r.baud, 0x7FFFFFFF));
    s.dataBits = r.dataBits;
    s.parity = 'n';
    for (const ParityRow& p : kParityRows) {
        if (p.rfc2217 == r.parity) s.parity = p.letter;
    }
    // A client asking for more than one stop bit gets what the data bits
    // allow: one and a half with 5, two with more.
    s.stopBits = r.stopSize == rfc2217::kStopOne ? 1 : r.dataBits == 5 ? 3 : 2;
    return s;
}
