// Port open (start-up state, interrupts off) and close (quiet again).
// Both run whole inside one interrupt-disabled section: they reset ring
// counters the interrupt side also moves, and pass through the enhanced
// bank.
#include "platform/rtapi.h"
#include "serial/port.h"
#include "startup/startup.h"

namespace {

void EmptyRings(PortContext* ctx) {
    ctx->rxCount.store(0, std::memory_order_relaxed);
    ctx->rxHeld = 0;
    ctx->rxWriteIndex = 0;
    ctx->rxReadIndex = 0;
    ctx->txCount.store(0, std::memory_order_relaxed);
    ctx->txWriteIndex = 0;
    ctx->txReadIndex = 0;
}

}  // namespace

void OpenPort(uint8_t portIndex) {
    PortContext* ctx = g_Ports[portIndex];
    uint32_t io = ctx->ioBase;
    DisableProcessorInterrupts();
    EmptyRings(ctx);
    uint8_t mcr = RtReadPortUchar(io + kUartMcr);
    SetPortInterruptGate(ctx, static_cast<uint8_t>(portIndex + 1), 0);
    ctx->gateOpenedBySettings = 0;
    RtWritePortUchar(io + kUartMcr, static_cast<uint8_t>(mcr & ~kMcrOut2));
    ctx->txActive.store(0, std::memory_order_relaxed);
    ResetFifos(ctx);
    // Divisor latch and break off, framing kept.
    UartOut(ctx, kUartLcr, static_cast<uint8_t>(UartIn(ctx, kUartLcr) & ~(kLcrDivisorLatch | kLcrBreak)));
    int16_t divisor = 0;
    ComputeDivisor(g_UartClock, 9600, &divisor);
    WriteDivisor(ctx, static_cast<uint16_t>(divisor));
    UartOut(ctx, kUartLcr, kLcr8N1);
    const UartKindRow& caps = UartCaps();
    if (caps.triggerTable) {
        ProgramEnhancedFifo(ctx, kEfrEnhanced, kEfrEnhanced, 0, 0);
    } else if (caps.kind) {
        SetEnhancedFlow(ctx, kEfrEnhanced, kEfrEnhanced, ctx->settings.xonChar, ctx->settings.xoffChar);
    }
    if (caps.transceiver) SetRs485Mode(ctx, static_cast<uint8_t>(portIndex + 1));
    EnableProcessorInterrupts();
}

uint32_t ClosePort(uint8_t portIndex) {
    PortContext* ctx = g_Ports[portIndex];
    uint32_t io = ctx->ioBase;
    DisableProcessorInterrupts();
    RtWritePortUchar(io + kUartIer, kIerNone);
    EmptyRings(ctx);
    if (ctx->settings.handshake & kHandshakeRts) ClearRts(ctx);
    if (ctx->settings.handshake & kHandshakeDtr) ClearDtr(ctx);
    ClearBreak(ctx);
    RtWritePortUchar(io + kUartFcr, kFcrEnableAndReset);
    RtReadPortUchar(io + kUartRbr);
    RtReadPortUchar(io + kUartLsr);
    uint8_t lcr = RtReadPortUchar(io + kUartLcr);
    RtWritePortUchar(io + kUartLcr, kLcrEnhancedBank);
    StoreEfr(ctx, kEfrNone);                      // enhanced, automatic and software flow off
    RtWritePortUchar(io + kUartFctr, kFctrNone);  // kinds 4 and 5: trigger table and RS-485 off
    ctx->gateOpenedBySettings = 0;
    RtWritePortUchar(io + kUartLcr, lcr);
    RtWritePortUchar(io + kUartFcr, kFcrDisabled);
    RtReadPortUchar(io + kUartRbr);
    RtReadPortUchar(io + kUartLsr);
    RtWritePortUchar(io + kUartIer, kIerNone);
    SetPortInterruptGate(ctx, static_cast<uint8_t>(portIndex + 1), 0);
    RtWritePortUchar(io + kUartMcr, static_cast<uint8_t>(RtReadPortUchar(io + kUartMcr) & ~kMcrOut2));
    EnableProcessorInterrupts();
    return 0;
}
