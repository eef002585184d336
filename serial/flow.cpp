// Flow control done by the driver, for UARTs that cannot do it themselves
// (no enhanced bank): RTS follows the receive ring's level, CTS gates the
// transmitter through modem-status interrupts, and XON/XOFF are sent and
// obeyed by the interrupt routine. Every routine here runs inside an
// interrupt-disabled section: both sides reach the same fields and MCR.
#include "platform/rtapi.h"
#include "serial/port.h"
#include "startup/startup.h"

namespace {

void QueueFlowChar(PortContext* ctx, uint8_t ch) {
    // A newer XON or XOFF replaces one not yet sent: only the last word counts.
    ctx->flowChar = ch;
    ctx->flowCharPending = 1;
    StartTransmitter(ctx);
}

// After a stop reason went away: a transmitter no reason holds any more
// starts on what the ring holds.
void ResumeIfFreed(PortContext* ctx, uint8_t stoppedBefore) {
    if (stoppedBefore && !ctx->txStopped && ctx->txCount.load(std::memory_order_relaxed) != 0) {
        StartTransmitter(ctx);
    }
}

}  // namespace

void SetStopped(PortContext* ctx, uint8_t why, bool stopped) {
    ctx->txStopped = stopped ? static_cast<uint8_t>(ctx->txStopped | why) : static_cast<uint8_t>(ctx->txStopped & ~why);
}

void StartTransmitter(PortContext* ctx) {
    // Re-enabling the transmitter-empty interrupt makes the UART raise it
    // while its holding register is empty; a running transmitter is fed
    // by the interrupt side already.
    if (ctx->txActive.load(std::memory_order_acquire) != 0) return;
    UartOut(ctx, kUartIer, 0);
    UartOut(ctx, kUartIer, PortInterruptEnable(ctx));
}

void ApplyDriverFlow(PortContext* ctx) {
    const LineSettings& s = ctx->settings;
    uint8_t flow = 0;
    if (!UartCaps().enhancedBank) {
        if (s.handshake & kHandshakeRts) flow |= kFlowHoldByRts;
        if (s.handshake & kHandshakeCts) flow |= kFlowCtsGate;
        if (s.softwareFlow != 0) flow |= kFlowXoffOut | kFlowXonIn;
    }
    ctx->driverFlow = flow;
    ctx->senderHeld = 0;
    ctx->flowCharPending = 0;
    ctx->txStopped = 0;
    if (flow & kFlowCtsGate) FollowCts(ctx, UartIn(ctx, kUartMsr));
    // The ring's hold is the driver's own: the bytes a full ring leaves in
    // the UART stop a sender that obeys RTS or XOFF.
    if (!UartCaps().enhancedBank) ctx->uartCanHold = (flow & (kFlowHoldByRts | kFlowXoffOut)) ? 1 : 0;
}

void HoldSender(PortContext* ctx) {
    if (ctx->senderHeld || !(ctx->driverFlow & (kFlowHoldByRts | kFlowXoffOut))) return;
    ctx->senderHeld = 1;
    if (ctx->driverFlow & kFlowHoldByRts) ClearRts(ctx);
    if (ctx->driverFlow & kFlowXoffOut) QueueFlowChar(ctx, ctx->settings.xoffChar);
}

void ReleaseSender(PortContext* ctx) {
    if (!ctx->senderHeld) return;
    ctx->senderHeld = 0;
    if (ctx->driverFlow & kFlowHoldByRts) SetRts(ctx);
    if (ctx->driverFlow & kFlowXoffOut) QueueFlowChar(ctx, ctx->settings.xonChar);
}

void FollowCts(PortContext* ctx, uint8_t msr) {
    if (!(ctx->driverFlow & kFlowCtsGate)) return;
    uint8_t was = ctx->txStopped;
    SetStopped(ctx, kStoppedByCts, !(msr & kMsrCts));
    ResumeIfFreed(ctx, was);
}

bool TakeFlowByte(PortContext* ctx, uint8_t byte) {
    if (!(ctx->driverFlow & kFlowXonIn)) return false;
    if (byte == ctx->settings.xoffChar) {
        SetStopped(ctx, kStoppedByXoff, true);
        return true;
    }
    if (byte == ctx->settings.xonChar) {
        uint8_t was = ctx->txStopped;
        SetStopped(ctx, kStoppedByXoff, false);
        ResumeIfFreed(ctx, was);
        return true;
    }
    return false;
}
