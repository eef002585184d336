// The trace ring written by the driver's side while a tracer reads it, in
// two threads (also under ThreadSanitizer): every record taken is whole,
// none is taken twice or out of order, and what was taken plus what was
// counted as missed is every byte written.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/trace_reader.h"
#include "serial/port.h"

namespace {

TEST(TraceRing, ATracerTakesWholeRecordsAndCountsWhatItMissed) {
    std::vector<uint64_t> memory(kTraceBlockBytes / 8 + 1);
    PortContext ctx{};
    ctx.traceBlock = reinterpret_cast<uint8_t*>(memory.data());
    qm::TraceReader reader(ctx.traceBlock);

    // Calls of 1 to 80 bytes, each byte one more than the last (mod 256):
    // a record made of two writes' words shows as a break in the run.
    constexpr int kCalls = 40000;
    std::atomic<bool> done{false};
    uint64_t written = 0;
    std::thread writer([&] {
        uint8_t next = 0;
        uint8_t buf[80];
        for (int i = 0; i < kCalls; ++i) {
            uint32_t n = 1 + static_cast<uint32_t>(i % 80);
            for (uint32_t k = 0; k < n; ++k) buf[k] = next++;
            TraceBytes(&ctx, static_cast<uint8_t>(i & 1), 0, buf, n);
            written += n;
        }
        done = true;
    });
    uint64_t taken = 0, missed = 0, lastNumber = 0;
    bool any = false;
    for (;;) {
        bool finished = done.load();
        qm::TraceRecord r;
        uint64_t gap = 0;
        while (reader.next(&r, &gap)) {
            ASSERT_GE(r.count, 1);
            ASSERT_LE(r.count, kTraceDataBytes);
            for (int k = 1; k < r.count; ++k) {
                ASSERT_EQ(static_cast<uint8_t>(r.data[k - 1] + 1), r.data[k]) << "a torn record " << r.number;
            }
            if (any) {
                ASSERT_GT(r.number, lastNumber);
            }
            any = true;
            lastNumber = r.number;
            EXPECT_EQ(r.before, taken + missed + gap) << "bytes before it";
            missed += gap;
            taken += r.count;
        }
        if (finished) break;
        std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(taken + missed, written);
    EXPECT_GT(taken, 0u);
}

}  // namespace
