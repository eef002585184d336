// What happened on a port, published beside its request block for clients
// to wait on instead of polling: a counter per kind of event and one
// sequence they sleep on.
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>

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

uint8_t CharacterErrors(uint8_t lsr) {
    uint8_t errors = lsr & (kLsrParity | kLsrFraming | kLsrBreak | kLsrOverrun);
    // A break is a character of zeros without its stop bit, so the UART
    // flags it as framed wrong (and often with bad parity) as well; it
    // counts as the break it is, as a Linux serial driver counts it.
    if (errors & kLsrBreak) errors &= static_cast<uint8_t>(~(kLsrFraming | kLsrParity));
    return errors;
}

void CountLineErrors(PortContext* ctx, uint8_t lsr) {
    uint8_t* block = ctx->eventBlock;
    if (!block) return;
    lsr = CharacterErrors(lsr);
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
    // kEventKindSettings moves the sequence only: the version says the rest.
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

void PublishSettings(PortContext* ctx, const LineSettings* settings) {
    uint8_t* block = ctx->eventBlock;
    if (!block) return;
    uint32_t words[kEventSettingsBytes / 4];
    static_assert(sizeof(LineSettings) == kEventSettingsBytes);
    std::memcpy(words, settings, sizeof words);
    auto version = Field(block, kEventSettingsVersion);
    uint32_t v = version.load(std::memory_order_relaxed);
    // Each word a release store: a reader that sees one sees the odd
    // version before it, and copies again.
    version.store(v + 1, std::memory_order_relaxed);
    for (uint32_t i = 0; i < kEventSettingsBytes / 4; ++i) {
        Field(block, kEventSettings + 4 * i).store(words[i], std::memory_order_release);
    }
    version.store(v + 2, std::memory_order_release);
    PublishEvents(ctx, kEventKindSettings);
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

void TraceBytes(PortContext* ctx, uint8_t direction, uint8_t flags, const uint8_t* data, uint32_t count) {
    uint8_t* block = ctx->traceBlock;
    if (!block || count == 0) return;
    auto word = [block](uint32_t offset) { return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(block + offset)); };
    uint64_t head = word(kTraceHead).load(std::memory_order_relaxed);
    uint64_t time = RtGetMicroseconds();
    // Bytes traced so far: the last record's start and count.
    uint64_t before = 0;
    if (head > 0) {
        uint32_t last = kTraceFirstRecord + static_cast<uint32_t>((head - 1) % kTraceRecords) * kTraceRecordBytes;
        uint64_t meta = word(last + 8 * kTraceWordMeta).load(std::memory_order_relaxed);
        before = word(last + 8 * kTraceWordBefore).load(std::memory_order_relaxed) + ((meta >> 16) & 0xFF);
    }
    for (uint32_t at = 0; at < count; ++head) {
        uint32_t n = count - at < kTraceDataBytes ? count - at : kTraceDataBytes;
        uint32_t rec = kTraceFirstRecord + static_cast<uint32_t>(head % kTraceRecords) * kTraceRecordBytes;
        // Marked as being written before any word changes: each word is a
        // release store, so a reader that copies one of them sees the mark
        // when it looks at the number again, and drops its copy.
        word(rec + 8 * kTraceWordSequence).store(0, std::memory_order_relaxed);
        word(rec + 8 * kTraceWordTime).store(time, std::memory_order_release);
        word(rec + 8 * kTraceWordBefore).store(before, std::memory_order_release);
        word(rec + 8 * kTraceWordMeta)
            .store(direction | (static_cast<uint64_t>(flags) << 8) | (static_cast<uint64_t>(n) << 16),
                   std::memory_order_release);
        for (uint32_t w = 0; w < kTraceDataBytes / 8; ++w) {
            uint64_t v = 0;
            for (uint32_t b = 0; b < 8 && at + 8 * w + b < at + n; ++b) {
                v |= static_cast<uint64_t>(data[at + 8 * w + b]) << (8 * b);
            }
            word(rec + 8 * (kTraceWordData + w)).store(v, std::memory_order_release);
        }
        word(rec + 8 * kTraceWordSequence).store(head + 1, std::memory_order_release);
        word(kTraceHead).store(head + 1, std::memory_order_release);
        before += n;
        at += n;
    }
}

bool CreatePortEvents(PortContext* ctx, const char* devicePath) {
    char name[128];
    int n = snprintf(name, sizeof name, "%s.ev", devicePath);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof name) return false;
    void* location = nullptr;
    ctx->eventSection = RtCreateSharedMemoryA(kRtPageReadWrite, 0, kEventBlockBytes, name, &location);
    if (!ctx->eventSection) return false;
    ctx->eventBlock = static_cast<uint8_t*>(location);
    // The trace is a help, not a need: a port without it works on.
    snprintf(name, sizeof name, "%s.tr", devicePath);
    location = nullptr;
    ctx->traceSection = RtCreateSharedMemoryA(kRtPageReadWrite, 0, kTraceBlockBytes, name, &location);
    ctx->traceBlock = ctx->traceSection ? static_cast<uint8_t*>(location) : nullptr;
    return true;
}

void ClosePortEvents(PortContext* ctx) {
    if (ctx->traceSection) {
        RtCloseHandle(ctx->traceSection);
        ctx->traceSection = nullptr;
        ctx->traceBlock = nullptr;
    }
    if (!ctx->eventSection) return;
    RtCloseHandle(ctx->eventSection);
    ctx->eventSection = nullptr;
    ctx->eventBlock = nullptr;
}
