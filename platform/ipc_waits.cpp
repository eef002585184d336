// Waiting on the named objects: semaphores and the event words on
// futexes, the mutex as a robust pthread mutex.
#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "platform/ipc.h"
#include "platform/ipc_internal.h"

namespace ipc {

namespace {

// Absolute CLOCK_REALTIME time for LockRobust's deadline. Nanoseconds carry into seconds: 5 s +
// 900,000,000 ns plus 250 ms gives 1,150,000,000 ns, which becomes 6 s + 150,000,000 ns.
timespec Deadline(uint32_t timeoutMs) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += timeoutMs / 1000;
    ts.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// SemaphoreWait measures its deadline on this clock, so changes to the wall clock do not stretch
// or shorten a wait.
int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    // Not FUTEX_PRIVATE_FLAG: the word lives in memory shared between processes.
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

// Takes one unit by compare-exchange. When the count is zero it sleeps on the count word with
// FUTEX_WAIT expecting 0, so a post that lands between the load and the sleep makes the kernel
// return EAGAIN at once. 0xFFFFFFFF waits without limit and 0 tries once. A maximum that is not
// positive is treated as 1.
WaitResult SemaphoreWait(Object* semaphore, uint32_t timeoutMs) {
    auto* s = static_cast<SemaphorePayload*>(semaphore->payload);
    const uint32_t maximum = static_cast<uint32_t>(semaphore->maximum > 0 ? semaphore->maximum : 1);
    const bool forever = timeoutMs == 0xFFFFFFFFu;
    // This is also computed for an unlimited wait, where it is never read.
    const int64_t deadline = MonotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000LL;
    for (;;) {
        uint32_t v = s->count.load(std::memory_order_acquire);
        if (v > 0) {
            // A count beyond the maximum was written by hand: take one
            // signal and drop the rest, so it cannot keep a waiter busy.
            uint32_t next = v > maximum ? 0 : v - 1;
            // On failure, whether from another taker or a spurious failure, the loop starts again
            // from a fresh load.
            if (s->count.compare_exchange_weak(v, next, std::memory_order_acq_rel)) {
                return WaitResult::Signaled;
            }
            continue;
        }
        if (timeoutMs == 0) return WaitResult::Timeout;
        timespec rel{};
        const timespec* timeout = nullptr;
        if (!forever) {
            // The time left is recomputed on every pass, so wakes that lose the race do not add up
            // past the deadline: 1,500 ms left gives 1 s and 500,000,000 ns.
            int64_t left = deadline - MonotonicNs();
            if (left <= 0) return WaitResult::Timeout;
            rel.tv_sec = static_cast<time_t>(left / 1000000000LL);
            rel.tv_nsec = static_cast<long>(left % 1000000000LL);
            timeout = &rel;
        }
        // EAGAIN, EINTR and ETIMEDOUT all loop; running out of time is then caught by the check on
        // the time left.
        if (Futex(&s->count, FUTEX_WAIT, 0, timeout) != 0 && errno != EAGAIN && errno != EINTR &&
            errno != ETIMEDOUT) {
            return WaitResult::Failed;
        }
    }
}

// One futex sleep at most. A wake, EAGAIN or EINTR all report Signaled, so Signaled does not prove
// the word changed. 0xFFFFFFFF has no special meaning here and becomes 4,294,967 s.
WaitResult WaitWord(const void* word, uint32_t seen, uint32_t timeoutMs) {
    auto* w = static_cast<std::atomic<uint32_t>*>(const_cast<void*>(word));
    if (w->load(std::memory_order_acquire) != seen) return WaitResult::Signaled;
    if (timeoutMs == 0) return WaitResult::Timeout;
    timespec rel{};
    rel.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    rel.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (Futex(w, FUTEX_WAIT, seen, &rel) == 0 || errno == EAGAIN || errno == EINTR) {
        return WaitResult::Signaled;
    }
    return errno == ETIMEDOUT ? WaitResult::Timeout : WaitResult::Failed;
}

void WakeWord(void* word) {
    // INT32_MAX wakes every sleeper on the word.
    Futex(static_cast<std::atomic<uint32_t>*>(word), FUTEX_WAKE, INT32_MAX, nullptr);
}

bool SemaphoreRelease(Object* semaphore, int32_t count, int32_t* previous) {
    auto* s = static_cast<SemaphorePayload*>(semaphore->payload);
    if (count <= 0) return false;
    uint32_t v = s->count.load(std::memory_order_relaxed);
    do {
        // The sum is taken in 64 bits against the current value on every retry: with maximum 5,
        // count 3 and value 3, 6 exceeds 5 and it fails with the count unchanged.
        if (static_cast<int64_t>(v) + count > semaphore->maximum) return false;
    } while (!s->count.compare_exchange_weak(v, v + static_cast<uint32_t>(count),
                                             std::memory_order_acq_rel));
    if (previous) *previous = static_cast<int32_t>(v);
    // Wakes at most as many sleepers as units were added.
    Futex(&s->count, FUTEX_WAKE, static_cast<uint32_t>(count), nullptr);
    return true;
}

int32_t SemaphoreValue(Object* semaphore) {
    auto* s = static_cast<SemaphorePayload*>(semaphore->payload);
    return static_cast<int32_t>(s->count.load(std::memory_order_acquire));
}

WaitResult MutexWait(Object* mutex, uint32_t timeoutMs) {
    auto* m = static_cast<MutexPayload*>(mutex->payload);
    timespec deadline;
    if (timeoutMs != 0xFFFFFFFFu) deadline = Deadline(timeoutMs);
    // An unlimited wait passes no deadline, so the uninitialised timespec is never read.
    int rc = LockRobust(&m->mutex, timeoutMs == 0xFFFFFFFFu ? nullptr : &deadline);
    if (rc == 0) return WaitResult::Signaled;
    // LockRobust makes a dead owner's mutex consistent again; the caller still gets the lock but
    // learns it was abandoned.
    if (rc == EOWNERDEAD) return WaitResult::Abandoned;
    if (rc == ETIMEDOUT) return WaitResult::Timeout;
    return WaitResult::Failed;
}

bool MutexRelease(Object* mutex) {
    auto* m = static_cast<MutexPayload*>(mutex->payload);
    return pthread_mutex_unlock(&m->mutex) == 0;
}

}  // namespace ipc
