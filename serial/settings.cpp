// Line settings and the baud-rate divisor.
#include "channel/channel.h"
#include "platform/rtapi.h"
#include "serial/port.h"
#include "startup/startup.h"

void ComputeDivisor(uint32_t clock, int32_t baud, int16_t* divisor) {
    // The rule is the protocol's, so that clients can check a rate first.
    *divisor = static_cast<int16_t>(RateDivisor(clock, baud));
}

namespace {

// LCR for the record's framing; false for a framing the UART cannot make.
bool FramingLcr(const LineSettings& s, uint8_t* lcr) {
    if (s.dataBits < 5 || s.dataBits > 8) return false;
    uint8_t bits = static_cast<uint8_t>(kLcrWordLength5 + (s.dataBits - 5));
    uint8_t parity;
    switch (s.parity) {
        case 'n': parity = 0; break;
        case 'o': parity = kLcrParityEnable; break;
        case 'e': parity = kLcrParityEnable | kLcrEvenParity; break;
        case 'm': parity = kLcrParityEnable | kLcrStickParity; break;
        case 's': parity = kLcrParityEnable | kLcrEvenParity | kLcrStickParity; break;
        default: return false;
    }
    uint8_t stop;
    if (s.stopBits == 1) {
        stop = 0;
    } else if (s.stopBits == 2 && s.dataBits != 5) {
        stop = kLcrTwoStopBits;
    } else if (s.stopBits == 3 && s.dataBits == 5) {
        stop = kLcrTwoStopBits;  // one and a half stop bits
    } else {
        return false;
    }
    *lcr = static_cast<uint8_t>(bits | parity | stop);
    return true;
}

// Bytes a running port's UART holds were received for the client: the
// hold leaves them there while the ring is full, and more may have come
// since the last service. They go into the ring as far as it has room
// (the interrupt side cannot run: the caller holds a section); true when
// some are still in the UART.
bool RescueReceived(PortContext* ctx) {
    uint32_t moved = 0;
    bool left = true;  // data-ready never cleared: leave the FIFO alone
    for (uint32_t n = 0; n < kMaxDrainBytes; ++n) {
        uint8_t lsr = UartIn(ctx, kUartLsr);
        if (lsr & kLsrErrorBits) {
            ctx->lineErrors.fetch_or(lsr & kLsrErrorBits, std::memory_order_relaxed);
            CountLineErrors(ctx, lsr);
        }
        if ((lsr & kLsrDataReady) == 0) {
            left = false;
            break;
        }
        uint32_t count = ctx->rxCount.load(std::memory_order_relaxed);
        if (count >= kRingSize) break;
        uint8_t byte = UartIn(ctx, kUartRbr);
        ctx->rxData[ctx->rxWriteIndex] = byte;
        if (++ctx->rxWriteIndex == kRingSize) ctx->rxWriteIndex = 0;
        TraceBytes(ctx, kTraceReceived, lsr & (kLsrParity | kLsrFraming | kLsrBreak | kLsrOverrun), &byte, 1);
        ctx->rxCount.store(count + 1, std::memory_order_release);
        ++moved;
    }
    CountTraffic(ctx, moved, 0, 0);
    return left;
}

// ResetFifos without touching the receive FIFO: the FIFOs stay enabled
// (turning them off would empty them), the transmit FIFO is reset, the
// trigger levels programmed, and no byte is read from RBR.
void ProgramFifosKeepingReceived(PortContext* ctx) {
    ctx->fcrTxTriggerBits = kFcrTxTriggerDefault;
    ctx->fcrRxTriggerBits = UartCaps().fcrRxTriggerBits;
    if (UartCaps().triggerTable) {
        UartOut(ctx, kUartFcr, kFcrEnable | kFcrResetTransmit);
        ProgramEnhancedFifo(ctx, 0, 0, 0, 0);
        return;
    }
    UartOut(ctx, kUartFcr,
            static_cast<uint8_t>(ctx->fcrRxTriggerBits | ctx->fcrTxTriggerBits | kFcrEnable | kFcrResetTransmit));
}

// The whole change, inside the caller's section. The record is stored and
// the FIFOs reset first; a rate or framing the UART cannot make then ends
// it with 87, the port left as far as it got. On a port already running,
// no received byte is lost to the resets: they go to the ring first, and
// what the ring cannot take stays in the UART.
uint16_t ApplyLineSettings(uint8_t portIndex, PortContext* ctx, const uint8_t* record) {
    ctx->settings = DecodeLineSettings(record);
    const LineSettings& s = ctx->settings;
    // After an open, whatever the UART caught before the first settings
    // is dropped as before: nothing moves between the open and them.
    if (ctx->gateOpenedBySettings && RescueReceived(ctx)) {
        ProgramFifosKeepingReceived(ctx);
    } else {
        UartOut(ctx, kUartFcr, kFcrEnableAndReset);
        UartIn(ctx, kUartRbr);
        UartIn(ctx, kUartLsr);
        ResetFifos(ctx);
    }

    int16_t divisor = 0;
    ComputeDivisor(g_UartClock, s.baudRate, &divisor);
    if (divisor < 0) return kErrorInvalidParameter;
    WriteDivisor(ctx, static_cast<uint16_t>(divisor));

    uint8_t lcr = 0;
    if (!FramingLcr(s, &lcr)) return kErrorInvalidParameter;
    UartOut(ctx, kUartLcr, lcr);
    ctx->lcrShadow = lcr;

    uint8_t xon = s.xonChar, xoff = s.xoffChar;
    if (s.handshake & kHandshakeRts) {
        SetEnhancedFlow(ctx, kEfrEnhanced | kEfrAutoRts, kEfrEnhanced | kEfrAutoRts, xon, xoff);
        SetRts(ctx);
    } else {
        DisableAutoFlow(ctx);
    }
    SetEnhancedFlow(ctx, (s.handshake & kHandshakeCts) ? kEfrEnhanced | kEfrAutoCts : kEfrEnhanced,
                    kEfrEnhanced | kEfrAutoCts, xon, xoff);
    if (s.handshake & kHandshakeDtr) SetDtr(ctx);
    // Transmit side first, then receive side, as the UART's data sheet orders it.
    if (s.softwareFlow != 0) {
        SetEnhancedFlow(ctx, kEfrEnhanced | kEfrTxSoftFlow, kEfrEnhanced | kEfrTxSoftFlow, xon, xoff);
        SetEnhancedFlow(ctx, kEfrEnhanced | kEfrRxSoftFlow, kEfrEnhanced | kEfrRxSoftFlow, xon, xoff);
    } else {
        SetEnhancedFlow(ctx, kEfrEnhanced, kEfrEnhanced | kEfrTxSoftFlow, xon, xoff);
        SetEnhancedFlow(ctx, kEfrEnhanced, kEfrEnhanced | kEfrRxSoftFlow, xon, xoff);
    }
    if (UartCaps().transceiver) SetRs485Mode(ctx, static_cast<uint8_t>(portIndex + 1));
    SetPortInterruptGate(ctx, static_cast<uint8_t>(portIndex + 1), 1);
    ctx->gateOpenedBySettings = 1;
    UartOut(ctx, kUartMcr, static_cast<uint8_t>(UartIn(ctx, kUartMcr) | kMcrOut2));
    ctx->rxHeld = 0;  // the new settings drain the UART again
    ApplyDriverFlow(ctx);
    UartOut(ctx, kUartIer, kIerAll);
    return 0;
}

}  // namespace

uint16_t SetLineSettings(uint8_t portIndex, const uint8_t* record) {
    PortContext* ctx = g_Ports[portIndex];
    DisableProcessorInterrupts();
    uint16_t status = ApplyLineSettings(portIndex, ctx, record);
    EnableProcessorInterrupts();
    return status;
}
