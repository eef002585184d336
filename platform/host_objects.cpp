// Host platform: named shared memory, semaphores and mutexes (ipc.h) as
// handles, waits and releases; wake-ups on a shared word.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/host_internal.h"

using host::Service;
using namespace hostimpl;

// ---- named objects -------------------------------------------------------

RtHandle RtCreateSharedMemoryA(uint32_t protect, uint32_t sizeHigh, uint32_t sizeLow,
                               const char* name, void** location) {
    // Fault injection is checked before the arguments. Only read-write protection is accepted, and
    // sizeHigh must be 0, so the section's size comes from sizeLow alone.
    if (Fails(Service::CreateSharedMemory) || protect != kRtPageReadWrite || sizeHigh != 0 ||
        !name || !location) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    // The handle owns the ipc object. If creation fails, the shared_ptr goes out of scope with it.
    auto h = std::make_shared<IpcHandle>(HandleType::Section);
    ipc::Status st = ipc::CreateSection(g_namespace, name, sizeLow, &h->object);
    if (st != ipc::Status::Ok) {
        // A name already in use maps to kErrorAlreadyExists. Every other ipc failure reads as an
        // invalid parameter.
        SetLastError(st == ipc::Status::Exists ? kErrorAlreadyExists : kErrorInvalidParameter);
        return nullptr;
    }
    *location = h->object.payload;
    return Register(std::move(h));
}

RtHandle RtCreateSemaphoreA(void*, int32_t initialCount, int32_t maximumCount, const char* name) {
    // The counts must satisfy 0 <= initialCount <= maximumCount with maximumCount at least 1. For
    // example, initial 3 with maximum 2 fails here.
    if (Fails(Service::CreateSemaphore) || !name || maximumCount <= 0 || initialCount < 0 ||
        initialCount > maximumCount) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    auto h = std::make_shared<IpcHandle>(HandleType::Semaphore);
    ipc::Status st = ipc::CreateSemaphore(g_namespace, name, initialCount, maximumCount, &h->object);
    if (st != ipc::Status::Ok) {
        SetLastError(st == ipc::Status::Exists ? kErrorAlreadyExists : kErrorInvalidParameter);
        return nullptr;
    }
    return Register(std::move(h));
}

RtHandle RtCreateMutexA(void*, int32_t initialOwner, const char* name) {
    if (Fails(Service::CreateMutex) || !name) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    auto h = std::make_shared<IpcHandle>(HandleType::Mutex);
    // Any nonzero initialOwner is taken as owning the mutex at creation.
    ipc::Status st = ipc::CreateMutex(g_namespace, name, initialOwner != 0, &h->object);
    if (st != ipc::Status::Ok) {
        SetLastError(st == ipc::Status::Exists ? kErrorAlreadyExists : kErrorInvalidParameter);
        return nullptr;
    }
    return Register(std::move(h));
}

namespace {

// A client that cut an object short took it away from its port: the
// mapping already carries on over private memory (ipc.h); here the name
// goes, so clients hear the port is gone rather than talk to a block
// nobody reads, and the console says what happened.
void ReportDamage() {
    // Tests the path's suffix. For "a.tr" with tail ".tr", the size 4 >= 3 and the compare starts
    // at index 1.
    auto endsWith = [](const std::string& s, const char* tail) {
        size_t n = std::strlen(tail);
        return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
    };
    for (const std::string& path : ipc::TakeDamageReports()) {
        // Unlinking removes the name, so clients that open it afterwards find no port.
        unlink(path.c_str());
        // The trace and the event block are helps beside the port: the port
        // goes on without them.
        const char* lost = endsWith(path, ".tr")   ? "its port goes on without a trace"
                           : endsWith(path, ".ev") ? "its port goes on, and its clients poll instead of waiting"
                                                   : "its port is no longer served";
        ConsoleWrite("named object " + path + " was cut short by another process; " + lost +
                         " (restart the driver to have it again)\n",
                     stdout);
    }
}

}  // namespace

uint32_t RtWaitForSingleObject(RtHandle handle, uint32_t milliseconds) {
    if (Fails(Service::WaitForSingleObject)) return kRtWaitFailed;
    // The shared_ptr keeps the object alive through the whole wait, even if another thread
    // unregisters the handle meanwhile.
    std::shared_ptr<HandleObject> h = LookupAny(handle);
    if (!h) {
        SetLastError(kErrorInvalidHandle);
        return kRtWaitFailed;
    }
    ipc::WaitResult r;
    // Only semaphores and mutexes can be waited on. Section, thread and interrupt handles return
    // kRtWaitFailed without setting a last error.
    if (h->type == HandleType::Semaphore) {
        r = ipc::SemaphoreWait(&static_cast<IpcHandle*>(h.get())->object, milliseconds);
    } else if (h->type == HandleType::Mutex) {
        r = ipc::MutexWait(&static_cast<IpcHandle*>(h.get())->object, milliseconds);
    } else {
        return kRtWaitFailed;
    }
    // Runs after every semaphore or mutex wait, whatever its result, so damage reports are drained
    // by whichever thread waits next.
    ReportDamage();
    switch (r) {
        case ipc::WaitResult::Signaled: return kRtWaitObject0;
        case ipc::WaitResult::Abandoned: return kRtWaitAbandoned;
        case ipc::WaitResult::Timeout: return kRtWaitTimeout;
        default: return kRtWaitFailed;
    }
}

int32_t RtReleaseSemaphore(RtHandle semaphore, int32_t releaseCount, int32_t* previousCount) {
    if (Fails(Service::ReleaseSemaphore)) return 0;
    // Lookup also checks the type, so a mutex handle passed here is reported as an invalid handle,
    // just like an unknown one.
    auto h = Lookup<IpcHandle>(semaphore, HandleType::Semaphore);
    if (!h) {
        SetLastError(kErrorInvalidHandle);
        return 0;
    }
    // The ipc call's bool becomes the 1 or 0 this interface returns.
    return ipc::SemaphoreRelease(&h->object, releaseCount, previousCount) ? 1 : 0;
}

int32_t RtReleaseMutex(RtHandle mutex) {
    if (Fails(Service::ReleaseMutex)) return 0;
    auto h = Lookup<IpcHandle>(mutex, HandleType::Mutex);
    if (!h) {
        SetLastError(kErrorInvalidHandle);
        return 0;
    }
    return ipc::MutexRelease(&h->object) ? 1 : 0;
}

namespace {
// Counts calls to RtWakeAddressWaiters, not the waiters actually woken. Relaxed ordering suffices
// because it is only a tally read by AddressWakes.
std::atomic<uint64_t> g_addressWakes{0};
}  // namespace

uint64_t host::AddressWakes() { return g_addressWakes.load(std::memory_order_relaxed); }

void RtWakeAddressWaiters(void* address) {
    // The tally rises before the wake, so a reader of AddressWakes never sees a wake that is not
    // yet counted.
    g_addressWakes.fetch_add(1, std::memory_order_relaxed);
    ipc::WakeWord(address);
}
