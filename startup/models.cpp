// The board-model table: port count, UART kind and clock per model, and
// the FIFO figures of each UART kind.
#include "serial/port.h"
#include "startup/startup.h"

uint8_t g_UartKind;
uint32_t g_UartClock;

namespace {

const BoardModelRow kBoardModels[] = {
    {8, 3, 22118400},  // 1
    {4, 3, 22118400},  // 2
    {2, 3, 22118400},  // 3
    {8, 4, 14745600},  // 4
    {8, 4, 14745600},  // 5
    {4, 4, 14745600},  // 6
    {4, 4, 14745600},  // 7
    {2, 5, 14745600},  // 8
    {8, 4, 14745600},  // 9
    {8, 4, 14745600},  // 10
    {8, 4, 14745600},  // 11
    {2, 4, 20000000},  // 12
    {2, 5, 14745600},  // 13
    {8, 4, 14745600},  // 14
    {8, 4, 19692800},  // 15
    {8, 4, 16240000},  // 16
};

// The generic PCI boards with 16550A UARTs (one, two or four of them on a
// 1.8432 MHz clock), as a virtual machine's PCI serial devices present.
const GenericBoardRow kGenericBoards[] = {
    {0x1B36, 0x0002, {1, 1, 1843200, false}},
    {0x1B36, 0x0003, {2, 1, 1843200, false}},
    {0x1B36, 0x0004, {4, 1, 1843200, false}},
};

const BoardModelRow kNoBoard = {0, 0, 0, true};
const BoardModelRow* g_BoardRow = nullptr;

// The 16-byte FIFOs of the 16550A interrupt at 8 (FCR bits 0x80) and take
// 16 once the transmitter is empty; the 64-byte FIFOs of kind 3 interrupt
// at 56 and take 56; the 128-byte FIFOs of kinds 4 and 5 interrupt at 124
// and take 112 (transmit trigger 128 - 112 = 16).
const UartKindRow kUartKinds[] = {
    {1, 16, 8, 16, false, false, false, 0x80},
    {3, 64, 56, 56, false, false, true, kFcrRxTrigger56},
    {4, 128, 124, 112, true, true, true, kFcrRxTrigger56},
    {5, 128, 124, 112, true, true, true, kFcrRxTrigger56},
};
const UartKindRow kNoUart = {0, 0, 0, 0, false, false, false, kFcrRxTrigger56};

// Per-port value recorded beside the row. Nothing in this driver reads
// it: it is kept because the board's documented per-port record carries it.
uint8_t PortFlagOf(BoardModel model, uint8_t boardOptions, uint8_t portIndex) {
    switch (model) {
        case 1: case 2: case 3: case 13: return 0;
        case 5: return boardOptions == 1 ? (portIndex >= 6) : (portIndex >= 4);
        case 7: case 9: return portIndex >= 2;
        default: return 1;
    }
}

}  // namespace

BoardModel BoardModelCount() {
    return static_cast<BoardModel>(sizeof kBoardModels / sizeof kBoardModels[0]);
}

const UartKindRow& UartCaps() {
    for (const UartKindRow& row : kUartKinds) {
        if (row.kind == g_UartKind) return row;
    }
    return kNoUart;
}

const BoardModelRow& BoardCaps() { return g_BoardRow ? *g_BoardRow : kNoBoard; }

void SetBoardRow(const BoardModelRow* row) { g_BoardRow = row; }

const BoardModelRow* FindGenericBoard(uint16_t vendor, uint16_t device) {
    for (const GenericBoardRow& row : kGenericBoards) {
        if (row.vendor == vendor && row.device == device) return &row.model;
    }
    return nullptr;
}

const BoardModelRow& FamilyBoardRow(BoardModel model) {
    const BoardModelRow* row = FindBoardModel(model);
    return row ? *row : kNoBoard;
}

const BoardModelRow* FindBoardModel(BoardModel model) {
    if (model < 1 || model > BoardModelCount()) return nullptr;
    return &kBoardModels[model - 1];
}

uint8_t PortCountOfModel(BoardModel model) {
    const BoardModelRow* row = FindBoardModel(model);
    return row ? row->ports : 0;
}

void ApplyBoardModel(BoardModel model, uint8_t portIndex, PortContext* ctx) {
    ApplyBoardRow(FindBoardModel(model), model, portIndex, ctx);
}

void ApplyBoardRow(const BoardModelRow* row, BoardModel model, uint8_t portIndex, PortContext* ctx) {
    if (!row) return;
    ctx->boardModel = model;
    g_UartKind = row->uartKind;
    g_UartClock = row->uartClock;
    ctx->portFlag = PortFlagOf(model, ctx->boardOptions, portIndex);
}

void ApplyFifoFigures(PortContext* ctx) {
    const UartKindRow& caps = UartCaps();
    if (!caps.kind) return;
    ctx->rxTriggerLevel = caps.rxTriggerLevel;
    ctx->txBurst = caps.txBurst;
}
