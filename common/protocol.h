// What the layers share: the request protocol between a client and the
// driver (the request block's layout, the command table, the statuses),
// the event and trace blocks beside it, the 16-byte line-settings record,
// the status-register bits as clients see them, and the one rule that
// turns a rate into a divisor. The driver, the client library, the tools,
// the simulated machine and the RFC 2217 session all read them from here.
//
// Everything here is plain data and pure functions: no platform service,
// no state, nothing of ours included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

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
    CommandSetInterfaceMode = 18,
    CommandGetInterfaceMode = 19,
    CommandPurge = 20,
    CommandStop = 0x7FFFFFFF,
};

// ---- the command table ---------------------------------------------------------
// One row per command. A code with no row is unknown, whatever its value.
// bytesIn and bytesOut are the data bytes of the request and of the reply;
// kCommandVariable: as many as the block's length field says.
constexpr uint32_t kCommandVariable = 0xFFFFFFFF;
struct CommandRow {
    uint32_t code;
    const char* name;
    bool needsOpen;  // only on a channel a command 1 bound to its port
    uint32_t bytesIn;
    uint32_t bytesOut;
};
inline constexpr CommandRow kCommands[] = {
    // The device name comes from the server's own copy, not from data.
    {CommandOpen, "open", false, 0, 0},
    {CommandClose, "close", true, 0, 0},
    {CommandRead, "read", true, 0, kCommandVariable},
    {CommandWrite, "write", true, kCommandVariable, 0},
    // resultCount 1 when the UART took the 16-byte record, else 0.
    {CommandSetLineSettings, "set line settings", true, 16, 0},
    {CommandSetRts, "set RTS", true, 0, 0},
    {CommandClearRts, "clear RTS", true, 0, 0},
    {CommandSetDtr, "set DTR", true, 0, 0},
    {CommandClearDtr, "clear DTR", true, 0, 0},
    {CommandGetModemStatus, "get modem status", true, 0, 1},
    {CommandGetLineStatus, "get line status", true, 0, 1},
    {CommandGetModemControl, "get modem control", true, 0, 1},
    {CommandSetBreak, "set break", true, 0, 0},
    {CommandClearBreak, "clear break", true, 0, 0},
    {CommandGetLineErrors, "get line errors", true, 0, 1},
    {CommandGetRxCount, "get receive count", true, 0, 4},
    // The port's transceiver mode (data[0]: 0 RS-232, 2 RS-485 two-wire
    // with the receiver off while sending, 3 RS-485 with the receiver on),
    // kept until changed and applied by the next open or line settings.
    // resultCount 1 when the board's UART can apply it, else 0.
    {CommandSetInterfaceMode, "set interface mode", true, 1, 0},
    {CommandGetInterfaceMode, "get interface mode", true, 0, 1},  // data[0]: the mode kept
    // Discards what waits (data[0]: kPurgeReceive, kPurgeTransmit or both):
    // the ring and the UART's FIFO of each direction named; a byte the
    // UART is shifting out finishes. resultCount: the ring bytes dropped.
    {CommandPurge, "purge", true, 1, 0},
};
// The row of each code below kCommandCodes (-1: none), worked out once at
// compile time: a request's lookup is one index, not a walk of the table.
constexpr uint32_t kCommandCodes = 32;
static_assert([] {
    for (const CommandRow& row : kCommands) {
        if (row.code >= kCommandCodes) return false;
    }
    return true;
}(), "a command code past kCommandCodes: raise it");
inline constexpr auto kCommandRowOf = [] {
    std::array<int8_t, kCommandCodes> rows{};
    rows.fill(-1);
    for (size_t i = 0; i < std::size(kCommands); ++i) rows[kCommands[i].code] = static_cast<int8_t>(i);
    return rows;
}();
constexpr const CommandRow* FindCommand(uint32_t code) {
    return code < kCommandCodes && kCommandRowOf[code] >= 0 ? &kCommands[kCommandRowOf[code]] : nullptr;
}

// What a purge discards (data[0] of CommandPurge).
enum : uint8_t { kPurgeReceive = 1, kPurgeTransmit = 2 };
// The transceiver modes a client sets (interfaceMode).
enum : uint8_t { kInterfaceRs232 = 0, kInterfaceRs485 = 2, kInterfaceRs485Echo = 3 };

enum : uint32_t {
    // A client-written field out of range, or a channel no command 1 has
    // bound (no port touched then); also a line setting the UART cannot make.
    kStatusInvalidRequest = 87,
    // A code outside the command table.
    kStatusUnknownCommand = 120,
    // The port's UART cannot do what was asked (an RS-485 mode on a UART
    // without direction control). Nothing was changed.
    kStatusNotSupported = 50,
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

// ---- the status registers' bits, as a client reads them -----------------------
// The modem status (command 11, the event block's changes), the line status
// (command 12, the line errors of command 16 and of the trace), and the
// modem controls (command 13).
enum : uint8_t {
    kMsrDeltaCts = 0x01, kMsrDeltaDsr = 0x02, kMsrTrailingRi = 0x04, kMsrDeltaDcd = 0x08,
    kMsrDeltaBits = 0x0F,
    kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40, kMsrDcd = 0x80,
};
enum : uint8_t {
    kLsrDataReady = 0x01, kLsrOverrun = 0x02, kLsrParity = 0x04, kLsrFraming = 0x08,
    kLsrBreak = 0x10, kLsrThrEmpty = 0x20, kLsrTxEmpty = 0x40, kLsrFifoError = 0x80,
    kLsrErrorBits = 0x9E,  // overrun, parity, framing, break, error in FIFO
};
enum : uint8_t { kMcrDtr = 0x01, kMcrRts = 0x02 };

// ---- LineSettings: the 16-byte record of command 6 --------------------------
// One record for every layer. The driver reads only its fields; the tools
// also use its text, termios and RFC 2217 forms (common/line_settings.*,
// which the driver does not link).
enum class FlowControl : uint8_t { None, Hardware, XonXoff };
struct termios;
namespace rfc2217 {
struct Setup;
}

struct LineSettings {
    int32_t baudRate = 9600;       // bit/s, 1 and up
    char parity = 'n';             // 'e', 'm', 'n', 'o', 's'
    uint8_t stopBits = 1;          // 1, 2, or 3 (one and a half, 5 data bits only)
    uint8_t dataBits = 8;          // 5..8
    uint8_t reserved7 = 0;
    uint32_t softwareFlow = 0;     // not 0: in-UART XON/XOFF both ways
    uint8_t xoffChar = 0x13;
    uint8_t xonChar = 0x11;
    uint8_t handshake = 0;         // bit 0 RTS handshake, bit 1 CTS handshake, bit 2 DTR
    uint8_t reserved15 = 0;

    // The record as the wire carries it, and back; fromBytes is false for
    // one no UART takes (no rate, framing out of range).
    void toBytes(uint8_t out[16]) const;
    static bool fromBytes(const uint8_t in[16], LineSettings* out);
    // "115200,8N1"
    std::string text() const;
    // "115200,8N1 rtscts", as quillmard publishes a UART's set-up.
    std::string describe() const;
    // RTS/CTS both ways, XON/XOFF both ways, or none.
    FlowControl flow() const;
    void setFlow(FlowControl f);
    // The same line: rate, framing and flow control.
    bool sameLine(const LineSettings& o) const;
    // How long one character takes on the line (start, data, parity and one
    // stop bit), in microseconds; 0 without a rate.
    int64_t characterMicros() const;
    // termios: c_cflag only (a rate without a Bnnn leaves the speed; c_iflag
    // is the program's, and on a pty IXON would have the pty swallow XON
    // and XOFF itself). fromTermios: a rate that is no standard Bnnn is 0;
    // IXON or IXOFF is XON/XOFF.
    void toTermios(termios* t) const;
    static LineSettings fromTermios(const termios& t);
    // An RFC 2217 client's set-up; fromRfc2217 keeps `keep`'s flow control
    // and flow characters.
    rfc2217::Setup toRfc2217() const;
    static LineSettings fromRfc2217(const rfc2217::Setup& setup, const LineSettings& keep);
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
    LineSettings s;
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
