// The request protocol between a client and the driver: one definition,
// included by both sides. The request block's layout, the command codes,
// the statuses, the data capacity, the 16-byte line-settings record with
// its encoding, and the one rule that turns a rate into a divisor.
//
// Everything here is plain data and pure functions: no platform service,
// no state.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- the request block: byte offsets in the shared section (little-endian) --
enum : uint32_t {
    kBlockDataCapacity = 0,  // u32, server at registration
    kBlockNamePtr = 4,       // u32 token of the server's name copy (never followed)
    kBlockNameLength = 8,    // u8
    kBlockReplyOwed = 9,     // u8 the server never reads or writes; clients mark
                             // in it a reply that never came (see the client)
    kBlockCommand = 16,      // u32, client; the server clears it once answered
    kBlockPortNumber = 20,   // u8, server on command 1
    kBlockDataPtr = 24,      // u32 token of the server's address of data
    kBlockLength = 28,       // u32, client
    kBlockResultCount = 32,  // u32, server
    kBlockStatus = 36,       // u32, server
    kBlockData = 40,         // dataCapacity bytes
    kBlockHeaderBytes = 44,  // the section is data size + 44 bytes long
};

// The data area every port's block is registered with (the rings' size too).
constexpr uint32_t kChannelDataCapacity = 8192;

enum : uint32_t {
    CommandOpen = 1,
    CommandClose = 2,
    CommandRead = 3,
    CommandWrite = 4,
    CommandSetLineSettings = 6,
    CommandSetRts = 7,
    CommandClearRts = 8,
    CommandSetDtr = 9,
    CommandClearDtr = 10,
    CommandGetModemStatus = 11,
    CommandGetLineStatus = 12,
    CommandGetModemControl = 13,
    CommandSetBreak = 14,
    CommandClearBreak = 15,
    CommandGetLineErrors = 16,
    CommandGetRxCount = 17,
    // The port's transceiver mode (data[0]: 0 RS-232, 2 RS-485 two-wire
    // with the receiver off while sending, 3 RS-485 with the receiver on),
    // kept until changed and applied by the next open or line settings.
    // resultCount 1 when the board's UART can apply it, else 0.
    CommandSetInterfaceMode = 18,
    CommandGetInterfaceMode = 19,  // data[0]: the mode kept
    // Discards what waits (data[0]: kPurgeReceive, kPurgeTransmit or both):
    // the ring and the UART's FIFO of each direction named; a byte the
    // UART is shifting out finishes. resultCount: the ring bytes dropped.
    CommandPurge = 20,
    CommandLast = CommandPurge,  // the table's end: every code above is unknown
    kCommandUnused = 5,               // the one gap in the table
    CommandStop = 0x7FFFFFFF,
};

// The transceiver modes a client sets (interfaceMode).
enum : uint8_t { kPurgeReceive = 1, kPurgeTransmit = 2 };
enum : uint8_t { kInterfaceRs232 = 0, kInterfaceRs485 = 2, kInterfaceRs485Echo = 3 };

enum : uint32_t {
    // A client-written field out of range, or a channel no command 1 has
    // bound (no port touched then); also a line setting the UART cannot make.
    kStatusInvalidRequest = 87,
    // A code outside the command table.
    kStatusUnknownCommand = 120,
    // The request was not served: the driver is stopping the port's
    // channel ("device not ready"). Nothing was moved or changed.
    kStatusStopping = 21,
};

// Little-endian fields of the block, at their offsets from its start.
inline uint32_t BlockLoad32(const volatile uint8_t* block, uint32_t offset) {
    const volatile uint8_t* p = block + offset;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void BlockStore32(volatile uint8_t* block, uint32_t offset, uint32_t value) {
    volatile uint8_t* p = block + offset;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// ---- the event block: "<device>.ev", beside the request block --------------
// The driver publishes here what happened on the port, for clients to wait
// on instead of polling. Little-endian u32 fields. The first 4096 bytes are
// the driver's alone: it never reads back anything from them. At 4096 lies
// the one field clients write: how many of them sleep on the
// sequence, so the driver wakes them (one system call) only then. A client
// that scribbles on either page misleads itself only; a wrong waiter count
// costs the driver a wake-up call that finds nobody.
enum : uint32_t {
    kEventSequence = 0,       // advanced once per publication (the word waited on)
    kEventReceived = 4,       // bytes entered the receive ring
    kEventTransmitEmpty = 8,  // the transmit ring ran empty (its bytes are in the UART)
    kEventModem = 12,         // a modem-status input changed
    kEventLineError = 16,     // a line error was recorded
    kEventTransmitRoom = 20,  // the transmit ring fell below half full
    kEventTxWaiting = 24,     // bytes in the transmit ring now
    // Changes of each modem-status input, from the UART's delta bits
    // (whoever read the MSR: the interrupt side or a status request).
    kEventCtsChanges = 28,
    kEventDsrChanges = 32,
    kEventRiTrailing = 36,    // RI went from on to off
    kEventDcdChanges = 40,
    // The line settings in force (the record of the last open or accepted
    // settings, kEventSettingsBytes), each word written whole; the version
    // is odd while the driver writes them and moves by 2 with each change,
    // so a reader copies them between two equal even versions.
    kEventSettingsVersion = 44,
    kEventSettings = 48,
    kEventSettingsBytes = 16,
    // Traffic counts since the driver started, u64 each (8-aligned), kept by
    // the interrupt side (and a status request's LSR read): bytes into the
    // receive ring and out to the UART, characters that carried each kind
    // of line error (an overrun counts once per time the UART reported it:
    // it does not say how many it lost), and bytes lost to a full receive
    // ring.
    kEventRxBytes = 64,
    kEventTxBytes = 72,
    kEventOverruns = 80,
    kEventParityErrors = 88,
    kEventFramingErrors = 96,
    kEventBreaks = 104,
    kEventRingOverflows = 112,
    kEventWaiters = 4096,     // clients sleeping on the sequence (clients write)
    kEventBlockBytes = 8192,
};
// Kinds of event, as the interrupt side gathers them; each advances its
// counter above (a count of publications, wrapping).
enum : uint32_t {
    kEventKindReceived = 1u << 0,
    kEventKindTransmitEmpty = 1u << 1,
    kEventKindModem = 1u << 2,
    kEventKindLineError = 1u << 3,
    kEventKindTransmitRoom = 1u << 4,
    kEventKindSettings = 1u << 5,
};

// ---- the trace ring: "<device>.tr", beside the request block ------------------
// Both directions of the port as the driver moved them, for any number of
// tracers. The driver only writes it and never waits: it overwrites the
// oldest records, and a tracer that fell behind sees by the numbers what
// it missed. Little-endian u64 words, each written and read whole
// (atomically). At 0: the number of records written so far. Record k (k
// from 0) lies at kTraceFirstRecord + (k % kTraceRecords) *
// kTraceRecordBytes; its first word is k + 1 once complete, 0 while it is
// being written (a reader that sees the word change while it copies has
// lost that record).
enum : uint32_t {
    kTraceHead = 0,
    kTraceFirstRecord = 64,
    kTraceRecords = 2048,
    kTraceRecordBytes = 64,
    kTraceBlockBytes = kTraceFirstRecord + kTraceRecords * kTraceRecordBytes,
    // Words of a record.
    kTraceWordSequence = 0,  // record number + 1; 0 while written
    kTraceWordTime = 1,      // microseconds of the driver's steady clock
    kTraceWordBefore = 2,    // bytes traced (both directions) before this record
    kTraceWordMeta = 3,      // direction | flags << 8 | count << 16
    kTraceWordData = 4,      // up to kTraceDataBytes bytes, in order
    kTraceDataBytes = 32,
};
// Directions and flags of a record. A record with flags holds one byte:
// the LSR error bits it came with, or kTraceLost for a byte the full
// receive ring could not take.
enum : uint8_t {
    kTraceReceived = 0,
    kTraceSent = 1,
    kTraceOverrun = 0x02,
    kTraceParity = 0x04,
    kTraceFraming = 0x08,
    kTraceBreak = 0x10,
    kTraceLost = 0x80,
};

// ---- LineSettings: the 16-byte record of command 6 --------------------------
struct LineSettings {
    int32_t baudRate;       // bit/s, 1 and up
    char parity;            // 'e', 'm', 'n', 'o', 's'
    uint8_t stopBits;       // 1, 2, or 3 (one and a half, 5 data bits only)
    uint8_t dataBits;       // 5..8
    uint8_t reserved7;
    uint32_t softwareFlow;  // not 0: in-UART XON/XOFF both ways
    uint8_t xoffChar;
    uint8_t xonChar;
    uint8_t handshake;      // bit 0 RTS handshake, bit 1 CTS handshake, bit 2 DTR
    uint8_t reserved15;
};
static_assert(sizeof(LineSettings) == 16);
static_assert(offsetof(LineSettings, parity) == 4 && offsetof(LineSettings, stopBits) == 5 &&
              offsetof(LineSettings, dataBits) == 6 && offsetof(LineSettings, softwareFlow) == 8 &&
              offsetof(LineSettings, xoffChar) == 12 && offsetof(LineSettings, xonChar) == 13 &&
              offsetof(LineSettings, handshake) == 14);
constexpr uint32_t kLineSettingsBytes = 16;

enum : uint8_t {
    kHandshakeRts = 0x01,
    kHandshakeCts = 0x02,
    kHandshakeDtr = 0x04,
};

inline void EncodeLineSettings(const LineSettings& s, uint8_t out[kLineSettingsBytes]) {
    uint32_t baud = static_cast<uint32_t>(s.baudRate);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(baud >> (8 * i));
    out[4] = static_cast<uint8_t>(s.parity);
    out[5] = s.stopBits;
    out[6] = s.dataBits;
    out[7] = s.reserved7;
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(s.softwareFlow >> (8 * i));
    out[12] = s.xoffChar;
    out[13] = s.xonChar;
    out[14] = s.handshake;
    out[15] = s.reserved15;
}

inline LineSettings DecodeLineSettings(const uint8_t in[kLineSettingsBytes]) {
    LineSettings s{};
    uint32_t baud = 0, flow = 0;
    for (int i = 0; i < 4; ++i) baud |= static_cast<uint32_t>(in[i]) << (8 * i);
    for (int i = 0; i < 4; ++i) flow |= static_cast<uint32_t>(in[8 + i]) << (8 * i);
    s.baudRate = static_cast<int32_t>(baud);
    s.parity = static_cast<char>(in[4]);
    s.stopBits = in[5];
    s.dataBits = in[6];
    s.reserved7 = in[7];
    s.softwareFlow = flow;
    s.xoffChar = in[12];
    s.xonChar = in[13];
    s.handshake = in[14];
    s.reserved15 = in[15];
    return s;
}

// ---- the rate rule ------------------------------------------------------------
// divisor = clock / (16 x rate), truncated. Refused (-1): a rate of 0 or
// less, above clock / 16, one from 9600 bit/s up whose remainder is 2 % of
// the clock or more, and a quotient the 15-bit divisor cannot hold (the
// line would run at a wrong speed).
constexpr int32_t RateDivisor(uint32_t clock, int64_t baud) {
    if (baud <= 0 || baud > 0x7FFFFFFF) return -1;
    uint64_t base = 16ull * static_cast<uint64_t>(baud);
    if (base > clock) return -1;
    uint64_t quotient = clock / base, remainder = clock % base;
    if (baud >= 9600 && remainder >= clock / 50) return -1;
    if (quotient > 0x7FFF) return -1;
    return static_cast<int32_t>(quotient);
}
