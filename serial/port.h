// The serial port engine: per-port context, rings, interrupt service, UART
// programming, open and close, line settings, modem and break control.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/protocol.h"
#include "platform/rtapi.h"

// ---- UART register block (offsets from a port's ioBase) -------------------
// (The status bits a client also reads, MSR, LSR and MCR's DTR and RTS,
// are in common/protocol.h.)
enum : uint32_t {
    kUartRbr = 0,  // read: receive buffer; write: THR; DLL with LCR bit 7; TRG in the enhanced bank
    kUartThr = 0,
    kUartDll = 0,
    kUartTrg = 0,
    kUartIer = 1,  // DLM with LCR bit 7; FCTR in the enhanced bank
    kUartDlm = 1,
    kUartFctr = 1,
    kUartIir = 2,  // read: IIR; write: FCR; EFR in the enhanced bank
    kUartFcr = 2,
    kUartEfr = 2,
    kUartLcr = 3,
    kUartMcr = 4,  // XON1 in the enhanced bank
    kUartXon1 = 4,
    kUartLsr = 5,  // XON2 in the enhanced bank
    kUartXon2 = 5,
    kUartMsr = 6,  // XOFF1 in the enhanced bank
    kUartXoff1 = 6,
    kUartSpr = 7,  // XOFF2 in the enhanced bank
    kUartXoff2 = 7,
};

enum : uint8_t {
    kIerNone = 0x00,
    kIerAll = 0x0F,          // received data, transmitter empty, line status, modem status
    kIerReceivedData = 0x01, // received data and character time-out
    kIirNoInterrupt = 0x01,  // IIR bit 0: nothing pending
    kIirCauseMask = 0x0F,    // IIR bits 0-3: the cause
    kIirModemStatus = 0x00,
    kIirTransmitEmpty = 0x02,
    kIirReceivedData = 0x04,
    kIirLineStatus = 0x06,
    kIirCharTimeout = 0x0C,
    kLcrWordLength5 = 0x00,   // LCR bits 0-1: data bits - 5
    kLcrTwoStopBits = 0x04,   // two stop bits (one and a half with 5 data bits)
    kLcrParityEnable = 0x08,
    kLcrEvenParity = 0x10,
    kLcrStickParity = 0x20,   // with parity: mark (odd) or space (even)
    kLcr8N1 = 0x03,
    kLcrBreak = 0x40,
    kLcrDivisorLatch = 0x80,
    kLcrEnhancedBank = 0xBF,  // this LCR value selects EFR, XON/XOFF, FCTR, TRG
    kMcrOut2 = 0x08,
    kFcrEnableAndReset = 0x07,
    kFcrEnable = 0x01,
    kFcrResetTransmit = 0x04,
    kFcrResetReceive = 0x02,
    kFcrDisabled = 0x00,
    // EFR (enhanced bank, offset 2)
    kEfrRxSoftFlow = 0x02,    // recognise received XON1/XOFF1
    kEfrTxSoftFlow = 0x08,    // send XON1/XOFF1 around the trigger level
    kEfrEnhanced = 0x10,      // enhanced functions (and the bank's other registers)
    kEfrAutoRts = 0x40,
    kEfrAutoCts = 0x80,
    kEfrNone = 0x00,
    // FCTR (enhanced bank, offset 1; kinds 4 and 5)
    kFctrNone = 0x00,
    kFctrRs485 = 0x08,         // automatic direction control
    kFctrTriggerTable = 0x30,  // trigger levels from TRG
    kFctrTrgTransmit = 0x80,   // TRG writes set the transmit level
    // FCR trigger bits
    kFcrRxTrigger56 = 0xC0,    // kind 3: receive trigger at 56 (bits 6-7 = 3)
    kFcrTxTriggerDefault = 0x00,
};

// The rings hold what one request can carry.
constexpr uint32_t kRingSize = kChannelDataCapacity;

// ---- PortContext ------------------------------------------------------------
// One per port, in locked memory, shared by the port's server thread (the
// request side) and the board's interrupt thread (the interrupt side).
// Counts and txActive change only inside interrupt-disabled sections; the
// request side also reads rxCount and txActive outside them, so they are
// atomics: a count is published with release after the ring bytes it
// grants, and read with acquire before those bytes are touched.
struct PortContext {
    // The last record a client sent (request side); all zeros until then,
    // not the tools' defaults: the XON/XOFF registers an open programs
    // from it start at 0, as after the UART's reset.
    LineSettings settings{0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Written and never read here: lcrShadow, mcrShadow and boardModel are
    // kept because the documented port record carries them (for a reader
    // with a debugger, and for what may come to use them).
    uint8_t lcrShadow;          // LCR last programmed by SetLineSettings
    uint8_t mcrShadow;          // MCR last written by the DTR/RTS routines
    uint16_t boardModel;
    uint8_t boardOptions;
    uint32_t ioBase;            // I/O address of the UART register block
    uint32_t txBurst;           // most bytes written per transmit interrupt
    uint32_t rxTriggerLevel;
    uint32_t fcrTxTriggerBits;
    uint32_t fcrRxTriggerBits;
    uint8_t portFlag;           // per model and port (models.cpp); read by nothing
    uint8_t interfaceMode;      // 2, 3: the transceiver modes; else the default
    std::atomic<uint32_t> txActive;  // 1 while transmit interrupts feed the UART
    // A purge from the request side, inside sections on both sides: the
    // bytes of the chunk the interrupt side is writing now (it lowers the
    // count by them), and the ring bytes behind them it is to step over,
    // as the only mover of txReadIndex, at the end of that chunk or the
    // start of the next.
    uint32_t txChunk;
    uint32_t txSkip;
    uint8_t rxData[kRingSize];
    std::atomic<uint32_t> rxCount;   // interrupt side raises, request side lowers
    uint32_t rxReadIndex;            // moved by the request side only
    uint32_t rxWriteIndex;           // moved by the interrupt side only
    uint8_t txData[kRingSize];
    std::atomic<uint32_t> txCount;   // request side raises, interrupt side lowers
    uint32_t txReadIndex;            // moved by the interrupt side only
    uint32_t txWriteIndex;           // moved by the request side only
    std::atomic<uint8_t> lineErrors; // sticky LSR error bits, ORed by the interrupt side
    // 1 while the interrupt side leaves received bytes in the UART because
    // the ring is full and the UART's own flow control (auto-RTS or
    // XON/XOFF) holds the sender; set by the interrupt side, cleared by the
    // request side, both inside interrupt-disabled sections.
    uint32_t rxHeld;
    // 1 while the EFR programmed into the UART can hold the sender by
    // itself (auto-RTS, or sending XOFF at the trigger level). Follows every
    // EFR write (StoreEfr), not the settings record: a record the UART
    // refused leaves EFR, and so this, as it was. Written by the request
    // side and read by the interrupt side, both inside sections.
    uint8_t uartCanHold;
    // 1 once a client's line settings opened the port's interrupt gate
    // (request side, inside a section): the bring-up then leaves the gate
    // and IER as that client set them.
    uint8_t gateOpenedBySettings;
    // The port's event block (kEvent* in the protocol), null when it could
    // not be made: clients then poll. Written by both sides with atomic
    // operations only; nothing is ever read back from it but the waiter
    // count, and that only to decide whether to wake anyone.
    RtHandle eventSection;
    uint8_t* eventBlock;
    // The trace ring (kTrace* in the protocol), null when it could not be
    // made. One writer at a time: the interrupt side, or a request side
    // with the processor's interrupts off.
    RtHandle traceSection;
    uint8_t* traceBlock;
    // Error bits a line-status service read (and so cleared) for the byte
    // now at the top of the receive FIFO: the drain marks it in the trace.
    // Interrupt side only.
    uint8_t rxTopErrors;
    // Flow control the driver does itself, on a UART without automatic
    // flow control (no enhanced bank). All of these change inside
    // interrupt-disabled sections: driverFlow (kFlow*) with the settings,
    // the rest on both sides.
    uint8_t driverFlow;
    uint8_t txStopped;        // kStopped*: nothing more is fed to the UART
    uint8_t senderHeld;       // 1 while RTS is down or XOFF was sent for a filling ring
    uint8_t flowCharPending;  // 1 while flowChar waits to go out ahead of the ring's bytes
    uint8_t flowChar;
};

enum : uint8_t {
    kFlowHoldByRts = 0x01,  // RTS drops at the hold mark and rises at the low mark
    kFlowCtsGate = 0x02,    // the transmitter is fed only while CTS is on
    kFlowXoffOut = 0x04,    // XOFF goes out at the hold mark, XON at the low mark
    kFlowXonIn = 0x08,      // a received XOFF stops the transmitter and XON starts it
    kStoppedByCts = 0x01,
    kStoppedByXoff = 0x02,
};

// Holding the sender through the UART's flow control: draining stops
// only once the ring cannot take another byte, and starts again when a
// reader has taken it down to the low mark (so a slow reader does not
// turn receiving on and off for every few bytes).
constexpr uint32_t kRxLowWater = kRingSize / 4;
// Where the driver's own flow control holds the sender: early enough that
// a sender which stops only after its FIFO's worth, or after a late
// interrupt, still finds room (1024 bytes are 11 ms at 921600 bit/s).
constexpr uint32_t kRxHoldMark = kRingSize - 1024;

// IER for the port as it stands: everything, or all but received data
// while the ring holds the sender off.
uint8_t PortInterruptEnable(const PortContext* ctx);

// Entries 0..g_PortCount-1 are set at bring-up; the others stay null.
extern PortContext* g_Ports[8];

// ---- events for clients (either side) -------------------------------------------
// Counts each of `kinds` (kEventKind*) and advances the sequence; wakes the
// clients sleeping on it, if any. No lock, no system call while nobody
// sleeps.
void PublishEvents(PortContext* ctx, uint32_t kinds);
// The transmit ring's count as it now stands; callers hold a section.
void PublishTxWaiting(PortContext* ctx, uint32_t count);
// The settings in force, for clients (request side).
void PublishSettings(PortContext* ctx, const LineSettings* settings);
// The MSR just read (which cleared its delta bits): counts each input's
// change; true when it carried any.
bool CountModemChanges(PortContext* ctx, uint8_t msr);
// The error bits of an LSR just read (they belong to one character, and the
// read cleared them): counted per kind.
void CountLineErrors(PortContext* ctx, uint8_t lsr);
// The error bits of one received character as they are counted and traced
// (a break without the framing and parity bits that come with it).
uint8_t CharacterErrors(uint8_t lsr);
// Bytes moved by the interrupt side: into the receive ring, out to the
// UART, and lost to a full receive ring.
void CountTraffic(PortContext* ctx, uint32_t received, uint32_t sent, uint32_t lost);
// Puts bytes the port moved into its trace ring: `flags` (kTrace*) only
// with one byte.
void TraceBytes(PortContext* ctx, uint8_t direction, uint8_t flags, const uint8_t* data, uint32_t count);
// Makes the port's event block, "<device>.ev"; false (the port works on,
// its clients poll) when it cannot be made.
bool CreatePortEvents(PortContext* ctx, const char* devicePath);
void ClosePortEvents(PortContext* ctx);

// ---- ring operations (request side) -----------------------------------------
uint32_t ReadPort(uint8_t portIndex, uint8_t* destination, uint32_t requested, uint32_t* copied);
uint32_t WritePort(uint8_t portIndex, const uint8_t* source, uint32_t count, uint32_t* accepted);
// Discards what waits in the directions named (kPurgeReceive,
// kPurgeTransmit); returns the ring bytes dropped.
uint32_t PurgePort(uint8_t portIndex, uint8_t what);

// ---- interrupt service ---------------------------------------------------------
uint8_t BoardIsr(void* context);
uint8_t ServicePort(uint8_t portIndex);
void TransmitChunk(uint8_t portIndex);
void ReceiveDrain(uint8_t portIndex);

// Bounds on the service loops, so that a dead board (reading all ones) or
// a UART whose status never clears cannot hold the interrupt thread: each
// is well above anything a working board produces in one run.
constexpr uint32_t kMaxBoardPasses = 1024;   // status-register passes per BoardIsr run
constexpr uint32_t kMaxCausesPerPort = 64;   // IIR causes served per ServicePort call
constexpr uint32_t kMaxDrainBytes = 512;     // bytes per ReceiveDrain (FIFOs hold 128)
// All of one BoardIsr run together (per interrupt thread): port accesses
// across its passes, causes and bytes. The busiest run a working board
// makes, eight 128-byte FIFOs full and eight transmitters to feed, takes
// about 2900 of them (each received byte costs two: RBR and LSR), so it is
// served whole; a stuck UART costs well under a millisecond per run, and
// the platform's stuck-line check then sees the very same accesses run
// after run.
constexpr uint32_t kIsrAccessBudget = 4096;

// The one access path to a port's UART registers, for both sides.
inline uint8_t UartIn(const PortContext* ctx, uint32_t reg) { return RtReadPortUchar(ctx->ioBase + reg); }
inline void UartOut(const PortContext* ctx, uint32_t reg, uint8_t value) {
    RtWritePortUchar(ctx->ioBase + reg, value);
}

// ---- UART programming (callers hold an interrupt-disabled section) --------------
// DLL and DLM through the divisor latch, LCR kept.
void WriteDivisor(PortContext* ctx, uint16_t divisor);
void ResetFifos(PortContext* ctx);
void SetEnhancedFlow(PortContext* ctx, uint8_t efrSet, uint8_t efrMask, uint8_t xonChar,
                     uint8_t xoffChar);
void ProgramEnhancedFifo(PortContext* ctx, uint8_t efrSet, uint8_t efrMask, uint8_t fctrSet,
                         uint8_t fctrMask);
void DisableAutoFlow(PortContext* ctx);
// EFR = value, with the enhanced bank selected by the caller.
void StoreEfr(PortContext* ctx, uint8_t value);
void SetRs485Mode(PortContext* ctx, uint8_t portOrdinal);

// ---- the driver's own flow control (callers hold a section) -----------------------
// From the settings just applied: which kinds, and CTS as it stands now.
void ApplyDriverFlow(PortContext* ctx);
// An idle transmitter raises its transmitter-empty interrupt again.
void StartTransmitter(PortContext* ctx);
// The receive ring reached the hold mark (interrupt side) / drained to the
// low mark (request side).
void HoldSender(PortContext* ctx);
void ReleaseSender(PortContext* ctx);
// Sets or clears one reason (kStopped*) the transmitter is not fed.
void SetStopped(PortContext* ctx, uint8_t why, bool stopped);
// The modem status just read: CTS stops or starts the transmitter.
void FollowCts(PortContext* ctx, uint8_t msr);
// A received byte: true when it was an XON or XOFF the driver acted on
// (it does not go into the ring).
bool TakeFlowByte(PortContext* ctx, uint8_t byte);

// ---- open, close, line settings ---------------------------------------------------
void OpenPort(uint8_t portIndex);
uint32_t ClosePort(uint8_t portIndex);
uint16_t SetLineSettings(uint8_t portIndex, const uint8_t* record);
void ComputeDivisor(uint32_t clock, int32_t baud, int16_t* divisor);

// ---- modem and break ------------------------------------------------------------
void SetDtr(PortContext* ctx);
void ClearDtr(PortContext* ctx);
void SetRts(PortContext* ctx);
void ClearRts(PortContext* ctx);
void SetBreak(PortContext* ctx);
void ClearBreak(PortContext* ctx);
