// Line settings from the familiar "115200,8N1" text, and the rate check
// the driver applies, for messages before a record is sent.
#include <cmath>
#include <cstdio>
#include <regex>

#include "channel/protocol.h"
#include "client/client.h"

namespace qm {

// Parses "RATE" or "RATE,DPS". On a mismatch it writes *error and returns nullopt, so error must
// not be null. Without the DPS part, only baudRate is set here.
std::optional<LineSettings> ParseLineSettings(const std::string& text, std::string* error) {
    // Up to ten rate digits. Data bits are 5 to 8, parity is one letter in either case, and stop
    // bits are 1, 1.5 or 2.
    static const std::regex kForm(R"(^(\d{1,10})(?:,([5-8])([NOEMSnoems])(1\.5|1|2))?$)");
    std::smatch m;
    if (!std::regex_match(text, m, kForm)) {
        *error = "'" + text + "' is not a line setting: use RATE[,DPS], for example 115200,8N1";
        return std::nullopt;
    }
    LineSettings s;
    // Ten digits always fit a long long, so stoll cannot throw here. A value like 9999999999 is
    // caught by the range check instead.
    long long rate = std::stoll(m[1].str());
    if (rate <= 0 || rate > 0x7FFFFFFF) {
        *error = "rate " + m[1].str() + " is out of range";
        return std::nullopt;
    }
    s.baudRate = static_cast<int32_t>(rate);
    if (m[2].matched) {
        s.dataBits = static_cast<uint8_t>(m[2].str()[0] - '0');
        // Parity is kept in lower case, so "8E1" and "8e1" both give 'e'.
        s.parity = static_cast<char>(std::tolower(m[3].str()[0]));
        std::string stop = m[4].str();
        if (stop == "1.5") {
            if (s.dataBits != 5) {
                *error = "1.5 stop bits go with 5 data bits only";
                return std::nullopt;
            }
            // 1.5 stop bits are stored as 3.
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

namespace {

// The driver's own rule (channel/protocol.h).
bool DriverAccepts(uint32_t clock, int64_t baud) { return RateDivisor(clock, baud) >= 0; }

}  // namespace

double EffectiveRate(uint32_t clockHz, int64_t baud) {
    int32_t divisor = RateDivisor(clockHz, baud);
    // A rate the driver refuses gives 0. Otherwise the result is clock / (16 × divisor), for
    // example 1843200 / (16 × 1) = 115200.
    if (divisor < 0) return 0;
    return clockHz / (16.0 * static_cast<double>(divisor));
}

bool CheckRate(uint32_t clockHz, int64_t baud, std::string* why) {
    if (DriverAccepts(clockHz, baud)) return true;
    // The nearest rate that a divisor gives exactly and the driver takes.
    double best = 0;
    double bestError = 1e300;
    // Divisors rise, so rates fall. The loop keeps the accepted rounded rate whose exact value is
    // closest to the request, and stops once rates drop below half of it.
    for (uint32_t d = 1; d <= 0x7FFF; ++d) {
        double rate = clockHz / (16.0 * d);
        int64_t whole = static_cast<int64_t>(std::llround(rate));
        if (!DriverAccepts(clockHz, whole)) continue;
        double err = std::fabs(rate - static_cast<double>(baud));
        if (err < bestError) {
            bestError = err;
            best = static_cast<double>(whole);
        }
        if (rate < static_cast<double>(baud) / 2) break;
    }
    char text[200];
    if (best > 0) {
        // For example, baud 100000 with best 115200 gives +15.2%.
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
