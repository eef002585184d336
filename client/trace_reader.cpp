#include "client/trace_reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qm {

namespace {

std::atomic_ref<uint64_t> Word(uint8_t* block, uint32_t offset) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(block + offset));
}

}  // namespace

TraceReader::TraceReader(uint8_t* block) : block_(block), next_(head()) {
    // Bytes traced so far: what comes after them and is not taken is missed.
    TraceRecord last;
    if (next_ == 0) expected_ = 0;
    else if (read(next_ - 1, &last)) expected_ = last.before + last.count;
}

uint64_t TraceReader::head() const { return Word(block_, kTraceHead).load(std::memory_order_acquire); }

bool TraceReader::read(uint64_t k, TraceRecord* r) const {
    uint32_t at = kTraceFirstRecord + static_cast<uint32_t>(k % kTraceRecords) * kTraceRecordBytes;
    uint64_t seq = Word(block_, at + 8 * kTraceWordSequence).load(std::memory_order_acquire);
    if (seq != k + 1) return false;
    // Acquire loads: a word the driver wrote anew brings its mark with it,
    // seen by the last look at the number.
    r->number = k;
    r->time = Word(block_, at + 8 * kTraceWordTime).load(std::memory_order_acquire);
    r->before = Word(block_, at + 8 * kTraceWordBefore).load(std::memory_order_acquire);
    uint64_t meta = Word(block_, at + 8 * kTraceWordMeta).load(std::memory_order_acquire);
    for (uint32_t w = 0; w < kTraceDataBytes / 8; ++w) {
        uint64_t v = Word(block_, at + 8 * (kTraceWordData + w)).load(std::memory_order_acquire);
        std::memcpy(r->data + 8 * w, &v, 8);
    }
    if (Word(block_, at + 8 * kTraceWordSequence).load(std::memory_order_relaxed) != seq) return false;
    r->direction = static_cast<uint8_t>(meta & 0xFF);
    r->flags = static_cast<uint8_t>((meta >> 8) & 0xFF);
    r->count = static_cast<uint8_t>(std::min<uint64_t>((meta >> 16) & 0xFF, kTraceDataBytes));
    return true;
}

bool TraceReader::next(TraceRecord* r, uint64_t* missed) {
    *missed = 0;
    for (uint64_t h = head(); next_ < h; ++next_) {
        if (h - next_ > kTraceRecords) next_ = h - kTraceRecords;  // the rest is gone
        if (!read(next_, r)) continue;  // overwritten under us: counted by the next one taken
        if (expected_ != ~0ull && r->before > expected_) *missed = r->before - expected_;
        expected_ = r->before + r->count;
        ++next_;
        return true;
    }
    return false;
}

}  // namespace qm
