// DTR, RTS and break. MCR's read-modify-write runs in a section: the
// interrupt side moves RTS too when the driver does the flow control.
#include "platform/rtapi.h"
#include "serial/port.h"

namespace {

void ChangeMcrBit(PortContext* ctx, uint8_t bit, bool set) {
    DisableProcessorInterrupts();
    uint8_t mcr = UartIn(ctx, kUartMcr);
    mcr = set ? static_cast<uint8_t>(mcr | bit) : static_cast<uint8_t>(mcr & ~bit);
    ctx->mcrShadow = mcr;
    UartOut(ctx, kUartMcr, mcr);
    EnableProcessorInterrupts();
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
    // An idle transmitter is started for what the ring holds.
    StartTransmitter(ctx);
    EnableProcessorInterrupts();
}
