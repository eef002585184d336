// What happened on a port, published beside its request block for clients
// to wait on instead of polling: a counter per kind of event and one
// sequence they sleep on.
#include <atomic>
#include <bit>
#include <cstdio>

#include "platform/rtapi.h"
#include "serial/port.h"

static_assert(std::endian::native == std::endian::little, "the block's fields are little-endian");

namespace {

std::atomic_ref<uint32_t> Field(uint8_t* block, uint32_t offset) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(block + offset));
}

std::atomic_ref<uint64_t> Count(uint8_t* block, uint32_t offset) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(block + offset));
}

}  // namespace

void CountLineErrors(PortContext* ctx, uint8_t lsr) {
    uint8_t* block = ctx->eventBlock;
    if (!block) return;
    if (lsr & kLsrOverrun) Count(block, kEventOverruns).fetch_add(1, std::memory_order_relaxed);
    if (lsr & kLsrParity) Count(block, kEventParityErrors).fetch_add(1, std::memory_order_relaxed);
    if (lsr & kLsrFraming) Count(block, kEventFramingErrors).fetch_add(1, std::memory_order_relaxed);
    if (lsr & kLsrBreak) Count(block, kEventBreaks).fetch_add(1, std::memory_order_relaxed);
}

void CountTraffic(PortContext* ctx, uint32_t received, uint32_t sent, uint32_t lost) {
    uint8_t* block = ctx->eventBlock;
    if (!block) return;
    if (received) Count(block, kEventRxBytes).fetch_add(received, std::memory_order_relaxed);
    if (sent) Count(block, kEventTxBytes).fetch_add(sent, std::memory_order_relaxed);
    if (lost) Count(block, kEventRingOverflows).fetch_add(lost, std::memory_order_relaxed);
}

void PublishEvents(PortContext* ctx, uint32_t kinds) {
    uint8_t* block = ctx->eventBlock;
    if (!block || kinds == 0) return;
    if (kinds & kEventKindReceived) Field(block, kEventReceived).fetch_add(1, std::memory_order_relaxed);
    if (kinds & kEventKindTransmitEmpty) Field(block, kEventTransmitEmpty).fetch_add(1, std::memory_order_relaxed);
    if (kinds & kEventKindModem) Field(block, kEventModem).fetch_add(1, std::memory_order_relaxed);
    if (kinds & kEventKindLineError) Field(block, kEventLineError).fetch_add(1, std::memory_order_relaxed);
    if (kinds & kEventKindTransmitRoom) Field(block, kEventTransmitRoom).fetch_add(1, std::memory_order_relaxed);
    // Sequentially consistent, as the clients' count of sleepers is: either
    // a client about to sleep sees the new sequence, or we see it counted.
    Field(block, kEventSequence).fetch_add(1, std::memory_order_seq_cst);
    if (Field(block, kEventWaiters).load(std::memory_order_seq_cst) != 0) {
        RtWakeAddressWaiters(block + kEventSequence);
    }
}

void PublishTxWaiting(PortContext* ctx, uint32_t count) {
    if (ctx->eventBlock) Field(ctx->eventBlock, kEventTxWaiting).store(count, std::memory_order_release);
}

bool CountModemChanges(PortContext* ctx, uint8_t msr) {
    uint8_t* block = ctx->eventBlock;
    if (!block || (msr & kMsrDeltaBits) == 0) return false;
    // The interrupt side and a status request may both read the MSR.
    if (msr & kMsrDeltaCts) Field(block, kEventCtsChanges).fetch_add(1, std::memory_order_relaxed);
    if (msr & kMsrDeltaDsr) Field(block, kEventDsrChanges).fetch_add(1, std::memory_order_relaxed);
    if (msr & kMsrTrailingRi) Field(block, kEventRiTrailing).fetch_add(1, std::memory_order_relaxed);
    if (msr & kMsrDeltaDcd) Field(block, kEventDcdChanges).fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool CreatePortEvents(PortContext* ctx, const char* devicePath) {
    char name[128];
    int n = snprintf(name, sizeof name, "%s.ev", devicePath);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof name) return false;
    void* location = nullptr;
    ctx->eventSection = RtCreateSharedMemoryA(kRtPageReadWrite, 0, kEventBlockBytes, name, &location);
    if (!ctx->eventSection) return false;
    ctx->eventBlock = static_cast<uint8_t*>(location);
    return true;
}

void ClosePortEvents(PortContext* ctx) {
    if (!ctx->eventSection) return;
    RtCloseHandle(ctx->eventSection);
    ctx->eventSection = nullptr;
    ctx->eventBlock = nullptr;
}
