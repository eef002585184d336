// The SIGBUS guard: a mapping whose file another process cuts short is
// replaced by zeroed memory instead of ending the process, and marked
// damaged for the object's user to see.
#include <signal.h>
#include <sys/mman.h>

#include <sched.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ipc.h"
#include "platform/ipc_internal.h"

namespace ipc {

namespace {

// One slot per live mapping. The handler only reads the slots and replaces
// a mapping; everything else happens outside it. A slot's state keeps the
// handler's replacement and an unmap from meeting: the handler claims a
// live slot before it maps over its range and never waits; an unmap
// claims the slot first (waiting out a replacement under way), so the
// range cannot be given back, and reused by another mapping, while the
// handler still maps over it.
constexpr int kGuardSlots = 4096;
enum : uint32_t { kSlotFree, kSlotLive, kSlotReplacing, kSlotClosing };
struct GuardSlot {
    std::atomic<uint32_t> state{kSlotFree};
    std::atomic<uintptr_t> start{0};
    std::atomic<size_t> size{0};
    std::atomic<uint32_t> damaged{0};
    std::atomic<uint32_t> reported{0};
};
GuardSlot g_guards[kGuardSlots];
std::string g_guardPaths[kGuardSlots];  // under g_guardMutex
std::mutex g_guardMutex;
std::atomic<uint32_t> g_damageEvents{0};  // raised by the handler; read before any scan
struct sigaction g_previousBus;
std::once_flag g_busOnce;

void OnBus(int sig, siginfo_t* info, void* context) {
    uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardSlot& slot : g_guards) {
        if (slot.state.load(std::memory_order_acquire) != kSlotLive) continue;
        uintptr_t start = slot.start.load(std::memory_order_acquire);
        size_t size = slot.size.load(std::memory_order_relaxed);
        if (start == 0 || address < start || address - start >= size) continue;
        // Claimed, or being unmapped (then the access was to a mapping on
        // its way out, which is not ours to mend).
        uint32_t live = kSlotLive;
        if (!slot.state.compare_exchange_strong(live, kSlotReplacing, std::memory_order_acq_rel)) break;
        // The file under this mapping was cut short by someone else: zeroed
        // private memory takes its place, and the faulting access goes on
        // there instead of ending the process.
        void* p = mmap(reinterpret_cast<void*>(start), size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (p != MAP_FAILED) {
            slot.damaged.store(1, std::memory_order_release);
            g_damageEvents.fetch_add(1, std::memory_order_release);
        }
        slot.state.store(kSlotLive, std::memory_order_release);
        if (p != MAP_FAILED) return;
        break;
    }
    // Not one of ours: whatever handled it before, or the default action.
    if ((g_previousBus.sa_flags & SA_SIGINFO) && g_previousBus.sa_sigaction) {
        g_previousBus.sa_sigaction(sig, info, context);
        return;
    }
    if (!(g_previousBus.sa_flags & SA_SIGINFO) && g_previousBus.sa_handler != SIG_DFL &&
        g_previousBus.sa_handler != SIG_IGN) {
        g_previousBus.sa_handler(sig);
        return;
    }
    signal(SIGBUS, SIG_DFL);  // returning repeats the access, which now ends the process
}

void InstallBusHandler() {
    std::call_once(g_busOnce, [] {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = OnBus;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, &g_previousBus);
    });
}

}  // namespace

int Guard(void* start, size_t size, const std::string& path) {
    InstallBusHandler();
    std::lock_guard<std::mutex> lock(g_guardMutex);
    for (int i = 0; i < kGuardSlots; ++i) {
        GuardSlot& slot = g_guards[i];
        if (slot.state.load(std::memory_order_acquire) != kSlotFree) continue;
        slot.damaged.store(0);
        slot.reported.store(0);
        slot.size.store(size, std::memory_order_relaxed);
        g_guardPaths[i] = path;
        slot.start.store(reinterpret_cast<uintptr_t>(start), std::memory_order_release);
        slot.state.store(kSlotLive, std::memory_order_release);
        return i;
    }
    return -1;  // unguarded: a truncation would end the process as before
}

// Unmaps a guarded mapping: the slot is claimed first, so a replacement
// under way in the handler (on another thread) ends before the range is
// given back. Only Unmap calls it.
void UnmapGuarded(int index, void* mapping, size_t size) {
    if (index < 0) {
        munmap(mapping, size);
        return;
    }
    std::lock_guard<std::mutex> lock(g_guardMutex);
    GuardSlot& slot = g_guards[index];
    for (;;) {
        uint32_t live = kSlotLive;
        if (slot.state.compare_exchange_weak(live, kSlotClosing, std::memory_order_acq_rel)) break;
        sched_yield();  // a replacement is a single mmap: it ends at once
    }
    munmap(mapping, size);
    slot.start.store(0, std::memory_order_release);
    g_guardPaths[index].clear();
    slot.state.store(kSlotFree, std::memory_order_release);
}

bool GuardDamaged(int index) {
    return index >= 0 && index < kGuardSlots && g_guards[index].damaged.load(std::memory_order_acquire) != 0;
}

std::vector<std::string> TakeDamageReports() {
    std::vector<std::string> out;
    // Called after every wait of every server thread: nothing to scan
    // unless the handler has run since the last report.
    static std::atomic<uint32_t> seen{0};
    uint32_t events = g_damageEvents.load(std::memory_order_acquire);
    if (events == seen.load(std::memory_order_relaxed)) return out;
    seen.store(events, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(g_guardMutex);
    for (int i = 0; i < kGuardSlots; ++i) {
        GuardSlot& slot = g_guards[i];
        if (slot.state.load(std::memory_order_acquire) == kSlotFree) continue;
        if (slot.damaged.load(std::memory_order_acquire) == 0) continue;
        if (slot.reported.exchange(1) != 0) continue;
        out.push_back(g_guardPaths[i]);
    }
    return out;
}

}  // namespace ipc
