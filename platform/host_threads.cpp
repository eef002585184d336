// Host platform: threads (POSIX, created suspended or running, real-time
// priorities where the process may), interrupt lines (one thread per line
// runs the routines attached to it), and the processor interrupt flag as
// one process-wide recursive lock, which the interrupt thread holds while
// it runs a service routine.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/host_internal.h"

using host::Service;
using namespace hostimpl;

namespace {

bool g_realtime = false;
int g_interruptCpu = -1;
std::atomic<uint32_t> g_stuckLimit{10000};
std::recursive_mutex g_interruptSection;
// The interrupt thread holds the section for its whole run: the driver's
// own short sections inside the routine need no lock of their own.
thread_local bool t_inInterruptRun = false;
std::function<void()> g_parkHook;
std::once_flag g_parkOnce;

// A thread: created suspended or running; a suspended thread whose handle
// is closed before it was ever resumed ends without running its routine.
struct ThreadState {
    std::mutex m;
    std::condition_variable cv;
    int suspendCount = 0;
    bool cancelled = false;
    bool started = false;
    RtThreadRoutine routine = nullptr;
    void* parameter = nullptr;
    pthread_t thread{};
    int priority = 0;
};

struct ThreadHandle : HandleObject {
    ThreadHandle() : HandleObject(HandleType::Thread) {}
    std::shared_ptr<ThreadState> state;
};

thread_local std::shared_ptr<ThreadState> t_self;

const RtHandle kCurrentThreadPseudoHandle = reinterpret_cast<RtHandle>(static_cast<intptr_t>(-2));

std::shared_ptr<ThreadState> SelfState() {
    if (!t_self) {
        t_self = std::make_shared<ThreadState>();
        t_self->started = true;
        t_self->thread = pthread_self();
    }
    return t_self;
}

void* ThreadTrampoline(void* arg) {
    std::shared_ptr<ThreadState> state =
        std::move(*std::unique_ptr<std::shared_ptr<ThreadState>>(static_cast<std::shared_ptr<ThreadState>*>(arg)));
    pthread_setname_np(pthread_self(), "driver");
    {
        std::unique_lock<std::mutex> lock(state->m);
        state->cv.wait(lock, [&] { return state->suspendCount == 0 || state->cancelled; });
        if (state->cancelled && state->suspendCount > 0) return nullptr;
        state->started = true;
    }
    t_self = state;
    uint32_t code = state->routine(state->parameter);
    t_self.reset();
    return reinterpret_cast<void*>(static_cast<uintptr_t>(code));
}

void ApplyPriority(ThreadState* state) {
    if (!g_realtime) return;
    // RTX priorities 0..127 land on SCHED_FIFO 1..49: above ordinary work,
    // below the kernel's own real-time threads; the kernel's real-time
    // throttling keeps a runaway thread from starving the machine.
    sched_param sp{};
    sp.sched_priority = 1 + state->priority * 48 / 127;
    pthread_setschedparam(state->thread, SCHED_FIFO, &sp);
}

// Interrupt lines: one thread per IRQ runs every routine attached to it.
struct IrqLine;

struct InterruptHandle : HandleObject {
    InterruptHandle() : HandleObject(HandleType::Interrupt) {}
    std::shared_ptr<IrqLine> line;
    RtIsrRoutine routine = nullptr;
    void* context = nullptr;
    RtSharedCheckRoutine check = nullptr;
    bool shared = false;
};

struct IrqLine {
    uint32_t irq = 0;
    std::mutex m;  // held while attachments run; release waits for it
    // Not owned: each is taken out (under m) before its handle ends.
    std::vector<InterruptHandle*> attachments;
    std::atomic<bool> cancelled{false};
    std::thread thread;
    int priority = 0;
};

std::mutex g_irqMutex;
std::map<uint32_t, std::shared_ptr<IrqLine>> g_irqLines;

void InterruptThread(std::shared_ptr<IrqLine> line) {
    // Named so that top -H and perf tell the machine's threads apart.
    char name[16];
    snprintf(name, sizeof name, "irq%u", line->irq);
    pthread_setname_np(pthread_self(), name);
    if (g_interruptCpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(g_interruptCpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    if (g_realtime) {
        sched_param sp{};
        sp.sched_priority = 1 + line->priority * 48 / 127;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    }
    // A line that stays asserted while every run repeats the very same
    // port accesses is stuck (a dead board, a source nobody clears); one
    // that stays asserted because new work keeps arriving is not.
    uint32_t stuckRuns = 0;
    uint64_t lastRunCalls = ~0ull;
    while (g_machine->waitIrq(line->irq, &line->cancelled)) {
        uint64_t before = IoCallsOfThisThread();
        {
            std::lock_guard<std::mutex> lock(line->m);
            std::lock_guard<std::recursive_mutex> section(g_interruptSection);
            t_inInterruptRun = true;
            g_machine->beginService();
            for (InterruptHandle* a : line->attachments) {
                if (a->shared && a->check && a->check(a->context) != 2) continue;
                a->routine(a->context);
            }
            g_machine->endService();
            t_inInterruptRun = false;
        }
        uint64_t runCalls = IoCallsOfThisThread() - before;
        if (g_machine->irqLevel(line->irq) && runCalls == lastRunCalls) {
            if (++stuckRuns >= g_stuckLimit.load()) {
                // The line is reported before it is masked: whoever sees
                // the mask can rely on the report being out already.
                char text[128];
                snprintf(text, sizeof text,
                         "IRQ %u stays asserted after %u service runs; line masked\n", line->irq,
                         stuckRuns);
                ConsoleWrite(text, stdout);
                g_machine->maskIrq(line->irq);
                stuckRuns = 0;
            }
        } else {
            stuckRuns = 0;
        }
        lastRunCalls = runCalls;
    }
}

RtHandle Attach(RtIsrRoutine routine, void* context, uint32_t priority, uint32_t irq, bool shared,
                RtSharedCheckRoutine check) {
    if (Fails(Service::AttachInterrupt) || !g_machine || !routine) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_irqMutex);
    std::shared_ptr<IrqLine>& line = g_irqLines[irq];
    bool fresh = line == nullptr;
    if (fresh) {
        line = std::make_shared<IrqLine>();
        line->irq = irq;
        line->priority = static_cast<int>(priority);
    }
    {
        std::lock_guard<std::mutex> ll(line->m);
        for (InterruptHandle* a : line->attachments) {
            if (!a->shared || !shared) {
                SetLastError(kErrorInvalidParameter);
                return nullptr;
            }
        }
    }
    auto h = std::make_shared<InterruptHandle>();
    h->line = line;
    h->routine = routine;
    h->context = context;
    h->check = check;
    h->shared = shared;
    {
        std::lock_guard<std::mutex> ll(line->m);
        line->attachments.push_back(h.get());
    }
    if (fresh) line->thread = std::thread(InterruptThread, line);
    return Register(std::move(h));
}

}  // namespace

namespace hostimpl {

void ThreadHandleClosed(HandleObject* h) {
    auto* t = static_cast<ThreadHandle*>(h);
    {
        std::lock_guard<std::mutex> lock(t->state->m);
        if (!t->state->started) t->state->cancelled = true;
    }
    t->state->cv.notify_all();
}

}  // namespace hostimpl

namespace host {

void SetRealtime(bool on) { g_realtime = on; }
void SetInterruptCpu(int cpu) { g_interruptCpu = cpu; }
void SetStuckIrqLimit(uint32_t runs) { g_stuckLimit.store(runs); }
void SetParkHook(std::function<void()> hook) { g_parkHook = std::move(hook); }

}  // namespace host

// ---- threads ----------------------------------------------------------------

RtHandle CreateThread(void*, uint32_t stackSize, RtThreadRoutine routine, void* parameter,
                      uint32_t creationFlags, uint32_t* threadId) {
    if (Fails(Service::CreateThread) || !routine) return nullptr;
    auto state = std::make_shared<ThreadState>();
    state->routine = routine;
    state->parameter = parameter;
    state->suspendCount = (creationFlags & kRtCreateSuspended) ? 1 : 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize) pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
    // The new thread takes over the holder; it stays ours if none starts.
    auto holder = std::make_unique<std::shared_ptr<ThreadState>>(state);
    int rc = pthread_create(&state->thread, &attr, ThreadTrampoline, holder.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return nullptr;
    holder.release();
    if (threadId) *threadId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(state.get()));
    auto h = std::make_shared<ThreadHandle>();
    h->state = state;
    return Register(std::move(h));
}

int32_t RtSetThreadPriority(RtHandle thread, int32_t priority) {
    if (Fails(Service::SetThreadPriority)) return 0;
    std::shared_ptr<ThreadState> state;
    if (thread == kCurrentThreadPseudoHandle) {
        state = SelfState();
    } else {
        auto h = Lookup<ThreadHandle>(thread, HandleType::Thread);
        if (!h) return 0;
        state = h->state;
    }
    if (priority < 0 || priority > 127) return 0;
    state->priority = priority;
    ApplyPriority(state.get());
    return 1;
}

uint32_t ResumeThread(RtHandle thread) {
    if (Fails(Service::ResumeThread)) return kRtResumeFailed;
    auto h = Lookup<ThreadHandle>(thread, HandleType::Thread);
    if (!h) return kRtResumeFailed;
    std::lock_guard<std::mutex> lock(h->state->m);
    uint32_t previous = static_cast<uint32_t>(h->state->suspendCount);
    if (h->state->suspendCount > 0) --h->state->suspendCount;
    h->state->cv.notify_all();
    return previous;
}

uint32_t SuspendThread(RtHandle thread) {
    // Only a thread's own suspension is supported: the host cannot stop
    // another thread at an arbitrary point.
    std::shared_ptr<ThreadState> self = SelfState();
    if (thread != kCurrentThreadPseudoHandle) {
        auto h = Lookup<ThreadHandle>(thread, HandleType::Thread);
        if (!h || h->state != self) return 0xFFFFFFFFu;
    }
    if (g_parkHook) std::call_once(g_parkOnce, [] { g_parkHook(); });
    std::unique_lock<std::mutex> lock(self->m);
    uint32_t previous = static_cast<uint32_t>(self->suspendCount);
    ++self->suspendCount;
    self->cv.wait(lock, [&] { return self->suspendCount == 0; });
    return previous;
}

void ExitThread(uint32_t exitCode) {
    t_self.reset();
    pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(exitCode)));
}

RtHandle GetCurrentThread() { return kCurrentThreadPseudoHandle; }

// ---- interrupts ---------------------------------------------------------------

RtHandle RtAttachInterruptVector(void*, uint32_t, RtIsrRoutine routine, void* context,
                                 uint32_t priority, uint32_t interfaceType, uint32_t,
                                 uint32_t busInterruptLevel, uint32_t) {
    if (interfaceType != kRtInterfacePci) return nullptr;
    return Attach(routine, context, priority, busInterruptLevel, false, nullptr);
}

RtHandle RtAttachInterruptVectorEx(void*, uint32_t, RtIsrRoutine routine, void* context,
                                   uint32_t priority, uint32_t interfaceType, uint32_t,
                                   uint32_t busInterruptLevel, uint32_t, int32_t shared,
                                   uint32_t interruptMode, RtSharedCheckRoutine check) {
    if (interfaceType != kRtInterfacePci || interruptMode != 0) return nullptr;
    return Attach(routine, context, priority, busInterruptLevel, shared != 0, check);
}

int32_t RtReleaseInterruptVector(RtHandle interrupt) {
    if (Fails(Service::ReleaseInterrupt)) return 0;
    if (!Lookup<InterruptHandle>(interrupt, HandleType::Interrupt)) return 0;
    std::shared_ptr<HandleObject> owned = Unregister(interrupt);
    if (!owned) return 0;
    auto* h = static_cast<InterruptHandle*>(owned.get());
    std::shared_ptr<IrqLine> line = h->line;
    bool last;
    {
        // Waits for a run of the routines in progress.
        std::lock_guard<std::mutex> lock(line->m);
        auto& v = line->attachments;
        v.erase(std::remove(v.begin(), v.end(), h), v.end());
        last = v.empty();
    }
    owned.reset();
    if (last) {
        {
            std::lock_guard<std::mutex> lock(g_irqMutex);
            auto it = g_irqLines.find(line->irq);
            if (it != g_irqLines.end() && it->second == line) g_irqLines.erase(it);
        }
        line->cancelled.store(true);
        g_machine->wakeIrqWaiters();
        if (line->thread.joinable()) line->thread.join();
    }
    return 1;
}

void DisableProcessorInterrupts() {
    if (!t_inInterruptRun) g_interruptSection.lock();
}
void EnableProcessorInterrupts() {
    if (!t_inInterruptRun) g_interruptSection.unlock();
}
