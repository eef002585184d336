// The request side of the rings: ReadPort empties the receive ring,
// WritePort fills the transmit ring and starts an idle transmitter.
#include <cstring>

#include "serial/port.h"
#include "platform/rtapi.h"

uint32_t ReadPort(uint8_t portIndex, uint8_t* destination, uint32_t requested, uint32_t* copied) {
    PortContext* ctx = g_Ports[portIndex];
    *copied = 0;
    // Acquire: the bytes the count grants were stored before it was raised.
    if (ctx->rxCount.load(std::memory_order_acquire) == 0) return 0;
    if (requested == 0) return 0;
    // The count is lowered once per stretch of bytes copied, not per byte:
    // what the count held when read grants that many bytes (only this side
    // lowers it), and bytes the interrupt side adds meanwhile are taken by
    // the next stretch. One short section per stretch keeps the interrupt
    // side out far less often than one per byte.
    uint32_t moved = 0;
    for (;;) {
        uint32_t granted = ctx->rxCount.load(std::memory_order_acquire);
        uint32_t n = granted < requested - moved ? granted : requested - moved;
        uint32_t index = ctx->rxReadIndex;
        uint32_t first = kRingSize - index < n ? kRingSize - index : n;
        std::memcpy(destination + moved, ctx->rxData + index, first);
        std::memcpy(destination + moved + first, ctx->rxData, n - first);
        index += n;
        ctx->rxReadIndex = index >= kRingSize ? index - kRingSize : index;
        moved += n;
        DisableProcessorInterrupts();
        uint32_t left = ctx->rxCount.load(std::memory_order_relaxed) - n;
        ctx->rxCount.store(left, std::memory_order_release);
        EnableProcessorInterrupts();
        if (left == 0 || moved == requested) break;
    }
    // The ring has room again: the interrupt side may take bytes from the
    // UART once more, and its flow control lets the sender go.
    DisableProcessorInterrupts();
    if (ctx->rxCount.load(std::memory_order_relaxed) <= kRxLowWater) {
        if (ctx->rxHeld) {
            ctx->rxHeld = 0;
            UartOut(ctx, kUartIer, PortInterruptEnable(ctx));
        }
        ReleaseSender(ctx);
    }
    EnableProcessorInterrupts();
    *copied = moved;
    return 0;
}

uint32_t WritePort(uint8_t portIndex, const uint8_t* source, uint32_t count, uint32_t* accepted) {
    PortContext* ctx = g_Ports[portIndex];
    *accepted = 0;
    DisableProcessorInterrupts();
    uint32_t room = kRingSize - ctx->txCount.load(std::memory_order_relaxed);
    if (room == 0) {
        EnableProcessorInterrupts();
        return 2;
    }
    uint32_t n = count < room ? count : room;
    EnableProcessorInterrupts();

    for (uint32_t i = 0; i < n; ++i) {
        ctx->txData[ctx->txWriteIndex] = source[i];
        if (++ctx->txWriteIndex == kRingSize) ctx->txWriteIndex = 0;
    }

    DisableProcessorInterrupts();
    uint32_t waiting = ctx->txCount.load(std::memory_order_relaxed) + n;
    ctx->txCount.store(waiting, std::memory_order_release);
    PublishTxWaiting(ctx, waiting);
    EnableProcessorInterrupts();

    // Either the interrupt side sees the new bytes, or we see it idle and
    // start it: re-enabling the transmitter-empty interrupt makes the UART
    // raise it.
    DisableProcessorInterrupts();
    StartTransmitter(ctx);
    EnableProcessorInterrupts();
    *accepted = n;
    return 0;
}

uint32_t PurgePort(uint8_t portIndex, uint8_t what) {
    PortContext* ctx = g_Ports[portIndex];
    uint32_t dropped = 0;
    if (what & kPurgeTransmit) {
        DisableProcessorInterrupts();
        // The chunk the interrupt side is writing now is its own: the count
        // keeps it, and the rest is stepped over by the read index's mover.
        uint32_t count = ctx->txCount.load(std::memory_order_relaxed);
        uint32_t keep = ctx->txChunk < count ? ctx->txChunk : count;
        dropped = count - keep;
        ctx->txSkip += dropped;
        ctx->txCount.store(keep, std::memory_order_release);
        PublishTxWaiting(ctx, keep);
        UartOut(ctx, kUartFcr,
                static_cast<uint8_t>(ctx->fcrRxTriggerBits | ctx->fcrTxTriggerBits | kFcrEnable | kFcrResetTransmit));
        EnableProcessorInterrupts();
        PublishEvents(ctx, kEventKindTransmitEmpty | kEventKindTransmitRoom);
    }
    if (what & kPurgeReceive) {
        DisableProcessorInterrupts();
        uint32_t count = ctx->rxCount.load(std::memory_order_relaxed);
        ctx->rxReadIndex = (ctx->rxReadIndex + count) % kRingSize;
        ctx->rxCount.store(0, std::memory_order_release);
        dropped += count;
        UartOut(ctx, kUartFcr,
                static_cast<uint8_t>(ctx->fcrRxTriggerBits | ctx->fcrTxTriggerBits | kFcrEnable | kFcrResetReceive));
        // A hold for a full ring ends with the ring empty.
        if (ctx->rxHeld) {
            ctx->rxHeld = 0;
            UartOut(ctx, kUartIer, PortInterruptEnable(ctx));
        }
        ReleaseSender(ctx);
        EnableProcessorInterrupts();
    }
    return dropped;
}
