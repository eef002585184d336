// Programming beyond the plain 16550 set: FIFO reset and trigger levels per
// UART kind, the enhanced bank (EFR, XON/XOFF, FCTR, TRG) and transceiver
// control. Callers hold an interrupt-disabled section for the whole call:
// while LCR holds 0xBF, offset 2 reads as EFR instead of IIR, so the
// interrupt service must not run in between.
#include "platform/rtapi.h"
#include "serial/port.h"
#include "startup/startup.h"

namespace {

constexpr uint8_t kEfrAutoFlowMask = static_cast<uint8_t>(~(kEfrAutoRts | kEfrAutoCts));

uint8_t In(PortContext* ctx, uint32_t reg) { return UartIn(ctx, reg); }
void Out(PortContext* ctx, uint32_t reg, uint8_t value) { UartOut(ctx, reg, value); }

// XON1/XON2 and XOFF1/XOFF2, then EFR = set | (EFR & ~mask). Bank selected.
void LoadFlowCharsAndEfr(PortContext* ctx, uint8_t efrSet, uint8_t efrMask, uint8_t xonChar,
                         uint8_t xoffChar) {
    uint8_t efr = In(ctx, kUartEfr);
    Out(ctx, kUartXon1, xonChar);
    Out(ctx, kUartXon2, xonChar);
    Out(ctx, kUartXoff1, xoffChar);
    Out(ctx, kUartXoff2, xoffChar);
    StoreEfr(ctx, static_cast<uint8_t>(efrSet | (efr & ~efrMask)));
}

void ModifyLocalBit(uint32_t reg, uint8_t bit, bool set) {
    uint8_t v = RtReadPortUchar(g_LocalIoBase + reg);
    v = set ? static_cast<uint8_t>(v | bit) : static_cast<uint8_t>(v & ~bit);
    RtWritePortUchar(g_LocalIoBase + reg, v);
}

}  // namespace

void StoreEfr(PortContext* ctx, uint8_t value) {
    Out(ctx, kUartEfr, value);
    // Auto-RTS drops RTS, and transmit XON/XOFF sends XOFF, once the
    // receive FIFO reaches its trigger: either stops the far end while
    // the ring has no room. Recognising a received XOFF holds nobody.
    // A UART without the enhanced bank has no EFR to hold with.
    ctx->uartCanHold = UartCaps().kind != 0 && (value & (kEfrAutoRts | kEfrTxSoftFlow)) != 0 ? 1 : 0;
}

void WriteDivisor(PortContext* ctx, uint16_t divisor) {
    uint8_t lcr = In(ctx, kUartLcr);
    Out(ctx, kUartLcr, static_cast<uint8_t>(lcr | kLcrDivisorLatch));
    Out(ctx, kUartDll, static_cast<uint8_t>(divisor & 0xFF));
    Out(ctx, kUartDlm, static_cast<uint8_t>(divisor >> 8));
    Out(ctx, kUartLcr, lcr);
}

void ResetFifos(PortContext* ctx) {
    Out(ctx, kUartFcr, kFcrDisabled);
    In(ctx, kUartRbr);
    In(ctx, kUartLsr);
    In(ctx, kUartRbr);
    ctx->fcrTxTriggerBits = kFcrTxTriggerDefault;
    ctx->fcrRxTriggerBits = UartCaps().fcrRxTriggerBits;
    if (UartCaps().triggerTable) {
        Out(ctx, kUartFcr, kFcrEnableAndReset);
        In(ctx, kUartRbr);
        In(ctx, kUartLsr);
        ProgramEnhancedFifo(ctx, 0, 0, 0, 0);
        return;
    }
    Out(ctx, kUartFcr,
        static_cast<uint8_t>(ctx->fcrRxTriggerBits | ctx->fcrTxTriggerBits | kFcrEnableAndReset));
    In(ctx, kUartRbr);
    In(ctx, kUartLsr);
}

void SetEnhancedFlow(PortContext* ctx, uint8_t efrSet, uint8_t efrMask, uint8_t xonChar,
                     uint8_t xoffChar) {
    if (!UartCaps().enhancedBank) return;
    uint8_t saved = In(ctx, kUartLcr);
    Out(ctx, kUartLcr, kLcrEnhancedBank);
    LoadFlowCharsAndEfr(ctx, efrSet, efrMask, xonChar, xoffChar);
    Out(ctx, kUartLcr, saved);
}

void ProgramEnhancedFifo(PortContext* ctx, uint8_t efrSet, uint8_t efrMask, uint8_t fctrSet,
                         uint8_t fctrMask) {
    uint8_t saved = In(ctx, kUartLcr);
    Out(ctx, kUartLcr, kLcrEnhancedBank);
    LoadFlowCharsAndEfr(ctx, efrSet, efrMask, ctx->settings.xonChar, ctx->settings.xoffChar);
    uint8_t fctr = In(ctx, kUartFctr);
    Out(ctx, kUartFctr, kFctrTriggerTable);
    Out(ctx, kUartTrg, static_cast<uint8_t>(ctx->rxTriggerLevel));
    Out(ctx, kUartFctr,
        static_cast<uint8_t>(kFctrTrgTransmit | kFctrTriggerTable | fctrSet | (fctr & ~fctrMask)));
    // The transmit interrupt comes while a burst still fits in the FIFO.
    Out(ctx, kUartTrg, static_cast<uint8_t>(UartCaps().fifoBytes - ctx->txBurst));
    Out(ctx, kUartLcr, saved);
}

void DisableAutoFlow(PortContext* ctx) {
    if (!UartCaps().enhancedBank) return;
    uint8_t saved = In(ctx, kUartLcr);
    Out(ctx, kUartLcr, kLcrEnhancedBank);
    StoreEfr(ctx, static_cast<uint8_t>(In(ctx, kUartEfr) & kEfrAutoFlowMask));
    Out(ctx, kUartLcr, saved);
}

void SetRs485Mode(PortContext* ctx, uint8_t portOrdinal) {
    uint8_t saved = In(ctx, kUartLcr);
    Out(ctx, kUartLcr, kLcrEnhancedBank);
    uint8_t fctr = In(ctx, kUartFctr);
    uint32_t shift = static_cast<uint32_t>(portOrdinal) - 1u;
    uint8_t bit = shift < 8 ? static_cast<uint8_t>(1u << shift) : 0;  // formed in 8 bits
    switch (ctx->interfaceMode) {
        case 2:
            Out(ctx, kUartFctr, static_cast<uint8_t>(fctr | kFctrRs485));
            ModifyLocalBit(kLocalReg6C, bit, true);
            ModifyLocalBit(kLocalReg70, bit, false);
            break;
        case 3:
            Out(ctx, kUartFctr, static_cast<uint8_t>(fctr | kFctrRs485));
            ModifyLocalBit(kLocalReg6C, bit, true);
            ModifyLocalBit(kLocalReg70, bit, true);
            break;
        default:
            // Back to RS-232: the transmitter no longer drives RTS as a
            // direction enable, or the RS-232 RTS would follow the data.
            if (fctr & kFctrRs485) Out(ctx, kUartFctr, static_cast<uint8_t>(fctr & ~kFctrRs485));
            ModifyLocalBit(kLocalReg6C, bit, false);
            ModifyLocalBit(kLocalReg70, bit, true);
            break;
    }
    Out(ctx, kUartLcr, saved);
}
