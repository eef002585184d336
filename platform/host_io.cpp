// Host platform: port I/O through the installed machine, checked against
// the windows granted with RtEnablePortIo; PCI configuration; locked memory.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/host_internal.h"

using host::Service;
using namespace hostimpl;

namespace {

// Granted I/O windows, one counter per port so that the check on every
// access is a single load.
std::array<std::atomic<uint16_t>, 65536> g_granted{};
std::mutex g_strayMutex;
std::vector<host::StrayAccess> g_strays;
// Port accesses, counted per thread without a locked instruction (the
// interrupt thread makes millions a second); PortIoCalls() adds them up.
struct IoCounter {
    std::atomic<uint64_t> count{0};
    IoCounter();
    ~IoCounter();
    void add() { count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
};
// Never destroyed: a thread may still end while the process exits.
struct IoCounters {
    std::mutex m;
    std::vector<IoCounter*> live;
    uint64_t retired = 0;  // from threads that have ended
};
IoCounters& Counters() {
    static IoCounters* counters = new IoCounters;
    return *counters;
}

// The thread's counter, registered at its first access: the pointer is a
// plain thread-local, so counting takes no guard check of a thread-local
// object's construction on every access. Accesses a thread makes after
// its counter went (from another thread-local's destructor) count apart.
thread_local IoCounter* t_ioCounter = nullptr;
thread_local bool t_ioCounterGone = false;
std::atomic<uint64_t> g_lateIoCalls{0};

IoCounter::IoCounter() {
    std::lock_guard<std::mutex> lock(Counters().m);
    Counters().live.push_back(this);
}

IoCounter::~IoCounter() {
    std::lock_guard<std::mutex> lock(Counters().m);
    Counters().retired += count.load(std::memory_order_relaxed);
    auto& live = Counters().live;
    live.erase(std::find(live.begin(), live.end(), this));
    t_ioCounter = nullptr;
    t_ioCounterGone = true;
}

IoCounter& ThisThreadsCounter() {
    thread_local IoCounter counter;
    return counter;
}

void CountAccess() {
    IoCounter* c = t_ioCounter;
    if (__builtin_expect(c == nullptr, 0)) {
        if (t_ioCounterGone) {
            g_lateIoCalls.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        c = t_ioCounter = &ThisThreadsCounter();
    }
    c->add();
}

void CheckGranted(uint32_t port, bool write) {
    CountAccess();
    if (port < g_granted.size() && g_granted[port].load(std::memory_order_relaxed) != 0) return;
    std::lock_guard<std::mutex> lock(g_strayMutex);
    if (g_strays.size() < 4096) g_strays.push_back({port, write});
}

}  // namespace

namespace hostimpl {

uint64_t IoCallsOfThisThread() { return t_ioCounter ? t_ioCounter->count.load(std::memory_order_relaxed) : 0; }

void ResetIo() {
    for (auto& g : g_granted) g.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(g_strayMutex);
        g_strays.clear();
    }
    std::lock_guard<std::mutex> lock(Counters().m);
    Counters().retired = 0;
    g_lateIoCalls.store(0, std::memory_order_relaxed);
    for (IoCounter* c : Counters().live) c->count.store(0, std::memory_order_relaxed);
}

}  // namespace hostimpl

namespace host {

std::vector<StrayAccess> StrayPortAccesses() {
    std::lock_guard<std::mutex> lock(g_strayMutex);
    return g_strays;
}

uint64_t PortIoCalls() {
    std::lock_guard<std::mutex> lock(Counters().m);
    uint64_t total = Counters().retired + g_lateIoCalls.load(std::memory_order_relaxed);
    for (const IoCounter* c : Counters().live) total += c->count.load(std::memory_order_relaxed);
    return total;
}

size_t GrantedPorts() {
    size_t n = 0;
    for (const auto& g : g_granted) n += g.load(std::memory_order_relaxed) != 0;
    return n;
}

}  // namespace host

// ---- port I/O ------------------------------------------------------------

uint8_t RtReadPortUchar(uint32_t port) {
    CheckGranted(port, false);
    return g_machine ? g_machine->ioRead8(port) : 0xFF;
}

void RtWritePortUchar(uint32_t port, uint8_t value) {
    CheckGranted(port, true);
    if (g_machine) g_machine->ioWrite8(port, value);
}

uint16_t RtReadPortUshort(uint32_t port) {
    CheckGranted(port, false);
    return g_machine ? g_machine->ioRead16(port) : 0xFFFF;
}

int32_t RtEnablePortIo(uint32_t firstPort, uint32_t count) {
    if (Fails(Service::EnablePortIo)) return 0;
    if (static_cast<uint64_t>(firstPort) + count > g_granted.size()) return 0;
    for (uint32_t p = firstPort; p < firstPort + count; ++p) g_granted[p].fetch_add(1);
    return 1;
}

int32_t RtDisablePortIo(uint32_t firstPort, uint32_t count) {
    if (Fails(Service::DisablePortIo)) return 0;
    if (static_cast<uint64_t>(firstPort) + count > g_granted.size()) return 0;
    for (uint32_t p = firstPort; p < firstPort + count; ++p) {
        uint16_t v = g_granted[p].load();
        while (v > 0 && !g_granted[p].compare_exchange_weak(v, static_cast<uint16_t>(v - 1))) {
        }
    }
    return 1;
}

// ---- PCI -------------------------------------------------------------------

uint32_t RtGetBusDataByOffset(uint32_t busDataType, uint32_t bus, uint32_t slot, void* buffer,
                              uint32_t offset, uint32_t length) {
    if (busDataType != kRtPciConfiguration || !g_machine) return 0;
    return g_machine->pciConfigRead(bus, slot, buffer, offset, length);
}

int32_t RtTranslateBusAddress(uint32_t interfaceType, uint32_t bus, BusAddress busAddress,
                              uint32_t* addressSpace, BusAddress* translated) {
    if (Fails(Service::TranslateBusAddress) || !g_machine || interfaceType != kRtInterfacePci ||
        !addressSpace || *addressSpace != 1 || !translated) {
        return 0;
    }
    uint64_t address = (static_cast<uint64_t>(static_cast<uint32_t>(busAddress.highPart)) << 32) |
                       busAddress.lowPart;
    uint64_t hostAddress = 0;
    if (!g_machine->translateIo(bus, address, &hostAddress)) return 0;
    translated->lowPart = static_cast<uint32_t>(hostAddress);
    translated->highPart = static_cast<int32_t>(hostAddress >> 32);
    return 1;
}

// ---- memory ------------------------------------------------------------------

namespace {
constexpr size_t kAllocHeader = 16;
}

void* RtAllocateLockedMemory(uint32_t size) {
    if (Fails(Service::AllocateLockedMemory)) return nullptr;
    auto* raw = static_cast<unsigned char*>(calloc(1, size + kAllocHeader));
    if (!raw) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    // Locking may be refused to an unprivileged process; the memory is
    // still usable then, only pageable.
    mlock(raw, size + kAllocHeader);
    return raw + kAllocHeader;
}

int32_t RtFreeLockedMemory(void* memory) {
    if (!memory) return 0;
    unsigned char* raw = static_cast<unsigned char*>(memory) - kAllocHeader;
    uint32_t size;
    std::memcpy(&size, raw, sizeof size);
    munlock(raw, size + kAllocHeader);
    free(raw);
    return 1;
}
