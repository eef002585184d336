// Reading a port's trace ring ("<device>.tr", kTrace* in the protocol)
// while the driver writes it: a record is taken only if its number was the
// same before and after the copy, so an overwritten record is never shown,
// and the bytes a reader fell behind by are counted exactly.
#pragma once

#include <cstdint>
#include <string>

#include "common/protocol.h"

namespace qm {

struct TraceRecord {
    uint64_t number = 0, time = 0, before = 0;
    uint8_t direction = 0, flags = 0, count = 0;
    uint8_t data[kTraceDataBytes] = {};
};

class TraceReader {
public:
    // `block`: kTraceBlockBytes of the mapped ring. Reading starts at the
    // records written from now on.
    explicit TraceReader(uint8_t* block);
    // The next record, if one came: true with it in *r. *missed says how
    // many bytes went by unread before it (0 most of the time).
    bool next(TraceRecord* r, uint64_t* missed);

private:
    bool read(uint64_t k, TraceRecord* r) const;
    uint64_t head() const;
    uint8_t* block_;
    uint64_t next_ = 0;
    uint64_t expected_ = ~0ull;  // bytes traced before the next record we take
};

}  // namespace qm
