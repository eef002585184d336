// The request channel as a trust boundary: what a hostile process of the
// same user can do to one port's objects stays on that port, and what a
// process of another user can do is nothing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>

#include "client/client.h"
#include "client/machine_info.h"
#include "platform/ipc.h"
#include "platform/names.h"
#include "rig.h"

namespace {

// Names of ports 0 and 1, which SetUp wires to each other. The driver's objects for a port are
// found by its name plus a suffix, such as ".ev" below.
const std::string kPort0 = "\\RtDevice\\Quillmar\\Serial0";
const std::string kPort1 = "\\RtDevice\\Quillmar\\Serial1";

using Objects = rig::PortObjects;

// Does `act` to the event blocks of both ends of the 0-1 pair: the
// sender's and the reader's.
void OnEventBlocks(const std::function<void(ipc::Object&)>& act) {
    // An ASSERT inside this void helper returns only from OnEventBlocks. If one open fails, the
    // other device is skipped, but the calling test goes on.
    for (const std::string& device : {kPort0, kPort1}) {
        ipc::Object ev;
        ASSERT_EQ(ipc::Open(host::Namespace(), device + ".ev", ipc::Kind::Section, &ev), ipc::Status::Ok);
        act(ev);
    }
}

// Runs `child` in a forked process as an unprivileged user.
int AsNobody(const std::function<int()>& child) {
    // The child drops its supplementary groups, then its gid, then its uid. The uid must go last,
    // because after it is dropped the process may no longer change its groups or gid.
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0) {
            // Exit code 100 means the privilege drop failed. Callers that expect 0 from the child
            // count it as a failure.
            _exit(100);
        }
        // The child's int result reaches the parent only as its low 8 bits, through the exit
        // status.
        _exit(child());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no caller treats as success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A running driver on one 8-port board, unpaced: ports 0-1 and 2-3 are
// null-modem pairs, ports 0 to 3 attached and opened by honest clients.
class Trust : public ::testing::Test {
protected:
    void SetUp() override {
        // Each case below rebuilds this fixture, so SetUp must be able to run again after TearDown
        // on the same object.
        r = std::make_unique<rig::Rig>(rig::Rig::realtime(true));
        sim::BoardConfig c;
        c.model = 4;
        r->machine->addBoard(c);
        // wire returns an error text, and the empty string on success.
        ASSERT_EQ(r->machine->wire(0, 0, "null-modem:0.1"), "");
        ASSERT_EQ(r->machine->wire(0, 2, "null-modem:0.3"), "");
        r->machine->start();
        r->bringUp(5);
        ASSERT_NE(g_InterruptHandle, nullptr);
        // carries indexes port[] directly, so all four clients must be attached, opened and set to
        // the same 115200 8N1 line.
        for (int p = 0; p < 4; ++p) {
            port[p] = attach(p);
            ASSERT_TRUE(port[p]);
            ASSERT_EQ(port[p]->open(), qm::Status::Ok);
            std::string why;
            ASSERT_EQ(port[p]->setLineSettings(*qm::ParseLineSettings("115200,8N1", &why)),
                      qm::Status::Ok);
        }
    }
    void TearDown() override {
        // The clients are released before the rig, while the driver that serves them still exists.
        for (auto& p : port) p.reset();
        r.reset();
    }
    // A failed Attach gives an empty pointer. Its status is handed back only when the caller asks
    // for it.
    std::unique_ptr<qm::Port> attach(int p, qm::Status* status = nullptr) {
        qm::Status st;
        std::string why;
        auto a = qm::Port::Attach(std::to_string(p), host::Namespace(), &st, &why);
        if (status) *status = st;
        return a;
    }
    // Sends a pattern from `from` and reads it back on `to`: exactly those
    // bytes, in order, nothing more.
    ::testing::AssertionResult carries(int from, int to, size_t n, uint32_t seed) {
        // Each seed gives its own pattern, so bytes left over from an earlier transfer would not
        // match this one.
        std::mt19937 rng(seed);
        std::vector<uint8_t> sent(n);
        for (auto& b : sent) b = static_cast<uint8_t>(rng());
        qm::Status s = port[from]->writeAll(sent.data(), sent.size(), 2000);
        if (s != qm::Status::Ok) {
            return ::testing::AssertionFailure() << "write: " << qm::StatusText(s);
        }
        std::vector<uint8_t> got;
        uint8_t buf[8192];
        // The loop stops at the first non-Ok read, such as a 2000 ms timeout. A short or wrong
        // result is then caught by the comparison below.
        while (got.size() < n) {
            uint32_t k = 0;
            s = port[to]->read(buf, sizeof buf, 2000, &k);
            if (s != qm::Status::Ok) break;
            got.insert(got.end(), buf, buf + k);
        }
        uint32_t extra = 0;
        uint32_t k = 0;
        // Any byte that arrives within a further 50 ms means more came than was sent, for example
        // a repeated write. With n = 3000, success needs 3000 equal bytes, then 0 more.
        if (port[to]->read(buf, sizeof buf, 50, &k) == qm::Status::Ok) extra = k;
        if (got != sent || extra != 0) {
            return ::testing::AssertionFailure() << "got " << got.size() << " of " << n
                                                 << " bytes (" << (got == sent ? "equal" : "differ")
                                                 << "), then " << extra << " more";
        }
        return ::testing::AssertionSuccess();
    }

    // The rig owns the simulated machine and the driver. port[p] is the honest client of port p.
    std::unique_ptr<rig::Rig> r;
    std::unique_ptr<qm::Port> port[4];
};

TEST_F(Trust, HostileActionsOnOnePortStayOnThatPort) {
    enum class Then { Serves, Damaged };
    struct Case {
        const char* what;
        std::function<void(Objects&)> act;
        Then port0;
    };
    // Serves: port 0 still answers and carries data after the act. Damaged: the truncated object
    // makes port 0 report Damaged and refuse new attaches. Both event-block cases act on ports 0
    // and 1 and still expect Serves.
    const Case cases[] = {
        {"dataCapacity poked", [](Objects& o) { o.put32(kBlockDataCapacity, 3); }, Then::Serves},
        {"namePtr poked", [](Objects& o) { o.put32(kBlockNamePtr, 0x10); }, Then::Serves},
        {"nameLength poked", [](Objects& o) { o.block()[kBlockNameLength] = 0xFF; }, Then::Serves},
        {"portNumber poked", [](Objects& o) { o.block()[kBlockPortNumber] = 2; }, Then::Serves},
        {"dataPtr poked", [](Objects& o) { o.put32(kBlockDataPtr, 0); }, Then::Serves},
        {"stop code left in the block",
         [](Objects& o) { o.put32(kBlockCommand, CommandStop); }, Then::Serves},
        {"bare post on the request semaphore",
         [](Objects& o) { ipc::SemaphoreRelease(&o.s1, 1, nullptr); }, Then::Serves},
        {"bare post on the reply semaphore",
         [](Objects& o) { ipc::SemaphoreRelease(&o.s2, 1, nullptr); }, Then::Serves},
        {"request count scribbled",
         [](Objects& o) { static_cast<std::atomic<uint32_t>*>(o.s1.payload)->store(0xFFFFFFFF); },
         Then::Serves},
        {"reply count scribbled",
         [](Objects& o) { static_cast<std::atomic<uint32_t>*>(o.s2.payload)->store(0x7FFFFFFF); },
         Then::Serves},
        {"section cut short", [](Objects& o) { ASSERT_EQ(ftruncate(o.section.fd, 0), 0); },
         Then::Damaged},
        {"request semaphore cut short", [](Objects& o) { ASSERT_EQ(ftruncate(o.s1.fd, 0), 0); },
         Then::Damaged},
        {"reply semaphore cut short", [](Objects& o) { ASSERT_EQ(ftruncate(o.s2.fd, 0), 0); },
         Then::Damaged},
        {"mutex cut short", [](Objects& o) { ASSERT_EQ(ftruncate(o.mutex.fd, 0), 0); },
         Then::Damaged},
        {"event blocks scribbled, a waiter count of 2^32-1",
         [](Objects&) {
             // The first kEventWaiters bytes are filled with 0xA5. The 32-bit waiter count stored
             // at offset kEventWaiters is set to its maximum.
             OnEventBlocks([](ipc::Object& ev) {
                 std::memset(ev.payload, 0xA5, kEventWaiters);
                 uint32_t many = 0xFFFFFFFF;
                 std::memcpy(static_cast<uint8_t*>(ev.payload) + kEventWaiters, &many, 4);
             });
         },
         Then::Serves},
        {"event blocks cut short",
         [](Objects&) { OnEventBlocks([](ipc::Object& ev) { ASSERT_EQ(ftruncate(ev.fd, 0), 0); }); },
         Then::Serves},
    };
    // The seed grows with each carries call, so no two transfers in the whole loop share a
    // pattern.
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh driver and fresh clients, so damage done in one case
        // cannot leak into the next. The first pass tears down the fixture's own SetUp.
        TearDown();
        SetUp();
        {
            // The hostile handles live only inside this block, so they are closed before the timed
            // TearDown below.
            Objects hostile(kPort0);
            ASSERT_TRUE(hostile.ok);
            c.act(hostile);
            // The honest client comes after the stray request was taken (a
            // post racing a request can still spoil that one request: its
            // own port's, as any permitted client can).
            if (c.port0 == Then::Serves) {
                // A request-semaphore value of 0 shows the server has taken the stray post. Only
                // then does the honest client send its own request.
                EXPECT_TRUE(rig::WaitFor([&] { return ipc::SemaphoreValue(&hostile.s1) == 0; }));
            }
            // The server answers a stray request with nothing to do.
            uint32_t count = 0;
            // The first honest request after the act. Its status tells Serves from Damaged.
            qm::Status st = port[0]->rxCount(&count);
            if (c.port0 == Then::Serves) {
                EXPECT_EQ(st, qm::Status::Ok) << qm::StatusText(st);
                EXPECT_TRUE(carries(0, 1, 3000, seed++)) << "the port itself";
            } else {
                EXPECT_EQ(st, qm::Status::Damaged) << qm::StatusText(st);
                qm::Status again;
                EXPECT_FALSE(attach(0, &again));
                EXPECT_NE(again, qm::Status::Ok);
                // A request makes the server touch its block and both
                // semaphores: it carries on over private memory and says
                // so once (it never touches the mutex).
                ipc::SemaphoreRelease(&hostile.s1, 1, nullptr);
                // rfind(…, 0) == 0 tests for the prefix "mutex". That case is skipped because the
                // server never touches the mutex, so nothing is printed.
                if (std::string(c.what).rfind("mutex", 0) != 0) {
                    std::string console;
                    EXPECT_TRUE(rig::WaitFor([&] {
                        // Console text is appended on each poll, so a message split across two
                        // takes is still found.
                        console += host::TakeConsole();
                        return console.find("was cut short by another process") != std::string::npos;
                    }));
                }
            }
            // Ports 2 and 3 must carry in both directions in every case, whether port 0 serves or
            // is damaged.
            EXPECT_TRUE(carries(2, 3, 3000, seed++)) << "another port";
            EXPECT_TRUE(carries(3, 2, 3000, seed++)) << "another port, back";
        }
        // Even with damaged objects, tearing down must take under 2 s.
        auto t0 = std::chrono::steady_clock::now();
        TearDown();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2))
            << "unregistration never waits on a client";
    }
}

TEST_F(Trust, ABarePostReplaysNothing) {
    Objects hostile(kPort0);
    ASSERT_TRUE(hostile.ok);
    ASSERT_TRUE(carries(0, 1, 1024, 7));
    // After a completed write from port 0, a bare post on the request semaphore must not make the
    // server perform that write again. The 100 ms read on port 1 below must time out.
    ipc::SemaphoreRelease(&hostile.s1, 1, nullptr);
    EXPECT_TRUE(rig::WaitFor([&] { return ipc::SemaphoreValue(&hostile.s1) == 0; }));
    uint8_t buf[64];
    uint32_t got = 0;
    EXPECT_EQ(port[1]->read(buf, sizeof buf, 100, &got), qm::Status::Timeout)
        << got << " bytes sent a second time";
    EXPECT_TRUE(carries(0, 1, 100, 8));
}

TEST_F(Trust, AHeldMutexCostsOnlyItsOwnPortItsOwnTimeOut) {
    Objects hostile(kPort0);
    std::atomic<int> stage{0};
    // The stage handshake runs 0 → 1 (the mutex is held) → 2 (the test is done with it). WaitFor
    // is bounded, so the holder always releases and joins.
    std::thread holder([&] {  // the mutex is recursive: hold it from another thread
        ipc::MutexWait(&hostile.mutex, 1000);
        stage = 1;
        rig::WaitFor([&] { return stage == 2; }, 30000);  // bounded: a failed test never hangs
        ipc::MutexRelease(&hostile.mutex);
    });
    ASSERT_TRUE(rig::WaitFor([&] { return stage == 1; }));
    // With 200 ms, the blocked request gives up as Busy well inside the 2 s checked below.
    port[0]->setRequestTimeout(200);
    uint8_t mcr = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(port[0]->modemControl(&mcr), qm::Status::Busy);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // Port 2's traffic must not wait on port 0's held mutex.
    EXPECT_TRUE(carries(2, 3, 2000, 9));
    stage = 2;
    holder.join();
    // Once the mutex is released, the same port answers again.
    EXPECT_EQ(port[0]->modemControl(&mcr), qm::Status::Ok);
}

TEST_F(Trust, AReplyThatCameLateIsNeverTakenForTheNextOne) {
    // Freeze the port's server inside a request: the client gives up, and
    // the next request must not read the frozen one's reply as its own.
    port[1]->setRequestTimeout(100);
    // The server's request stays stuck until interrupts are enabled. The client's 100 ms wait
    // therefore ends as NoReply.
    DisableProcessorInterrupts();  // the server's rx-count read waits for it
    std::thread frozen([&] {
        uint32_t count = 0;
        EXPECT_EQ(port[1]->rxCount(&count), qm::Status::NoReply);
    });
    frozen.join();
    // Re-enabling lets the frozen request finish and post its late reply. The next request must
    // still get its own reply.
    EnableProcessorInterrupts();
    port[1]->setRequestTimeout(2000);
    // 0xFFFF stays only if no reply was written. The expected count is 0, since nothing was sent
    // to port 1.
    uint32_t count = 0xFFFF;
    EXPECT_EQ(port[1]->rxCount(&count), qm::Status::Ok);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(carries(0, 1, 500, 10));
}

// dataCapacity is the server's field, but any client can write it. A
// poked value locks nobody out and lets nobody write past the block: the
// client goes by the section's own size, and the server puts the field
// back with its next reply.
TEST_F(Trust, APokedDataCapacityLocksNobodyOut) {
    // The values checked are zero, below the real size, above it, and the largest 32-bit value.
    for (uint32_t poked : {0u, 7u, 65536u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(poked);
        Objects o(kPort0);
        o.put32(kBlockDataCapacity, poked);
        qm::Status st;
        std::string why;
        auto p = qm::Port::Attach("0", host::Namespace(), &st, &why);
        ASSERT_TRUE(p) << why;
        // The client's capacity comes from the section's size, whatever value was poked into the
        // field.
        EXPECT_EQ(p->dataCapacity(), kChannelDataCapacity);
        uint32_t count = 0xFFFF;
        EXPECT_EQ(p->rxCount(&count), qm::Status::Ok);
        EXPECT_EQ(o.u32(kBlockDataCapacity), kChannelDataCapacity) << "put back with the reply";
    }
    EXPECT_TRUE(carries(0, 1, 500, 12));
}

TEST_F(Trust, ARestartedDriverIsNamedAsSuch) {
    // The objects go and come back under the same names, as a new driver's.
    port[0]->setRequestTimeout(300);
    // Every registered channel goes away. Only port 0 is registered again, under the same name, as
    // a new driver.
    for (auto& c : g_Channels) {
        if (c) UnregisterDevice(c);
        c = nullptr;
    }
    g_Channels[0] = RegisterDevice(kPort0.c_str(), DispatchRequest, 0, 121, 8192);
    ASSERT_NE(g_Channels[0], nullptr);
    uint32_t count = 0;
    // The old client's request must be told the driver restarted, not answered as if nothing
    // changed.
    EXPECT_EQ(port[0]->rxCount(&count), qm::Status::Restarted);
    for (auto& p : port) p.reset();
}

TEST_F(Trust, AnotherUserCanOpenNothingAndPlantNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::string ns = host::Namespace();
    std::string dir = names::NamespaceDirectory(ns);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // Only the owner may reach the namespace directory.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(AsNobody([&] {
                  int failures = 0;
                  for (const char* suffix : {".sm", ".s1", ".s2", ""}) {
                      ipc::Object o;
                      // The kind follows from the suffix. An empty suffix is the mutex. A third
                      // character of 'm' means ".sm", a section. Otherwise, for example ".s1",
                      // whose [2] is '1', it is a semaphore.
                      ipc::Kind kind = suffix[0] == 0 ? ipc::Kind::Mutex
                                       : suffix[2] == 'm' ? ipc::Kind::Section
                                                          : ipc::Kind::Semaphore;
                      // Each of the four objects must be refused with Denied exactly. Any other
                      // result counts as a failure.
                      if (ipc::Open(ns, kPort0 + suffix, kind, &o) != ipc::Status::Denied) ++failures;
                  }
                  std::string planted = dir + "/_5CRtDevice_5CQuillmar_5CSerial9.sm";
                  // Creating a new name in the directory must also fail for the other user.
                  if (open(planted.c_str(), O_CREAT | O_RDWR, 0666) >= 0) ++failures;
                  qm::Status s;
                  std::string why;
                  // Attach must fail with PermissionDenied and a reason that begins "permission
                  // denied: ".
                  if (qm::Port::Attach("0", ns, &s, &why) || s != qm::Status::PermissionDenied ||
                      why.rfind("permission denied: ", 0) != 0) {
                      ++failures;
                  }
                  return failures;
              }),
              0);
    // The other user's attempts leave the honest clients working.
    EXPECT_TRUE(carries(0, 1, 100, 11));
}

TEST(Namespace, OnlyADirectoryOfOurOwnIsUsed) {
    struct Case {
        const char* what;
        std::function<void(const std::string& dir)> plant;
        bool usable;
        bool needsRoot;
    };
    const Case cases[] = {
        {"nothing there", [](const std::string&) {}, true, false},
        {"our own, too open", [](const std::string& d) { mkdir(d.c_str(), 0777); chmod(d.c_str(), 0777); },
         true, false},
        {"a symlink to our own", [](const std::string& d) {
             // A symlink is refused even when it points to a directory of our own.
             mkdir((d + "-real").c_str(), 0700);
             symlink((d + "-real").c_str(), d.c_str());
         }, false, false},
        {"a file", [](const std::string& d) { close(open(d.c_str(), O_CREAT | O_RDWR, 0600)); },
         false, false},
        {"another user's", [](const std::string& d) {
             // This directory belongs to another user, so the case needs root and is skipped
             // without it.
             AsNobody([&] { return mkdir(d.c_str(), 0777) == 0 ? 0 : 1; });
         }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) continue;
        // A fresh namespace per case, so no case sees another's leftovers.
        std::string ns = rig::UniqueNamespace("dir");
        std::string dir = names::NamespaceDirectory(ns);
        c.plant(dir);
        std::string why;
        EXPECT_EQ(ipc::PrepareNamespace(ns, &why), c.usable) << why;
        if (c.usable) {
            struct stat st;
            // lstat is used so that a symlink is examined itself, not its target.
            ASSERT_EQ(lstat(dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        } else {
            EXPECT_FALSE(why.empty());
            ipc::Object o;
            // A refused namespace must also refuse object creation.
            EXPECT_NE(ipc::CreateSection(ns, "x", 16, &o), ipc::Status::Ok);
        }
        // Each case leaves at most a file or link, a directory, and a "-real" directory. The calls
        // that find nothing to remove simply fail.
        unlink(dir.c_str());
        rmdir(dir.c_str());
        rmdir((dir + "-real").c_str());
    }
}

// A namespace another user made is not the driver's, whatever it holds:
// the client refuses it, naming the owner, and reads nothing from it,
// unless told to trust that user.
TEST(Namespace, AClientTrustsOnlyItsOwnOrRootsOrTheOwnerItIsTold) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::string ns = rig::UniqueNamespace("squat");
    std::string dir = names::NamespaceDirectory(ns);
    ASSERT_EQ(AsNobody([&] {
                  // The other user makes the squat directory open to all and publishes machine
                  // info into it.
                  if (mkdir(dir.c_str(), 0777) != 0 || chmod(dir.c_str(), 0777) != 0) return 1;
                  qm::MachineInfo info;
                  // The child's parent is the test process, so the published pid belongs to a live
                  // process.
                  info.pid = getppid();  // alive while the test runs
                  qm::PortInfo p;
                  // The device name ends in an escape sequence, so the test can check that control
                  // characters are removed on reading.
                  p.device = "\\RtDevice\\Quillmar\\Serial0\x1b[2J";
                  info.ports.push_back(p);
                  return qm::PublishMachineInfo(ns, info) ? 0 : 2;
              }),
              0);
    std::string why;
    EXPECT_FALSE(qm::CanEnterNamespace(ns, &why));
    // The refusal must name the owner and the option that would trust that owner.
    EXPECT_NE(why.find("belongs to user nobody"), std::string::npos) << why;
    EXPECT_NE(why.find("--owner nobody"), std::string::npos) << why;
    EXPECT_TRUE(qm::ReadMachineInfo(ns).empty()) << "nothing read from it";
    qm::Status st;
    EXPECT_FALSE(qm::Port::Attach("0", ns, &st, &why));
    EXPECT_EQ(st, qm::Status::PermissionDenied);

    // Once that user is trusted, the same namespace is entered and read.
    ASSERT_TRUE(qm::TrustNamespaceOwner("nobody", &why)) << why;
    EXPECT_TRUE(qm::NamespaceTrusted(ns, &why)) << why;
    auto infos = qm::ReadMachineInfo(ns);
    ASSERT_EQ(infos.size(), 1u);
    ASSERT_EQ(infos[0].ports.size(), 1u);
    // Only the control character is dropped. The printable "[2J" that followed it stays.
    EXPECT_EQ(infos[0].ports[0].device, "\\RtDevice\\Quillmar\\Serial0[2J") << "no control characters";
    // Going by the surrounding comment, this resets trust so that no other user is trusted again.
    EXPECT_TRUE(qm::TrustNamespaceOwner("0", &why));  // back to nobody else
    // An unknown user name cannot be trusted.
    EXPECT_FALSE(qm::TrustNamespaceOwner("no-such-user-here", &why));
    unlink((dir + "/_info." + std::to_string(getpid())).c_str());
    rmdir(dir.c_str());
}

TEST(MachineInfo, APlantedLinkIsNeverFollowed) {
    std::string ns = rig::UniqueNamespace("info");
    ASSERT_TRUE(ipc::PrepareNamespace(ns, nullptr));
    // The pid in the name keeps concurrent runs apart. The file starts as 4 bytes with mode 0644.
    std::string target = "/tmp/qm-info-target-" + std::to_string(getpid());
    {
        int fd = open(target.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "keep", 4), 4);
        close(fd);
    }
    std::string link = names::NamespaceDirectory(ns) + "/_info." + std::to_string(getpid());
    // The link is planted at the exact name that publishing uses for this process's pid.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    qm::MachineInfo info;
    info.pid = getpid();
    // Publishing must succeed by putting a regular file in the link's place, without writing
    // through it.
    EXPECT_TRUE(qm::PublishMachineInfo(ns, info));
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The target keeps its 4 bytes and its 0644 mode.
    EXPECT_EQ(st.st_size, 4) << "the link's target untouched";
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(qm::ReadMachineInfo(ns).size(), 1u);
    // Removing the info must also leave the namespace directory gone.
    qm::RemoveMachineInfo(ns);
    unlink(target.c_str());
    struct stat gone;
    EXPECT_NE(stat(names::NamespaceDirectory(ns).c_str(), &gone), 0) << "nothing left behind";
}

}  // namespace
