// Port open (start-up state, interrupts off) and close (quiet again).
// Both run whole inside one interrupt-disabled section: they reset ring
// counters the interrupt side also moves, and pass through the enhanced
// bank.
#include "platform/rtapi.h"
#include "serial/port.h"
#include "startup/startup.h"

namespace {

// Runs inside the caller's section. Clearing rxHeld makes PortInterruptEnable give the full IER
// again, and driverFlow and the stop flags go to zero, so no flow-control hold outlives an open or
// close.
void EmptyRings(PortContext* ctx) {
    ctx->rxCount.store(0, std::memory_order_relaxed);
    ctx->rxHeld = 0;
    ctx->rxWriteIndex = 0;
    ctx->rxReadIndex = 0;
    ctx->txCount.store(0, std::memory_order_relaxed);
    ctx->txWriteIndex = 0;
    ctx->txReadIndex = 0;
    ctx->txSkip = 0;
    ctx->driverFlow = 0;
    ctx->txStopped = 0;
    ctx->senderHeld = 0;
    ctx->flowCharPending = 0;
}

}  // namespace

void OpenPort(uint8_t portIndex) {
    PortContext* ctx = g_Ports[portIndex];
    DisableProcessorInterrupts();
    EmptyRings(ctx);
    // MCR is read before the gate change and written back with only OUT2 cleared, so DTR and RTS
    // keep their levels.
    uint8_t mcr = UartIn(ctx, kUartMcr);
    // The gate and SetRs485Mode take a one-based port ordinal, not the index.
    SetPortInterruptGate(ctx, static_cast<uint8_t>(portIndex + 1), 0);
    ctx->gateOpenedBySettings = 0;
    UartOut(ctx, kUartMcr, static_cast<uint8_t>(mcr & ~kMcrOut2));
    ctx->txActive.store(0, std::memory_order_relaxed);
    ResetFifos(ctx);
    // Divisor latch and break off, framing kept.
    UartOut(ctx, kUartLcr, static_cast<uint8_t>(UartIn(ctx, kUartLcr) & ~(kLcrDivisorLatch | kLcrBreak)));
    int16_t divisor = 0;
    // The start-up line is 9600 bit/s, set while LCR still holds the old framing, then replaced by
    // 8N1.
    ComputeDivisor(g_UartClock, 9600, &divisor);
    WriteDivisor(ctx, static_cast<uint16_t>(divisor));
    // Writing 0x03 also leaves the divisor latch off.
    UartOut(ctx, kUartLcr, kLcr8N1);
    const UartKindRow& caps = UartCaps();
    if (caps.triggerTable) {
        ProgramEnhancedFifo(ctx, kEfrEnhanced, kEfrEnhanced, 0, 0);
    } else if (caps.enhancedBank) {
        SetEnhancedFlow(ctx, kEfrEnhanced, kEfrEnhanced, ctx->settings.xonChar, ctx->settings.xoffChar);
    }
    if (caps.transceiver) SetRs485Mode(ctx, static_cast<uint8_t>(portIndex + 1));
    EnableProcessorInterrupts();
}

uint32_t ClosePort(uint8_t portIndex) {
    PortContext* ctx = g_Ports[portIndex];
    DisableProcessorInterrupts();
    // IER goes to zero first, so the UART raises no new causes while the rings and flow state are
    // reset.
    UartOut(ctx, kUartIer, kIerNone);
    EmptyRings(ctx);
    if (ctx->settings.handshake & kHandshakeRts) ClearRts(ctx);
    if (ctx->settings.handshake & kHandshakeDtr) ClearDtr(ctx);
    ClearBreak(ctx);
    // The FIFOs are reset, then RBR and LSR are read to drop a held byte and its error bits.
    UartOut(ctx, kUartFcr, kFcrEnableAndReset);
    UartIn(ctx, kUartRbr);
    UartIn(ctx, kUartLsr);
    if (UartCaps().enhancedBank) {
        // LCR is saved because selecting the enhanced bank overwrites it.
        uint8_t lcr = UartIn(ctx, kUartLcr);
        UartOut(ctx, kUartLcr, kLcrEnhancedBank);
        StoreEfr(ctx, kEfrNone);             // enhanced, automatic and software flow off
        UartOut(ctx, kUartFctr, kFctrNone);  // kinds 4 and 5: trigger table and RS-485 off
        UartOut(ctx, kUartLcr, lcr);
    }
    ctx->gateOpenedBySettings = 0;
    // The FIFOs are off and the reads repeated, leaving the UART as quiet as after open.
    UartOut(ctx, kUartFcr, kFcrDisabled);
    UartIn(ctx, kUartRbr);
    UartIn(ctx, kUartLsr);
    UartOut(ctx, kUartIer, kIerNone);
    SetPortInterruptGate(ctx, static_cast<uint8_t>(portIndex + 1), 0);
    UartOut(ctx, kUartMcr, static_cast<uint8_t>(UartIn(ctx, kUartMcr) & ~kMcrOut2));
    EnableProcessorInterrupts();
    return 0;
}
