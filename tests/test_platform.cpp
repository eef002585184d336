// The host platform: named objects across processes, threads, interrupt
// delivery and the interrupt-disabled section.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/ipc.h"
#include "platform/names.h"
#include "rig.h"

namespace {

// The object name has each backslash written as _5C while its dot stays, and the inequalities show
// an underscore in a name, or a dot or underscore in a namespace, never maps onto another
// spelling; a 300-character namespace is reported as not fitting.
TEST(Names, EscapingIsOneToOne) {
    EXPECT_EQ(names::HostObjectPath("default", "\\RtDevice\\Quillmar\\Serial0.s1"),
              "/dev/shm/quillmar.default/_5CRtDevice_5CQuillmar_5CSerial0.s1");
    EXPECT_NE(names::HostObjectName("x_y"), names::HostObjectName("x\\y"));
    EXPECT_NE(names::NamespaceDirectory("a.b"), names::NamespaceDirectory("a_2Eb"));
    EXPECT_FALSE(names::NamespaceFits(std::string(300, 'n')));
}

// Runs `child` in a forked process that ends without cleaning up.
int InChild(const std::function<int()>& child) {
    // The child leaves through _exit with the callable's result, so no destructors or atexit
    // handlers run and whatever it created is left as a dead process leaves it; the parent gets
    // the exit code, or -1 if the child did not exit normally.
    pid_t pid = fork();
    if (pid == 0) _exit(child());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A section left by a dead creator reads as not live and can be created again; while this process
// owns it, another process gets Exists.
TEST(NamedObjects, LeftoversAreReclaimedLiveOwnersKeepTheirNames) {
    std::string ns = rig::UniqueNamespace("ipc");
    ASSERT_EQ(InChild([&] {
                  ipc::Object o;
                  return ipc::CreateSection(ns, "left", 64, &o) == ipc::Status::Ok ? 0 : 1;
              }),
              0);
    EXPECT_FALSE(ipc::IsLive(ns, "left")) << "its creator died";
    ipc::Object mine;
    ASSERT_EQ(ipc::CreateSection(ns, "left", 64, &mine), ipc::Status::Ok) << "reclaimed";
    EXPECT_TRUE(ipc::IsLive(ns, "left"));
    EXPECT_EQ(InChild([&] {
                  ipc::Object o;
                  return ipc::CreateSection(ns, "left", 64, &o) == ipc::Status::Exists ? 0 : 1;
              }),
              0)
        << "a live owner's name is not taken";
    // Closing the creator's object removes the name, so a later Open finds nothing.
    ipc::Close(&mine);
    ipc::Object gone;
    EXPECT_EQ(ipc::Open(ns, "left", ipc::Kind::Section, &gone), ipc::Status::NotFound)
        << "the creator removed its name on close";
}

// Created at 0 with maximum 1: the first release reaches 1, the second would pass the maximum and
// fails with the value unchanged, a zero-timeout wait takes the count and the next wait times out
// after 20 ms.
TEST(NamedObjects, SemaphoreKeepsItsMaximum) {
    std::string ns = rig::UniqueNamespace("sem");
    ipc::Object s;
    ASSERT_EQ(ipc::CreateSemaphore(ns, "s", 0, 1, &s), ipc::Status::Ok);
    EXPECT_TRUE(ipc::SemaphoreRelease(&s, 1, nullptr));
    EXPECT_FALSE(ipc::SemaphoreRelease(&s, 1, nullptr));
    EXPECT_EQ(ipc::SemaphoreValue(&s), 1);
    EXPECT_EQ(ipc::SemaphoreWait(&s, 0), ipc::WaitResult::Signaled);
    EXPECT_EQ(ipc::SemaphoreWait(&s, 20), ipc::WaitResult::Timeout);
    ipc::Close(&s);
}

TEST(NamedObjects, MutexOfADeadOwnerIsAcquiredAbandoned) {
    std::string ns = rig::UniqueNamespace("mtx");
    ipc::Object m;
    ASSERT_EQ(ipc::CreateMutex(ns, "m", false, &m), ipc::Status::Ok);
    // The child leaves from inside the lambda, so ipc::Close never runs and the mutex stays owned
    // by a process that no longer exists.
    ASSERT_EQ(InChild([&] {
                  ipc::Object o;
                  if (ipc::Open(ns, "m", ipc::Kind::Mutex, &o) != ipc::Status::Ok) return 1;
                  // Dies holding it, its mapping still in place (no orderly close).
                  _exit(ipc::MutexWait(&o, 1000) == ipc::WaitResult::Signaled ? 0 : 2);
              }),
              0);
    // Abandoned still hands ownership to this thread, which is why the following release succeeds.
    EXPECT_EQ(ipc::MutexWait(&m, 1000), ipc::WaitResult::Abandoned);
    EXPECT_TRUE(ipc::MutexRelease(&m));
    EXPECT_EQ(ipc::MutexWait(&m, 1000), ipc::WaitResult::Signaled) << "consistent again";
    ipc::MutexRelease(&m);
    ipc::Close(&m);
}

// Counts runs of CountRun across both threads created in the test below.
std::atomic<int> g_runs{0};
uint32_t CountRun(void*) {
    g_runs++;
    return 0;
}

TEST(Threads, SuspendedThreadClosedBeforeResumeNeverRuns) {
    g_runs = 0;
    // Closing this handle while the thread is still suspended must keep CountRun from ever
    // running; the later count of exactly 1 checks that.
    RtHandle t = CreateThread(nullptr, 0, CountRun, nullptr, kRtCreateSuspended, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(RtCloseHandle(t), 1);
    RtHandle u = CreateThread(nullptr, 0, CountRun, nullptr, kRtCreateSuspended, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_runs.load(), 0) << "nothing runs before resume";
    // ResumeThread gives 1 here, the count it found on the suspended thread.
    EXPECT_EQ(ResumeThread(u), 1u);
    EXPECT_TRUE(rig::WaitFor([] { return g_runs.load() == 1; }));
    RtCloseHandle(u);
    // The pause after closing u shows closing a thread that already ran does not run it again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_runs.load(), 1);
}

// Closing a handle while another thread waits on it must not pull the
// object from under the wait: the wait ends as it would have, and the
// handle is gone for everyone after.
TEST(Threads, AHandleClosedDuringAWaitOnItLivesUntilTheWaitEnds) {
    rig::Rig r;  // a namespace of its own for the named semaphore
    RtHandle sem = RtCreateSemaphoreA(nullptr, 0, 1, "close-during-wait");
    ASSERT_NE(sem, nullptr);
    std::atomic<bool> waiting{false};
    std::atomic<uint32_t> result{0};
    std::thread waiter([&] {
        waiting = true;
        result = RtWaitForSingleObject(sem, 300);
    });
    ASSERT_TRUE(rig::WaitFor([&] { return waiting.load(); }));
    // The flag is set just before the wait call, so this pause lets the waiter get into the wait
    // before the handle is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(RtCloseHandle(sem), 1);
    waiter.join();
    // Nothing released the semaphore, so the wait ends by its own 300 ms timeout despite the
    // close.
    EXPECT_EQ(result.load(), kRtWaitTimeout);
    EXPECT_EQ(RtReleaseSemaphore(sem, 1, nullptr), 0) << "closed for everyone";
    EXPECT_EQ(RtCloseHandle(sem), 0);
}

// CountingIsr counts its calls and returns 1; NotMine is the check routine that always answers 0.
std::atomic<int> g_isrRuns{0};
uint8_t CountingIsr(void*) {
    g_isrRuns++;
    return 1;
}
int32_t NotMine(void*) { return 0; }

TEST(Interrupts, SharingRulesAndAStuckLineIsMasked) {
    rig::Rig r(rig::Rig::realtime(false));
    r.machine->start();
    // A low limit makes the stuck line masked quickly; the test puts back 10000 when done.
    host::SetStuckIrqLimit(200);
    // Both Ex attachments on IRQ 9 take NotMine as their check routine and coexist, while the
    // plain attachment between them is refused on that line.
    RtHandle shared = RtAttachInterruptVectorEx(nullptr, 0, CountingIsr, nullptr, 127, 5, 0, 9, 9,
                                                1, 0, NotMine);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(RtAttachInterruptVector(nullptr, 0, CountingIsr, nullptr, 127, 5, 0, 9, 9), nullptr)
        << "no exclusive attachment on a shared line";
    RtHandle second = RtAttachInterruptVectorEx(nullptr, 0, CountingIsr, nullptr, 127, 5, 0, 9, 9,
                                                1, 0, NotMine);
    EXPECT_NE(second, nullptr);
    g_isrRuns = 0;
    // A foreign source nobody clears: the check routines say "not ours".
    r.machine->setForeignIrq(9, true);
    EXPECT_TRUE(rig::WaitFor([&] { return r.machine->irqMasked(9); }));
    // Since every check routine says the source is not theirs, no service routine runs before the
    // line is masked.
    EXPECT_EQ(g_isrRuns.load(), 0);
    EXPECT_NE(host::TakeConsole().find("IRQ 9 stays asserted"), std::string::npos);
    EXPECT_EQ(RtReleaseInterruptVector(second), 1);
    EXPECT_EQ(RtReleaseInterruptVector(shared), 1);
    host::SetStuckIrqLimit(10000);
}

TEST(Interrupts, NoServiceRunsInsideADisabledSection) {
    rig::Rig r(rig::Rig::realtime(false));
    r.machine->start();
    RtHandle h = RtAttachInterruptVector(nullptr, 0, CountingIsr, nullptr, 127, 5, 0, 11, 11);
    ASSERT_NE(h, nullptr);
    g_isrRuns = 0;
    // Two disables need two enables: after the first enable the raised IRQ 11 stays pending, and
    // only the second lets CountingIsr run.
    DisableProcessorInterrupts();
    DisableProcessorInterrupts();  // sections nest
    r.machine->setForeignIrq(11, true);
    EnableProcessorInterrupts();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(g_isrRuns.load(), 0) << "still inside the outer section";
    EnableProcessorInterrupts();
    EXPECT_TRUE(rig::WaitFor([] { return g_isrRuns.load() > 0; }));
    r.machine->setForeignIrq(11, false);
    EXPECT_EQ(RtReleaseInterruptVector(h), 1);
}

TEST(Console, WidePrintfTakesWideStrings) {
    rig::Rig r;
    // %s in the wide format takes a wide string, and the value 0x1F comes back from GetLastError
    // and prints as 1F.
    SetLastError(0x1F);
    RtWprintf(L"Error: %s (0x%X)\n", L"Could not release interrupt for this device.", GetLastError());
    EXPECT_EQ(host::TakeConsole(), "Error: Could not release interrupt for this device. (0x1F)\n");
}

}  // namespace
