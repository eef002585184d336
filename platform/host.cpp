// Host implementation of the platform services on Linux: what every part
// shares (the machine, the namespace, fault injection, last error, the
// handle table, closing handles). The parts: host_io.cpp (port I/O, PCI,
// memory), host_objects.cpp (named objects), host_threads.cpp (threads,
// interrupts, processor interrupt sections), host_console.cpp (console,
// time, process, arguments).
//
// Port I/O, PCI configuration and interrupt lines come from the installed
// HostMachine (the simulated PCI machine); named objects are the
// cross-process objects of ipc.h; threads are POSIX threads. The processor
// interrupt flag becomes one process-wide recursive lock, which the
// interrupt thread holds while it runs a service routine: a thread inside
// a disabled section therefore never sees a service routine run.
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/host_internal.h"

using host::Service;

namespace hostimpl {

host::HostMachine* g_machine = nullptr;
std::string g_namespace = "default";

namespace {

// Fault injection: countdown per service; the call that brings it to 0 fails.
std::array<std::atomic<int>, static_cast<size_t>(Service::Count)> g_faults{};

}  // namespace

bool Fails(Service s) {
    auto& c = g_faults[static_cast<size_t>(s)];
    int v = c.load();
    while (v > 0) {
        if (c.compare_exchange_weak(v, v - 1)) return v == 1;
    }
    return false;
}

namespace {

thread_local uint32_t t_lastError = 0;

// The table owns every handle; a lookup hands out a share of it, so a
// handle closed while another thread still uses it (a wait in progress)
// lives until that use ends.
// Never destroyed: a process that ends through exit() with handles still
// open must not close them after the objects' own bookkeeping (ipc.cpp)
// is gone; the process's end closes them.
std::mutex g_handleMutex;
std::unordered_map<const HandleObject*, std::shared_ptr<HandleObject>>& g_handles =
    *new std::unordered_map<const HandleObject*, std::shared_ptr<HandleObject>>;

}  // namespace

RtHandle Register(std::shared_ptr<HandleObject> h) {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    RtHandle key = h.get();
    g_handles.emplace(h.get(), std::move(h));
    return key;
}

std::shared_ptr<HandleObject> LookupAny(RtHandle handle) {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    auto it = g_handles.find(static_cast<const HandleObject*>(handle));
    return it == g_handles.end() ? nullptr : it->second;
}

// Takes the handle out of the table; it ends when its last user lets go.
std::shared_ptr<HandleObject> Unregister(RtHandle handle) {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    auto it = g_handles.find(static_cast<const HandleObject*>(handle));
    if (it == g_handles.end()) return nullptr;
    std::shared_ptr<HandleObject> h = std::move(it->second);
    g_handles.erase(it);
    return h;
}

void UnnameNamedObjects() {
    std::lock_guard<std::mutex> lock(g_handleMutex);
    for (const auto& [key, h] : g_handles) {
        if (h->type == HandleType::Section || h->type == HandleType::Semaphore || h->type == HandleType::Mutex) {
            ipc::Unname(&static_cast<IpcHandle*>(h.get())->object);
        }
    }
}

}  // namespace hostimpl

using namespace hostimpl;

// ---- host controls --------------------------------------------------------

namespace host {

void InstallMachine(HostMachine* machine) { g_machine = machine; }

void FailCall(Service service, int nth) { g_faults[static_cast<size_t>(service)].store(nth); }

void ClearFaults() {
    for (auto& f : g_faults) f.store(0);
}

void SetNamespace(const std::string& ns) { g_namespace = ns.empty() ? "default" : ns; }
const std::string& Namespace() { return g_namespace; }

void Reset() {
    hostimpl::ResetIo();
    ClearFaults();
    TakeConsole();
    t_lastError = 0;
}

}  // namespace host

// ---- last error and handles -------------------------------------------------

void SetLastError(uint32_t code) { t_lastError = code; }
uint32_t GetLastError() { return t_lastError; }

int32_t RtCloseHandle(RtHandle handle) {
    if (Fails(Service::CloseHandle)) return 0;
    std::shared_ptr<HandleObject> look = LookupAny(handle);
    if (!look || look->type == HandleType::Interrupt) {
        SetLastError(kErrorInvalidHandle);
        return 0;
    }
    std::shared_ptr<HandleObject> h = Unregister(handle);
    if (!h) {  // closed by another thread meanwhile
        SetLastError(kErrorInvalidHandle);
        return 0;
    }
    if (h->type == HandleType::Thread) ThreadHandleClosed(h.get());
    return 1;
}
