// What the host's platform files share: the installed machine, the
// namespace, fault injection, the console, and the handle table. Each
// concern's own state stays in its file (host_io, host_objects,
// host_threads, host_console); host.cpp keeps what they all use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/host.h"
#include "platform/ipc.h"
#include "platform/rtapi.h"

namespace hostimpl {

extern host::HostMachine* g_machine;
extern std::string g_namespace;

// Fault injection: true for the call a test chose to fail.
bool Fails(host::Service s);

// Console output, or the capture tests read (host_console.cpp).
void ConsoleWrite(const std::string& text, FILE* stream);

// Port accesses this thread has made (host_io.cpp), and the reset of the
// I/O grants and counts.
uint64_t IoCallsOfThisThread();
void ResetIo();

// Handles.
// Handles.
enum class HandleType { Section, Semaphore, Mutex, Thread, Interrupt };

struct HandleObject {
    explicit HandleObject(HandleType t) : type(t) {}
    virtual ~HandleObject() = default;
    HandleType type;
};

RtHandle Register(std::shared_ptr<HandleObject> h);
std::shared_ptr<HandleObject> LookupAny(RtHandle handle);
// Takes the handle out of the table; it ends when its last user lets go.
std::shared_ptr<HandleObject> Unregister(RtHandle handle);
template <class T>
std::shared_ptr<T> Lookup(RtHandle handle, HandleType type) {
    std::shared_ptr<HandleObject> h = LookupAny(handle);
    if (!h || h->type != type) return nullptr;
    return std::static_pointer_cast<T>(h);
}

struct IpcHandle : HandleObject {
    using HandleObject::HandleObject;
    ipc::Object object;  // closes itself
};
// The names of every named object still open go (ExitProcess).
void UnnameNamedObjects();
// A thread handle was closed (host_threads.cpp).
void ThreadHandleClosed(HandleObject* h);

}  // namespace hostimpl
