// What travels on a simulated serial line: characters with the sender's
// framing and bit time.
#pragma once

#include <cstdint>
#include <limits>

#include "common/protocol.h"

namespace sim {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// What one character on the wire carries: its value and the sender's
// framing and bit time, so that a receiver with other settings decodes
// what it would really sample.
// LineChar::parity bits (LCR bits 3-5 moved down).
enum : uint8_t { kFrameParityEnable = 0x01, kFrameParityEven = 0x02, kFrameParityStick = 0x04 };

struct LineChar {
    uint8_t value = 0;
    uint8_t dataBits = 8;
    uint8_t parity = 0;      // LCR bits 3-5 (bit 0 enable, bit 1 even, bit 2 stick)
    uint8_t stopBits = 1;    // 1 or 2 (1.5 is sent as 2 sampled bits)
    double bitNs = 0;        // nominal bit time from divisor and clock
    bool isBreak = false;    // the line held at space for a whole frame or more
};

// The parity bit a sender with LCR parity field `p` (bit 0 enable, bit 1
// even, bit 2 stick) puts after `value`.
int ParityBitFor(uint8_t value, int dataBits, uint8_t p);

struct Decoded {
    uint8_t value;
    bool parityError;
    bool framingError;
    bool breakInterrupt;
};

// What a receiver with framing `rx` samples from character `c`.
Decoded DecodeChar(const LineChar& c, uint8_t rxDataBits, uint8_t rxParity, double rxBitNs);

// A line's settings as a frame (a character `value` sent with them), and
// the settings a frame was sent with (its rate rounded to whole bit/s;
// its flow control none).
LineChar FrameOf(const ::LineSettings& s, uint8_t value);
::LineSettings SettingsOf(const LineChar& frame);

}  // namespace sim
