// Start-up and board bring-up: process entry, options, PCI discovery and
// the board registers, the board-model table, port set-up, interrupt
// attachment and tear-down.
#pragma once

#include <cstdint>

#include "platform/rtapi.h"

struct PortContext;
struct DeviceChannel;

// ---- options (written by main before any other thread exists) --------------
extern uint8_t g_IrqLine;        // -Q: the IRQ of the board to serve
extern uint8_t g_PortNameBase;   // -P: added to each port index in its device name
extern uint8_t g_IrqShared;      // -S: 1 shareable interrupt, 0 exclusive

// ---- board (written during bring-up on the main thread, then fixed) ---------
extern uint8_t g_PortCount;       // 2, 4 or 8; 0 for an unknown model
extern uint32_t g_IntStatusPort;  // I/O address of the interrupt status register
extern uint32_t g_BridgeIoBase;   // I/O base of the bridge window
// Which of the board's own windows the bring-up was granted, so that the
// tear-down gives back exactly those, attached or not.
enum : uint8_t { kStatusWindow = 0x01, kBridgeWindow = 0x02 };
extern uint8_t g_BoardWindows;
extern uint32_t g_LocalIoBase;    // I/O base of the local control registers
extern uint8_t g_UartKind;        // 1, 3, 4 or 5
extern uint32_t g_UartClock;      // UART input clock in Hz
extern RtHandle g_InterruptHandle;
extern DeviceChannel* g_Channels[8];

// PCI identity of the family.
constexpr uint16_t kBoardVendorId = 0x11B0;
constexpr uint16_t kBoardSubsystemVendorId = 0x12C4;

// Bridge window and UART window registers.
constexpr uint32_t kBridgeLocalBase = 0x14;   // 16 bit
constexpr uint32_t kBridgePortGate = 0xC0;    // port interrupt enable, bit n = port n
constexpr uint32_t kEnableMirror = 0x4C;      // from a UART base with its low 8 bits cleared
constexpr uint32_t kBoardOptions = 0x74;      // from port 0's UART base
constexpr uint32_t kIntStatusOffset = 0x4C;   // interrupt status, in the UART window
constexpr uint32_t kLocalReg6C = 0x6C;
constexpr uint32_t kLocalReg70 = 0x70;

// ---- board models -------------------------------------------------------------
typedef uint16_t BoardModel;
typedef uint8_t UartKind;

struct BoardModelRow {
    uint8_t ports;
    UartKind uartKind;
    uint32_t uartClock;
    // The family's own registers: the bridge window (BAR0) with the port
    // gates, the interrupt status register and the board options in the
    // UART window (BAR1), and the local window. A board without them has
    // its UARTs at BAR0, eight registers apart, no gates, and the
    // interrupt routine asks each UART in turn.
    bool boardRegisters = true;
};
// A board outside the family that the driver also serves, known by its
// PCI vendor and device ID.
struct GenericBoardRow {
    uint16_t vendor;
    uint16_t device;
    BoardModelRow model;
};
// The row of the board being served (set by discovery); a row of the
// family's layout with no ports before one is found.
const BoardModelRow& BoardCaps();
void SetBoardRow(const BoardModelRow* row);
// The family's model row; for a model the table does not know, the
// family's layout with no ports (the board is taken, and serves none).
const BoardModelRow& FamilyBoardRow(BoardModel model);
// The generic board with this vendor and device ID; null for none.
const BoardModelRow* FindGenericBoard(uint16_t vendor, uint16_t device);
// What each UART kind is, in one row, so that no routine asks "is it kind
// 4?": FIFO size and figures, and what the enhanced bank (LCR = 0xBF)
// holds beyond EFR and the flow characters.
struct UartKindRow {
    UartKind kind;
    uint32_t fifoBytes;       // 64 (kind 3) or 128 (kinds 4 and 5)
    uint32_t rxTriggerLevel;  // receive interrupt at this level
    uint32_t txBurst;         // bytes written per transmit interrupt
    // Offsets 0 and 1 of the enhanced bank reach TRG and FCTR: trigger
    // levels from a table, and the FIFO is reset by FCR alone. Kind 3 has
    // neither and takes FCR's trigger bits.
    bool triggerTable;
    // FCTR's RS-485 direction bit and the board's transceiver bits (local
    // registers 0x6C and 0x70) go with it.
    bool transceiver;
    // The enhanced bank behind LCR = 0xBF: EFR with automatic RTS/CTS and
    // XON/XOFF, and the flow characters. Without it (a plain 16550A, where
    // that LCR value is just the divisor latch and a break) the driver
    // never selects the bank and does the flow control itself.
    bool enhancedBank;
    // FCR's receive trigger bits where the FIFO takes them from FCR.
    uint8_t fcrRxTriggerBits;
};
// The row of g_UartKind; a row with nothing in it before a board is found.
const UartKindRow& UartCaps();

// The model's row; null for a subsystem ID the table has no row for.
const BoardModelRow* FindBoardModel(BoardModel model);
// Models 1 to this have a row.
BoardModel BoardModelCount();
uint8_t PortCountOfModel(BoardModel model);  // 0 for an unknown model
void ApplyBoardModel(BoardModel model, uint8_t portIndex, PortContext* ctx);
// The same from a row already found (a generic board has no model number).
void ApplyBoardRow(const BoardModelRow* row, BoardModel model, uint8_t portIndex, PortContext* ctx);
void ApplyFifoFigures(PortContext* ctx);

// ---- the PCI type-0 configuration header ------------------------------------------
constexpr uint32_t kCfgVendorId = 0x00;
constexpr uint32_t kCfgDeviceId = 0x02;
constexpr uint32_t kCfgBar0 = 0x10;
constexpr uint32_t kCfgBar1 = 0x14;
constexpr uint32_t kCfgSubsystem = 0x2C;  // subsystem vendor ID, then subsystem ID
constexpr uint32_t kCfgSubsystemId = 0x2E;
constexpr uint32_t kCfgInterruptLine = 0x3C;
constexpr uint32_t kCfgHeaderBytes = 64;
inline uint16_t CfgLe16(const uint8_t* header, uint32_t offset) {
    return static_cast<uint16_t>(header[offset] | (header[offset + 1] << 8));
}
inline uint32_t CfgLe32(const uint8_t* header, uint32_t offset) {
    return static_cast<uint32_t>(header[offset]) | (static_cast<uint32_t>(header[offset + 1]) << 8) |
           (static_cast<uint32_t>(header[offset + 2]) << 16) |
           (static_cast<uint32_t>(header[offset + 3]) << 24);
}

// ---- entry ---------------------------------------------------------------------
uint32_t ImageEntry(uint32_t firstWord, void* loaderRecord);
int32_t StartRoutine(uint32_t first, uint32_t second);
int32_t NarrowArguments(int32_t count, char16_t** vector);
namespace driver {
// The driver's main. On the host the C entry point belongs to the launcher.
int32_t main(int32_t argc, char** argv);
}
// The option scan alone (main without the bring-up and parking): returns
// 1 to go on with the bring-up, 0 when main ends early.
int32_t ScanOptions(int32_t argc, char** argv);

// ---- discovery and bring-up ------------------------------------------------------
void FindBoard();
void SetPortInterruptGate(PortContext* port, uint8_t portOrdinal, uint8_t enable);
// True for a port whose context exists with a usable UART window.
bool PortUsable(uint8_t portIndex);

int32_t SetupPorts(uint8_t portCount, uint32_t bus, const uint8_t* header);
uint16_t AttachBoardInterrupt(const uint8_t* header, uint32_t bus, uint8_t shared);
int32_t SharedInterruptCheck(void* context);
void ShutdownBoard();
[[noreturn]] void FatalError(const wchar_t* text);

// Back to the state at load (tests only).
void ResetDriverState();
