// Bytes end to end inside one process: clients on the request channels,
// the server threads, the interrupt thread and the paced UARTs of a
// null-modem pair, all at once (also the ThreadSanitizer suite).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "client/client.h"
#include "rig.h"

namespace {

class Streaming : public ::testing::Test {
protected:
    void make(int model, bool fast, bool strictTime = false, uint8_t shared = 0) {
        sim::MachineOptions o = rig::Rig::realtime(fast);
        o.strictTime = strictTime;
        r = std::make_unique<rig::Rig>(o);
        sim::BoardConfig c;
        c.model = model;
        c.genericPorts = genericPorts;
        r->machine->addBoard(c);
        if (!line1.empty()) {
            ASSERT_EQ(r->machine->wire(0, 1, line1), "");
        } else {
            ASSERT_EQ(r->machine->wire(0, 0, "null-modem:0.1"), "");
        }
        r->machine->start();
        r->bringUp(5, shared);
        ASSERT_NE(g_InterruptHandle, nullptr);
        for (int p = 0; p < 2; ++p) {
            qm::Status st;
            std::string why;
            port[p] = qm::Port::Attach(std::to_string(p), host::Namespace(), &st, &why);
            ASSERT_TRUE(port[p]) << why;
            ASSERT_EQ(port[p]->open(), qm::Status::Ok);
        }
    }
    void TearDown() override {
        port[0].reset();
        port[1].reset();
        r.reset();
    }
    void configure(int p, const char* text, uint8_t handshake = 0, uint32_t soft = 0) {
        std::string why;
        auto s = qm::ParseLineSettings(text, &why);
        ASSERT_TRUE(s) << why;
        s->handshake = handshake;
        s->softwareFlow = soft;
        bool accepted = false;
        ASSERT_EQ(port[p]->setLineSettings(*s, &accepted), qm::Status::Ok);
        ASSERT_TRUE(accepted) << text;
    }
    // Reads until `n` bytes came or nothing arrives for idleMs.
    std::vector<uint8_t> receive(int p, size_t n, uint32_t idleMs = 2000) {
        std::vector<uint8_t> got;
        uint8_t buf[8192];
        while (got.size() < n) {
            uint32_t k = 0;
            if (port[p]->read(buf, sizeof buf, idleMs, &k) != qm::Status::Ok) break;
            got.insert(got.end(), buf, buf + k);
        }
        return got;
    }
    static std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        return v;
    }

    std::unique_ptr<rig::Rig> r;
    std::unique_ptr<qm::Port> port[2];
    // The driver's own flow control state, read inside a section as both
    // sides write it.
    static bool StoppedBy(int p, uint8_t why) {
        DisableProcessorInterrupts();
        bool stopped = (g_Ports[p]->txStopped & why) != 0;
        EnableProcessorInterrupts();
        return stopped;
    }
    // What port p read is all of `data`, in order, and the port saw no line error.
    void expectIntact(int p, const std::vector<uint8_t>& got, const std::vector<uint8_t>& data) {
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "bytes lost or out of order";
        uint8_t errors = 0xFF;
        EXPECT_EQ(port[p]->lineErrors(&errors), qm::Status::Ok);
        EXPECT_EQ(errors, 0) << qm::DescribeLineErrors(errors);
    }
    static bool RxHeld(int p) {
        DisableProcessorInterrupts();
        bool held = g_Ports[p]->rxHeld != 0;
        EnableProcessorInterrupts();
        return held;
    }
    static bool SenderHeld(int p) {
        DisableProcessorInterrupts();
        bool held = g_Ports[p]->senderHeld != 0;
        EnableProcessorInterrupts();
        return held;
    }

    std::string line1;  // port 1's far end instead of the null modem to port 0
    int genericPorts = 0;  // a generic 16550A board of this many ports instead of the model
};

// A refused record (a rate or framing the UART cannot make) ends the
// request at several points; after every one the interrupt service still
// runs, so nothing was left with processor interrupts off.
TEST_F(Streaming, EveryRefusedSettingLeavesTheServiceRunning) {
    make(4, false);
    configure(1, "115200,8N1");
    struct Bad {
        const char* what;
        int32_t baud;
        uint8_t data, stop;
        char parity;
    } cases[] = {
        {"a rate the clock cannot make", 56000, 8, 1, 'n'},
        {"9 data bits", 115200, 9, 1, 'n'},
        {"parity x", 115200, 8, 1, 'x'},
        {"2 stop bits with 5 data bits", 115200, 5, 2, 'n'},
        {"stop bits 4", 115200, 8, 4, 'n'},
    };
    const uint8_t data[64] = {};
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.what);
        qm::LineSettings s;
        s.baudRate = b.baud;
        s.dataBits = b.data;
        s.stopBits = b.stop;
        s.parity = b.parity;
        bool accepted = true;
        ASSERT_EQ(port[0]->setLineSettings(s, &accepted), qm::Status::Ok);
        EXPECT_FALSE(accepted);
        // Port 1's transmitter empties only if its interrupts are served.
        ASSERT_EQ(port[1]->writeAll(data, sizeof data, 2000), qm::Status::Ok);
    }
}

// The same stream through a shared line: the check routine tells the
// platform whether the board asked, and only then does the service run.
TEST_F(Streaming, ASharedLineServesTheBoardThroughItsCheck) {
    make(4, false, false, 1);
    configure(0, "115200,8N1");
    configure(1, "115200,8N1");
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(port[0]->writeAll(data.data(), data.size(), 5000, nullptr, nullptr,
                                qm::Port::Drain::NoWait), qm::Status::Ok);
    auto got = receive(1, data.size());
    uint8_t errors = 0;
    EXPECT_EQ(port[1]->lineErrors(&errors), qm::Status::Ok);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes; errors "
                             << qm::DescribeLineErrors(errors) << "; overruns "
                             << r->machine->uart(0, 1).rxOverruns() << " holds " << r->machine->inputHolds(0, 1);
    EXPECT_EQ(SharedInterruptCheck(&g_IntStatusPort), 0) << "nothing pending now: not ours";
    host::TakeConsole();
    EXPECT_EQ(SharedInterruptCheck(nullptr), 0);
    EXPECT_EQ(host::TakeConsole(), "Isr context NULL\n");
}

TEST_F(Streaming, NullModemCarriesBytesInOrderAtLowAndTopRate) {
    struct RateCase {
        const char* settings;
        size_t bytes;
        uint8_t handshake;
    };
    const RateCase cases[] = {{"9600,8N1", 300, 0}, {"921600,8N1", 48 * 1024, 0x03}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        make(4, false);
        configure(0, c.settings, c.handshake);
        configure(1, c.settings, c.handshake);
        auto data = Pattern(c.bytes, 7);
        std::thread writer([&] { EXPECT_EQ(port[0]->writeAll(data.data(), data.size(), 5000), qm::Status::Ok); });
        auto got = receive(1, data.size());
        writer.join();
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "bytes differ or arrived out of order";
        uint8_t errors = 0xFF;
        EXPECT_EQ(port[1]->lineErrors(&errors), qm::Status::Ok);
        EXPECT_EQ(errors, 0);
        TearDown();
    }
}

TEST_F(Streaming, AutoCtsHoldsAndReleasesTheSender) {
    make(4, false);
    // The receiver's automatic RTS keeps its FIFO safe from a slow
    // interrupt; its RTS output still follows the RTS command.
    configure(0, "115200,8N1", kHandshakeCts);
    configure(1, "115200,8N1", kHandshakeRts);
    ASSERT_EQ(port[1]->setRts(false), qm::Status::Ok);
    auto data = Pattern(500, 3);
    uint32_t taken = 0;
    ASSERT_EQ(port[0]->writeSome(data.data(), 500, &taken), qm::Status::Ok);
    uint8_t buf[64];
    uint32_t k = 0;
    EXPECT_EQ(port[1]->read(buf, sizeof buf, 200, &k), qm::Status::Timeout) << "held while CTS is low";
    ASSERT_EQ(port[1]->setRts(true), qm::Status::Ok);
    auto got = receive(1, 500);
    EXPECT_TRUE(got == data);
}

TEST_F(Streaming, XonXoffHoldsAndReleasesTheSender) {
    make(1, false);
    configure(0, "115200,8N1", 0x03, 1);
    configure(1, "115200,8N1", 0x03);
    uint8_t xoff = 0x13, xon = 0x11;
    uint32_t taken = 0;
    ASSERT_EQ(port[1]->writeSome(&xoff, 1, &taken), qm::Status::Ok);
    ASSERT_TRUE(rig::WaitFor([&] { auto l = r->machine->lock(); return r->machine->uart(0, 0).txHeldByXoff(); }));
    auto data = Pattern(300, 5);
    ASSERT_EQ(port[0]->writeSome(data.data(), 300, &taken), qm::Status::Ok);
    uint8_t buf[64];
    uint32_t k = 0;
    EXPECT_EQ(port[1]->read(buf, sizeof buf, 200, &k), qm::Status::Timeout) << "held by XOFF";
    ASSERT_EQ(port[1]->writeSome(&xon, 1, &taken), qm::Status::Ok);
    auto got = receive(1, 300);
    EXPECT_TRUE(got == data);
}

TEST_F(Streaming, ClearingABreakWhileSendingNeverLeavesTheLineInBreak) {
    make(4, false);
    configure(0, "115200,8N1");
    configure(1, "115200,8N1");
    auto data = Pattern(2000, 21);  // about 170 ms on the line
    uint32_t taken = 0;
    ASSERT_EQ(port[0]->writeSome(data.data(), 2000, &taken), qm::Status::Ok);
    ASSERT_EQ(port[0]->setBreak(true), qm::Status::Ok);
    ASSERT_EQ(port[0]->setBreak(false), qm::Status::Ok);
    auto l = r->machine->lock();
    EXPECT_FALSE(r->machine->uart(0, 0).breakOn()) << "the clear was ignored while sending";
}

TEST_F(Streaming, FramingMismatchShowsInLineErrors) {
    make(4, false);
    configure(0, "9600,8N1");
    configure(1, "19200,8N1");
    auto data = Pattern(40, 9);
    ASSERT_EQ(port[0]->writeAll(data.data(), data.size(), 2000), qm::Status::Ok);
    receive(1, 100, 300);
    uint8_t errors = 0;
    EXPECT_EQ(port[1]->lineErrors(&errors), qm::Status::Ok);
    EXPECT_NE(errors & kLsrFraming, 0) << "line errors " << qm::DescribeLineErrors(errors);
}

TEST_F(Streaming, FullReceiveRingRecordsOverflowAndKeepsTheUartDrained) {
    make(4, true);
    configure(0, "921600,8N1");
    configure(1, "921600,8N1");
    auto data = Pattern(kRingSize + 600, 11);
    ASSERT_EQ(port[0]->writeAll(data.data(), data.size(), 5000), qm::Status::Ok);
    uint32_t count = 0;
    ASSERT_TRUE(rig::WaitFor([&] { return port[1]->rxCount(&count) == qm::Status::Ok && count == kRingSize; }));
    ASSERT_TRUE(rig::WaitFor([&] {
        uint8_t e = 0;
        return port[1]->lineErrors(&e) == qm::Status::Ok && (e & kLsrOverrun);
    }));
    ASSERT_TRUE(rig::WaitFor([&] { auto l = r->machine->lock(); return r->machine->uart(0, 1).rxLevel() == 0; }));
    auto got = receive(1, kRingSize, 300);
    ASSERT_EQ(got.size(), kRingSize);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "the first 8192 bytes kept";
}

// The receiver drops RTS through auto-RTS; its far end ignores it. The
// ring still takes all it can hold: flow control the sender ignores costs
// nothing the ring had room for.
TEST_F(Streaming, AFarEndThatIgnoresRtsStillFillsTheRing) {
    make(4, true);
    configure(0, "921600,8N1");                  // sends whatever CTS says
    configure(1, "921600,8N1", kHandshakeRts);  // auto-RTS only
    auto data = Pattern(8000, 19);
    ASSERT_EQ(port[0]->writeAll(data.data(), data.size(), 5000), qm::Status::Ok);
    uint32_t count = 0;
    ASSERT_TRUE(rig::WaitFor([&] { return port[1]->rxCount(&count) == qm::Status::Ok && count == data.size(); }))
        << count << " of " << data.size() << " bytes arrived";
    uint8_t errors = 0xFF;
    EXPECT_EQ(port[1]->lineErrors(&errors), qm::Status::Ok);
    EXPECT_EQ(errors, 0) << qm::DescribeLineErrors(errors);
    auto got = receive(1, data.size(), 300);
    EXPECT_TRUE(got == data);
}

TEST_F(Streaming, ALateReaderLosesNothingWithRtsCts) {
    // The sender outruns the receive ring by far; the reader comes only
    // once the whole chain is held (ring full to its last place, UART FIFO
    // full, RTS down, the sender's CTS off, its ring full). A reader that
    // waits for 8000 bytes before it reads sees them.
    struct Case {
        const char* settings;
        size_t bytes;
    };
    for (const Case& c : {Case{"115200,8N1", 20000}, Case{"921600,8N1", 40000}}) {
        SCOPED_TRACE(c.settings);
        make(4, false);
        configure(0, c.settings, 0x03);
        configure(1, c.settings, 0x03);
        auto data = Pattern(c.bytes, 13);
        std::thread writer([&] {
            EXPECT_EQ(port[0]->writeAll(data.data(), data.size(), 20000), qm::Status::Ok);
        });
        ASSERT_TRUE(rig::WaitFor([&] {
            uint32_t waiting = 0;
            return port[1]->rxCount(&waiting) == qm::Status::Ok && waiting >= 8000;
        }, 10000));
        ASSERT_TRUE(rig::WaitFor([&] { return RxHeld(1); }, 10000));
        EXPECT_EQ(g_Ports[1]->rxCount.load(), kRingSize) << "held only once the ring is full";
        ASSERT_TRUE(rig::WaitFor([&] {
            auto l = r->machine->lock();
            return !r->machine->uart(0, 1).rtsOut();
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reader is late
        auto got = receive(1, data.size());
        writer.join();
        expectIntact(1, got, data);
        TearDown();
    }
}

TEST_F(Streaming, ALateServiceHoldsTheLineUnlessTimeIsStrict) {
    // The interrupt service is kept out for 30 ms while 115200 bit/s arrive
    // without flow control: the receiving FIFO (128 bytes, 11 ms; a
    // 16550A's 16 bytes, 1.4 ms) fills well before. The sender is a far
    // end on a socket, so keeping the processor's interrupts off cannot
    // starve it the way it would starve a second port. After that the
    // service keeps up with the line, also on a loaded host.
    struct Case {
        const char* board;
        int generic;
        bool strict;
    };
    for (const Case& c : {Case{"model 4", 0, false}, Case{"model 4", 0, true}, Case{"16550A", 4, false},
                          Case{"16550A", 4, true}}) {
        bool strict = c.strict;
        SCOPED_TRACE(std::string(c.board) + (strict ? ", strict time" : ", holding"));
        std::string path = "/tmp/qm-test-late-" + std::to_string(getpid());
        line1 = "unix-listen:" + path;
        genericPorts = c.generic;
        make(4, false, strict);
        configure(1, "115200,8N1");
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        auto data = Pattern(2000, 17);
        ASSERT_EQ(write(s, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_TRUE(rig::WaitFor([&] {
            auto l = r->machine->lock();
            return r->machine->uart(0, 1).rxLevel() > 0;
        }));
        DisableProcessorInterrupts();
        // The late service: nearly three FIFOs' worth, inside the 50 ms
        // hold (and one that a busy host oversleeps still ends in a run
        // that reads).
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EnableProcessorInterrupts();
        auto got = receive(1, data.size(), 500);
        close(s);
        uint8_t errors = 0;
        EXPECT_EQ(port[1]->lineErrors(&errors), qm::Status::Ok);
        if (strict) {
            EXPECT_LT(got.size(), data.size());
            EXPECT_NE(errors & kLsrOverrun, 0) << "the overrun is reported";
            EXPECT_EQ(r->machine->inputHolds(0, 1), 0u);
        } else {
            EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes; overruns "
                                     << r->machine->uart(0, 1).rxOverruns() << " holds "
                                     << r->machine->inputHolds(0, 1);
            EXPECT_EQ(errors, 0) << qm::DescribeLineErrors(errors);
            EXPECT_GE(r->machine->inputHolds(0, 1), 1u);
        }
        TearDown();
        line1.clear();
    }
}

// Records when each character a port sends starts and ends on the line.
class FrameProbe : public sim::Probe {
public:
    void txFrame(uint64_t start, uint64_t end, const sim::LineChar&) override {
        std::lock_guard<std::mutex> lock(m_);
        frames_.push_back({start, end});
    }
    void txBreak(uint64_t, bool) override {}
    void rxFrame(uint64_t, uint64_t, const sim::LineChar&) override {}
    void rxBreak(uint64_t, bool) override {}
    void outputs(uint64_t, bool, bool) override {}
    void inputs(uint64_t, bool, bool, bool, bool) override {}
    // Idle time between the first and the last character, and the frames.
    uint64_t idleNs(size_t* frames) {
        std::lock_guard<std::mutex> lock(m_);
        uint64_t idle = 0;
        for (size_t i = 1; i < frames_.size(); ++i) {
            if (frames_[i].first > frames_[i - 1].second) idle += frames_[i].first - frames_[i - 1].second;
        }
        *frames = frames_.size();
        return idle;
    }

private:
    std::mutex m_;
    std::vector<std::pair<uint64_t, uint64_t>> frames_;
};

// The host keeps the interrupt thread out for 0.3 ms at a time (another
// thread holds processor interrupts off) while port 0 sends at 921600
// bit/s, longer than the 16 characters its FIFO has left at a transmit
// interrupt. The service still refills at each interrupt's moment on the
// machine's clock, so the characters follow each other without idle time;
// on strict time the same delays leave the line idle. (A run the host
// started more than 1 ms late goes by host time, and may leave a gap.)
TEST_F(Streaming, AServiceTheHostWakesLateStillRunsAtItsInterrupt) {
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict time" : "machine's clock");
        make(4, false, strict);
        configure(0, "921600,8N1");
        configure(1, "921600,8N1");
        FrameProbe probe;
        ASSERT_EQ(r->machine->setProbe(0, 0, &probe), "");
        std::atomic<bool> done{false};
        std::thread blocker([&] {
            while (!done) {
                DisableProcessorInterrupts();
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                EnableProcessorInterrupts();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // One write the ring takes whole: nothing on the client side can
        // leave the line idle.
        auto data = Pattern(8000, 5);
        uint32_t taken = 0;
        ASSERT_EQ(port[0]->writeSome(data.data(), static_cast<uint32_t>(data.size()), &taken), qm::Status::Ok);
        ASSERT_EQ(taken, data.size());
        auto got = receive(1, data.size(), 500);
        done = true;
        blocker.join();
        // (On strict time the late receive side overruns too.)
        if (!strict) {
            EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
        }
        size_t frames = 0;
        uint64_t idle = probe.idleNs(&frames);
        EXPECT_EQ(frames, data.size());
        if (strict) {
            EXPECT_GT(idle, 0u) << "a late service leaves the line idle";
        } else if (idle > 0) {
            EXPECT_GT(r->machine->runsLate(), 0u) << idle << " ns idle, yet every run started at its interrupt";
        }
        ASSERT_EQ(r->machine->setProbe(0, 0, nullptr), "");
        TearDown();
    }
}

// Both directions at once while the request side reconfigures and toggles
// break: ThreadSanitizer watches the rings, counts and txActive.
TEST_F(Streaming, BothWaysWhileReopeningAndTogglingBreak) {
    make(4, true);
    for (int round = 0; round < 2; ++round) {
        configure(0, "460800,8N1", 0x03);
        configure(1, "460800,8N1", 0x03);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int p = 0; p < 2; ++p) {
            threads.emplace_back([&, p] {
                auto data = Pattern(4096, static_cast<uint32_t>(p));
                while (!stop) {
                    uint32_t taken = 0;
                    port[p]->writeSome(data.data(), static_cast<uint32_t>(data.size()), &taken);
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
        }
        for (int i = 0; i < 12; ++i) {
            uint8_t buf[8192];
            uint32_t k;
            port[1]->readSome(buf, sizeof buf, &k);
            port[0]->readSome(buf, sizeof buf, &k);
            port[i % 2]->setBreak(true);
            port[i % 2]->setBreak(false);
            configure(i % 2, i % 3 ? "460800,8N1" : "230400,7E1", 0x03);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stop = true;
        for (auto& t : threads) t.join();
        ASSERT_EQ(port[0]->open(), qm::Status::Ok);
        ASSERT_EQ(port[1]->open(), qm::Status::Ok);
    }
    // After the storm, a clean transfer still works. (Unpaced, a sender
    // outruns any reader: stay within one receive ring.)
    configure(0, "460800,8N1", 0x03);
    configure(1, "460800,8N1", 0x03);
    receive(1, 1 << 20, 100);  // whatever was still in flight
    auto data = Pattern(8000, 99);
    std::thread writer([&] { port[0]->writeAll(data.data(), data.size(), 5000); });
    auto got = receive(1, data.size());
    writer.join();
    ASSERT_EQ(got.size(), data.size());
    auto diff = std::mismatch(got.begin(), got.end(), data.begin());
    EXPECT_TRUE(diff.first == got.end()) << "first difference at byte " << (diff.first - got.begin());
}

}  // namespace

namespace {

// Clients asleep on a port's event block, as the driver sees them.
uint32_t Sleepers(int p) {
    ipc::Object ev;
    std::string device = "\\RtDevice\\Quillmar\\Serial" + std::to_string(p) + ".ev";
    if (ipc::Open(host::Namespace(), device, ipc::Kind::Section, &ev) != ipc::Status::Ok) return 0;
    auto* word = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(ev.payload) + kEventWaiters);
    return std::atomic_ref<uint32_t>(*word).load();
}

}  // namespace

// A client asleep on its port's events is woken by each kind of event, a
// reader by the byte it waits for; while nobody sleeps the interrupt side
// makes no wake-up call at all.
TEST_F(Streaming, EventsWakeASleepingClientAndCostNothingWhileNobodySleeps) {
    make(4, false);
    configure(0, "115200,8N1");
    configure(1, "115200,8N1");

    uint64_t wakes = host::AddressWakes();
    auto data = Pattern(600, 3);
    ASSERT_EQ(port[0]->writeAll(data.data(), data.size(), 5000, nullptr, nullptr, qm::Port::Drain::NoWait),
              qm::Status::Ok);
    ASSERT_TRUE(rig::WaitFor([&] {
        uint32_t n = 0;
        return port[1]->rxCount(&n) == qm::Status::Ok && n == data.size();
    }));
    EXPECT_EQ(host::AddressWakes(), wakes) << "nobody slept: no wake-up call";

    // A reader asleep in read() gets the byte that comes.
    std::vector<uint8_t> drained = receive(1, data.size());
    ASSERT_EQ(drained.size(), data.size());
    uint8_t got[4] = {};
    uint32_t n = 0;
    qm::Status readStatus = qm::Status::Timeout;
    std::thread reader([&] { readStatus = port[1]->read(got, sizeof got, 10000, &n); });
    ASSERT_TRUE(rig::WaitFor([&] { return Sleepers(1) == 1; })) << "the reader sleeps";
    uint32_t taken = 0;
    ASSERT_EQ(port[0]->writeSome(reinterpret_cast<const uint8_t*>("Q"), 1, &taken), qm::Status::Ok);
    reader.join();
    EXPECT_EQ(readStatus, qm::Status::Ok);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(got[0], 'Q');
    EXPECT_GT(host::AddressWakes(), wakes);

    using Events = qm::Port::Events;
    struct Case {
        const char* what;
        int watcher;  // the port whose client sleeps
        uint32_t Events::*counter;
        std::function<void()> cause;
    };
    const Case cases[] = {
        {"bytes arrive", 1, &Events::received,
         [&] { port[0]->writeSome(reinterpret_cast<const uint8_t*>("x"), 1, &taken); }},
        {"the transmit ring runs empty", 0, &Events::transmitEmpty,
         [&] { port[0]->writeSome(reinterpret_cast<const uint8_t*>("y"), 1, &taken); }},
        {"a modem input changes (the far RTS)", 1, &Events::modem,
         [&] {
             uint8_t mcr = 0;
             ASSERT_EQ(port[0]->modemControl(&mcr), qm::Status::Ok);
             ASSERT_EQ(port[0]->setRts((mcr & kMcrRts) == 0), qm::Status::Ok);
         }},
        {"a line error (a break)", 1, &Events::lineError,
         [&] {
             port[0]->setBreak(true);
             std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a break of a few characters
             port[0]->setBreak(false);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Events before;
        ASSERT_TRUE(port[c.watcher]->events(&before));
        std::atomic<bool> seen{false};
        std::thread watcher([&] {
            // Other events may wake it first: it sleeps again until its own.
            Events now = before;
            for (int i = 0; i < 5 && now.*c.counter == before.*c.counter; ++i) {
                port[c.watcher]->waitEvents(now.sequence, 5000);
                port[c.watcher]->events(&now);
            }
            seen = now.*c.counter != before.*c.counter;
        });
        ASSERT_TRUE(rig::WaitFor([&] { return Sleepers(c.watcher) == 1; })) << "the client sleeps";
        c.cause();
        watcher.join();
        EXPECT_TRUE(seen);
        receive(1, 1, 50);  // whatever arrived
    }
}

// A wait for modem-line changes wakes for its own lines and sleeps on
// through everything else (the null-modem cable: the far RTS is CTS here,
// the far DTR is DSR and DCD).
TEST_F(Streaming, EventsWakeAModemWaitForItsOwnLinesOnly) {
    make(4, false);
    configure(0, "115200,8N1");
    configure(1, "115200,8N1");
    uint8_t mcr = 0;
    ASSERT_EQ(port[0]->modemControl(&mcr), qm::Status::Ok);
    bool rts = mcr & kMcrRts, dtr = mcr & kMcrDtr;

    std::atomic<bool> done{false};
    qm::Status st = qm::Status::Timeout;
    uint8_t msr = 0;
    std::thread waiter([&] {
        st = port[1]->waitModemChange(kMsrDsr | kMsrDcd, 10000, &msr);
        done = true;
    });
    ASSERT_TRUE(rig::WaitFor([&] { return Sleepers(1) == 1; })) << "the waiter sleeps";
    qm::Port::Events before;
    ASSERT_TRUE(port[1]->events(&before));
    ASSERT_EQ(port[0]->setRts(!rts), qm::Status::Ok);  // CTS only
    ASSERT_TRUE(rig::WaitFor([&] {
        qm::Port::Events e;
        return port[1]->events(&e) && e.ctsChanges != before.ctsChanges;
    })) << "the CTS change is counted";
    ASSERT_TRUE(rig::WaitFor([&] { return Sleepers(1) == 1 || done; }));
    EXPECT_FALSE(done) << "a CTS change does not end a wait for DSR and DCD";
    ASSERT_EQ(port[0]->setDtr(!dtr), qm::Status::Ok);
    waiter.join();
    EXPECT_EQ(st, qm::Status::Ok);
    EXPECT_EQ((msr & kMsrDsr) != 0, !dtr) << "the MSR after the change";
    qm::Port::Events after;
    ASSERT_TRUE(port[1]->events(&after));
    EXPECT_EQ(after.dsrChanges - before.dsrChanges, 1u);
    EXPECT_EQ(after.dcdChanges - before.dcdChanges, 1u);
    EXPECT_EQ(after.ctsChanges - before.ctsChanges, 1u);

    // Nothing changes: the wait ends at its time-out.
    EXPECT_EQ(port[1]->waitModemChange(kMsrRi, 30, &msr), qm::Status::Timeout);
}

// The generic board's 16550A has no automatic flow control: the driver
// holds the sender itself. A reader that stops for 5 s while 20000 bytes
// come loses none of them: the ring reaches its hold mark, RTS drops, the
// sending port's driver sees CTS off and stops feeding its UART; all of it
// moves on once the reader comes back.
TEST_F(Streaming, The16550ABoardHoldsAStoppedReaderWithRtsCts) {
    genericPorts = 4;
    make(0, false);
    configure(0, "115200,8N1", kHandshakeRts | kHandshakeCts);
    configure(1, "115200,8N1", kHandshakeRts | kHandshakeCts);
    auto data = Pattern(20000, 23);
    std::thread writer([&] { EXPECT_EQ(port[0]->writeAll(data.data(), data.size(), 30000), qm::Status::Ok); });
    auto got = receive(1, 3000);
    ASSERT_TRUE(rig::WaitFor([&] { return SenderHeld(1); }, 10000)) << "RTS never dropped";
    ASSERT_TRUE(rig::WaitFor([&] { return StoppedBy(0, kStoppedByCts); }, 10000)) << "the sender never saw CTS off";
    {
        auto l = r->machine->lock();
        EXPECT_FALSE(r->machine->uart(0, 1).rtsOut());
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the reader stops
    auto rest = receive(1, data.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    writer.join();
    expectIntact(1, got, data);
    auto l = r->machine->lock();
    EXPECT_TRUE(r->machine->uart(0, 1).rtsOut()) << "RTS up again once the ring drained";
}

// XON/XOFF done by the driver on the 16550A, both ways: a ring at its hold
// mark sends XOFF and a drained one XON (the sender obeys them in its
// interrupt routine), and an XOFF a client sends stops the far port's
// transmitter until its XON. The flow characters themselves are not data.
TEST_F(Streaming, The16550ABoardDoesXonXoffBothWays) {
    genericPorts = 4;
    make(0, false);
    configure(0, "115200,8N1", 0, 1);
    configure(1, "115200,8N1", 0, 1);
    auto data = Pattern(20000, 29);
    for (auto& b : data) {
        if (b == 0x11 || b == 0x13) b = 0x55;  // data must not look like flow characters
    }
    {
        SCOPED_TRACE("a filling ring holds the sender");
        std::thread writer([&] { EXPECT_EQ(port[0]->writeAll(data.data(), data.size(), 30000), qm::Status::Ok); });
        ASSERT_TRUE(rig::WaitFor([&] { return SenderHeld(1); }, 10000)) << "no XOFF sent";
        ASSERT_TRUE(rig::WaitFor([&] { return StoppedBy(0, kStoppedByXoff); }, 10000)) << "the sender did not obey XOFF";
        uint32_t held = 0;
        ASSERT_EQ(port[1]->rxCount(&held), qm::Status::Ok);
        // Nothing more comes while held: what was on its way is in the ring.
        ASSERT_TRUE(rig::WaitFor([&] {
            uint32_t now = 0, later = 0;
            port[1]->rxCount(&now);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            port[1]->rxCount(&later);
            return now == later;
        }));
        ASSERT_EQ(port[1]->rxCount(&held), qm::Status::Ok);
        EXPECT_LE(held, kRingSize) << "held within the ring";
        auto got = receive(1, data.size());
        writer.join();
        expectIntact(1, got, data);  // flow characters taken as data would show here too
    }
    {
        SCOPED_TRACE("a client's XOFF and XON");
        uint8_t xoff = 0x13, xon = 0x11;
        uint32_t taken = 0;
        ASSERT_EQ(port[1]->writeSome(&xoff, 1, &taken), qm::Status::Ok);
        ASSERT_TRUE(rig::WaitFor([&] { return StoppedBy(0, kStoppedByXoff); }));
        auto some = Pattern(300, 31);
        for (auto& b : some) {
            if (b == 0x11 || b == 0x13) b = 0x55;
        }
        ASSERT_EQ(port[0]->writeSome(some.data(), some.size(), &taken), qm::Status::Ok);
        uint8_t buf[64];
        uint32_t k = 0;
        std::vector<uint8_t> early;
        while (port[1]->read(buf, sizeof buf, 200, &k) == qm::Status::Ok) early.insert(early.end(), buf, buf + k);
        EXPECT_TRUE(early.empty()) << early.size() << " bytes went out after XOFF";
        ASSERT_EQ(port[1]->writeSome(&xon, 1, &taken), qm::Status::Ok);
        auto got = receive(1, some.size() - early.size());
        early.insert(early.end(), got.begin(), got.end());
        EXPECT_TRUE(early == some);
    }
}
