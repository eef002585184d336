// DTR, RTS and break. The DTR/RTS routines need no section: the interrupt
// service never touches MCR and a port's requests run one at a time.
#include "platform/rtapi.h"
#include "serial/port.h"

namespace {

void ChangeMcrBit(PortContext* ctx, uint8_t bit, bool set) {
    uint8_t mcr = UartIn(ctx, kUartMcr);
    mcr = set ? static_cast<uint8_t>(mcr | bit) : static_cast<uint8_t>(mcr & ~bit);
    ctx->mcrShadow = mcr;
    UartOut(ctx, kUartMcr, mcr);
}

}  // namespace

void SetDtr(PortContext* ctx) { ChangeMcrBit(ctx, kMcrDtr, true); }
void ClearDtr(PortContext* ctx) { ChangeMcrBit(ctx, kMcrDtr, false); }
void SetRts(PortContext* ctx) { ChangeMcrBit(ctx, kMcrRts, true); }
void ClearRts(PortContext* ctx) { ChangeMcrBit(ctx, kMcrRts, false); }

void SetBreak(PortContext* ctx) {
    DisableProcessorInterrupts();
    uint8_t lcr = UartIn(ctx, kUartLcr);
    UartOut(ctx, kUartLcr, static_cast<uint8_t>(lcr | kLcrBreak));
    EnableProcessorInterrupts();
}

void ClearBreak(PortContext* ctx) {
    DisableProcessorInterrupts();
    // The break ends whatever the transmitter is doing: a clear the client
    // was told succeeded must not leave the line at space. Bytes being
    // sent then simply go out as data.
    uint8_t lcr = UartIn(ctx, kUartLcr);
    UartOut(ctx, kUartLcr, static_cast<uint8_t>(lcr & ~kLcrBreak));
    // An idle transmitter is started for what the ring holds; a running
    // one is being fed by the interrupt side already.
    if (ctx->txActive.load(std::memory_order_relaxed) == 0) {
        UartOut(ctx, kUartIer, 0);
        UartOut(ctx, kUartIer, PortInterruptEnable(ctx));
    }
    EnableProcessorInterrupts();
}
