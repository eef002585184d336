// Register-level tests of the simulated UART, with no driver code: the
// machine's clock is driven by hand, ports are wired as the tests need.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sim/machine.h"

namespace {

constexpr int DATA = 0, IER = 1, IIR = 2, FCR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SPR = 7;
constexpr uint64_t kMs = 1000000;

// Two UARTs of one board on a null-modem cable, time in hand.
class UartPair : public ::testing::Test {
protected:
    void make(int model, const std::string& line = "null-modem:0.1") {
        sim::MachineOptions o;
        o.manualClock = true;
        m = std::make_unique<sim::Machine>(o);
        sim::BoardConfig c;
        c.model = model;
        m->addBoard(c);
        ASSERT_EQ(m->wire(0, 0, line), "");
    }
    void SetUp() override { make(4); }

    uint32_t reg(int port, int offset) { return m->board(0).uartBase + 8u * port + offset; }
    void out(int port, int offset, uint8_t v) { m->ioWrite8(reg(port, offset), v); }
    uint8_t in(int port, int offset) { return m->ioRead8(reg(port, offset)); }
    void at(uint64_t ns) { m->advanceTo(ns); }
    uint64_t now() { return m->now(); }

    // Baud from divisor, framing from LCR, FIFOs on.
    void setup(int port, uint16_t divisor, uint8_t lcr = 0x03, uint8_t fcr = 0x07) {
        out(port, LCR, 0x80);
        out(port, DATA, static_cast<uint8_t>(divisor));
        out(port, IER, static_cast<uint8_t>(divisor >> 8));
        out(port, LCR, lcr);
        out(port, FCR, fcr);
    }
    void enhanced(int port, int offset, uint8_t v) {
        uint8_t lcr = in(port, LCR);
        out(port, LCR, 0xBF);
        out(port, offset, v);
        out(port, LCR, lcr);
    }

    // XON1 0x11, XOFF1 0x13, the programmed trigger table with a receive
    // trigger of 8, and EFR.
    void flowSetup(int port, uint8_t efr) {
        uint8_t lcr = in(port, LCR);
        out(port, LCR, 0xBF);
        out(port, 4, 0x11);
        out(port, 6, 0x13);
        out(port, 1, 0x30);
        out(port, 0, 8);
        out(port, 2, efr);
        out(port, LCR, lcr);
    }

    std::unique_ptr<sim::Machine> m;
};

TEST_F(UartPair, RegistersReadBackThroughTheirBanks) {
    out(0, LCR, 0x80);
    out(0, DATA, 0x60);
    out(0, IER, 0x01);
    EXPECT_EQ(in(0, DATA), 0x60) << "DLL with DLAB set";
    EXPECT_EQ(in(0, IER), 0x01) << "DLM with DLAB set";
    out(0, LCR, 0xBF);
    out(0, 2, 0xD0);   // EFR
    out(0, 4, 0x11);   // XON1
    out(0, 6, 0x13);   // XOFF1
    out(0, 1, 0x30);   // FCTR
    EXPECT_EQ(in(0, 2), 0xD0);
    EXPECT_EQ(in(0, 4), 0x11);
    EXPECT_EQ(in(0, 6), 0x13);
    EXPECT_EQ(in(0, 1), 0x30);
    out(0, LCR, 0x1B);
    EXPECT_EQ(in(0, LCR), 0x1B);
    out(0, MCR, 0x0B);
    EXPECT_EQ(in(0, MCR), 0x0B);
    out(0, SPR, 0x5A);
    EXPECT_EQ(in(0, SPR), 0x5A);
    EXPECT_EQ(m->uart(0, 0).divisor(), 0x0160);
    EXPECT_EQ(m->uart(0, 0).efr(), 0xD0);
}

// What the tools show as a port's set-up comes from the registers alone.
TEST_F(UartPair, SetupTextNamesTheLineTheRegistersMake) {
    struct Row {
        uint16_t divisor;
        uint8_t lcr, efr;
        const char* text;
    } rows[] = {
        {8, 0x03, 0x00, "115200,8N1"},       {1, 0x1A, 0xC0, "921600,7E1 rtscts"},
        {16, 0x0F, 0x00, "57600,8O2"},       {96, 0x2B, 0x00, "9600,8M1"},
        {96, 0x3B, 0x00, "9600,8S1"},        {384, 0x04, 0x00, "2400,5N1.5"},
        {16, 0x03, 0x0A, "57600,8N1 xonxoff"}, {15, 0x03, 0x00, "61440,8N1"},
    };
    for (const Row& r : rows) {
        setup(0, r.divisor, r.lcr);
        enhanced(0, 2, r.efr);
        EXPECT_EQ(m->uart(0, 0).setupText(), r.text) << r.divisor << " " << int(r.lcr);
    }
    out(0, LCR, 0x83);
    EXPECT_EQ(m->uart(0, 0).setupText(), "") << "divisor latch open";
}

TEST_F(UartPair, ByteCrossesTheCableInOneCharacterTime) {
    setup(0, 96);  // 9600 bit/s at 14745600 Hz: 10 bits = 1.0417 ms
    setup(1, 96);
    uint64_t t0 = now();
    out(0, DATA, 0x41);
    at(t0 + 1 * kMs);
    EXPECT_EQ(in(1, LSR) & 0x01, 0) << "arrived before a whole character time";
    at(t0 + 1 * kMs + 100000);
    ASSERT_EQ(in(1, LSR) & 0x01, 0x01) << "not there after 1.1 ms";
    EXPECT_EQ(in(1, DATA), 0x41);
}

TEST_F(UartPair, TransmitterEmptyRaisedOnIerEdgeAndClearedByIirOrThr) {
    setup(0, 1);
    EXPECT_EQ(in(0, IIR), 0xC1) << "FIFO bits set, nothing pending";
    out(0, IER, 0x0F);
    EXPECT_EQ(in(0, IIR), 0xC2) << "0 -> 1 edge of ETBEI with an empty FIFO";
    EXPECT_EQ(in(0, IIR), 0xC1) << "reading IIR cleared it";
    out(0, IER, 0x00);
    out(0, IER, 0x0F);
    EXPECT_EQ(in(0, IIR) & 0x0F, 0x02) << "the restart the driver relies on";
    out(0, IER, 0x00);
    out(0, IER, 0x0F);
    out(0, DATA, 0x55);  // moves on into the shift register at once
    out(0, DATA, 0x56);  // stays in the FIFO
    EXPECT_NE(in(0, IIR) & 0x0F, 0x02) << "writing THR cleared it";
}

TEST_F(UartPair, WriteIntoFullTransmitFifoIsLostAndCounted) {
    make(1, "none");  // kind 3: 64-byte FIFO
    setup(0, 144, 0x03, 0xC7);
    for (int i = 0; i < 65; ++i) out(0, DATA, static_cast<uint8_t>(i));  // 1 shifting + 64 held
    EXPECT_EQ(m->uart(0, 0).txLost(), 0u);
    out(0, DATA, 0xEE);
    EXPECT_EQ(m->uart(0, 0).txLost(), 1u);
    EXPECT_EQ(m->uart(0, 0).txLevel(), 64);
}

TEST_F(UartPair, ReceiveTriggerAndCharacterTimeout) {
    make(1);
    setup(0, 1, 0x03, 0xC7);  // 1382400 bit/s: fast enough to send 60 bytes quickly
    setup(1, 1, 0x03, 0xC7);  // kind 3, receive trigger 56
    out(1, IER, 0x01);
    for (int i = 0; i < 3; ++i) out(0, DATA, static_cast<uint8_t>(i));
    uint64_t charNs = static_cast<uint64_t>(m->uart(0, 1).charNs());
    at(now() + 4 * charNs);  // all three have arrived
    EXPECT_EQ(in(1, IIR), 0xC1) << "below trigger, no time-out yet";
    at(now() + 3 * charNs);
    EXPECT_EQ(in(1, IIR), 0xC1) << "silence shorter than four character times";
    at(now() + 2 * charNs);
    EXPECT_EQ(in(1, IIR), 0xCC) << "character time-out";
    in(1, DATA);
    EXPECT_EQ(in(1, IIR), 0xC1) << "reading RBR clears the time-out";
    for (int i = 0; i < 60; ++i) out(0, DATA, static_cast<uint8_t>(i));
    at(now() + 70 * charNs);
    EXPECT_EQ(in(1, IIR), 0xC4) << "received data at the trigger level";
}

TEST_F(UartPair, OverrunLosesTheNewByteAndClearsOnLsrRead) {
    make(1, "loopback");
    setup(0, 1, 0x03, 0xC7);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 40; ++i) out(0, DATA, static_cast<uint8_t>(i));
        at(now() + 50 * static_cast<uint64_t>(m->uart(0, 0).charNs()));
    }
    EXPECT_EQ(m->uart(0, 0).rxLevel(), 64);
    EXPECT_EQ(m->uart(0, 0).rxOverruns(), 16u);
    EXPECT_EQ(in(0, LSR) & 0x02, 0x02);
    EXPECT_EQ(in(0, LSR) & 0x02, 0x00) << "overrun clears on read";
    EXPECT_EQ(in(0, DATA), 0) << "the FIFO kept the oldest bytes";
}

TEST_F(UartPair, InterruptPriorityLadderWithAllFourSourcesPending) {
    setup(1, 96);
    out(1, IER, 0x0F);  // transmitter empty pending from here on
    m->advanceTo(now() + kMs);
    {
        auto lock = m->lock();
        auto& u = m->uart(0, 1);
        u.injectReceived(m->now(), 0x7F, true, false, false);  // an error at the top
        for (uint8_t v = 1; v < 8; ++v) u.injectReceived(m->now(), v, false, false, false);
    }
    setup(0, 96);
    out(0, MCR, 0x02);  // the far RTS rises: a CTS change
    struct Step {
        uint8_t iir;
        const char* clearedBy;
        std::function<void()> clear;
    };
    const Step ladder[] = {
        {0xC6, "reading LSR", [&] { in(1, LSR); }},
        {0xC4, "reading below the trigger level", [&] { in(1, DATA); }},
        {0xC2, "reading IIR", [] {}},
        {0xC0, "reading MSR", [&] { in(1, MSR); }},
        {0xC1, "", [] {}},
    };
    for (const auto& step : ladder) {
        EXPECT_EQ(in(1, IIR), step.iir) << "then cleared by " << step.clearedBy;
        step.clear();
    }
}

TEST_F(UartPair, ErrorsShowOnlyWithTheirByteAtTheTop) {
    setup(1, 96);
    {
        auto lock = m->lock();
        auto& u = m->uart(0, 1);
        u.injectReceived(m->now(), 0x41, false, false, false);
        u.injectReceived(m->now(), 0x42, true, false, false);
        u.injectReceived(m->now(), 0x43, false, false, false);
        u.injectReceived(m->now(), 0x00, false, false, true);
    }
    // LSR before each read of RBR (data ready 01, parity 04, break 10,
    // error in FIFO 80), a second LSR read, then the byte that comes out.
    struct Row {
        uint8_t lsr, again, byte;
    };
    const Row rows[] = {
        {0x81, 0x81, 0x41},  // a clean byte on top, a bad one behind it
        {0x85, 0x81, 0x42},  // parity with its byte, cleared by the read
        {0x81, 0x81, 0x43},  // the break still waits behind
        {0x91, 0x81, 0x00},  // break with its zero byte
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.byte));
        EXPECT_EQ(in(1, LSR) & 0x9D, r.lsr);
        EXPECT_EQ(in(1, LSR) & 0x9D, r.again);
        EXPECT_EQ(in(1, DATA), r.byte);
    }
    EXPECT_EQ(in(1, LSR) & 0x9D, 0x00) << "no errored byte left: bit 7 clears";
}

TEST_F(UartPair, OverrunWithoutFifoShowsTheNewBytesErrors) {
    setup(1, 96, 0x03, 0x00);  // FIFOs off: one holding register
    {
        auto lock = m->lock();
        auto& u = m->uart(0, 1);
        u.injectReceived(m->now(), 0x11, true, false, false);
    }
    EXPECT_EQ(in(1, LSR) & 0x06, 0x04) << "the first byte's parity error";
    {
        auto lock = m->lock();
        m->uart(0, 1).injectReceived(m->now(), 0x22, false, true, false);
    }
    EXPECT_EQ(in(1, LSR) & 0x0E, 0x0A) << "overrun, and the new byte's framing error";
    EXPECT_EQ(in(1, DATA), 0x22);
}

TEST_F(UartPair, ModemDeltasInterruptAndClearOnRead) {
    setup(0, 96);
    setup(1, 96);
    out(1, IER, 0x08);
    in(1, MSR);
    out(0, MCR, 0x03);  // DTR and RTS on: the far end sees DSR, DCD and CTS
    EXPECT_EQ(in(1, IIR), 0xC0) << "modem status interrupt";
    uint8_t msr = in(1, MSR);
    EXPECT_EQ(msr & 0xB0, 0xB0) << "CTS, DSR, DCD active";
    EXPECT_EQ(msr & 0x0B, 0x0B) << "their delta bits";
    EXPECT_EQ(in(1, MSR) & 0x0F, 0) << "deltas clear on read";
    EXPECT_EQ(in(1, IIR), 0xC1);
}

TEST_F(UartPair, LoopbackWiresEachOutputToItsInputAndCutsTheLineOff) {
    setup(0, 96);
    setup(1, 96);
    struct Row {
        uint8_t mcr, msr;
        const char* what;
    };
    const Row rows[] = {
        {0x02, 0x10, "RTS to CTS"},
        {0x01, 0x20, "DTR to DSR"},
        {0x04, 0x40, "OUT1 to RI"},
        {0x08, 0x80, "OUT2 to DCD"},
    };
    for (const auto& r : rows) {
        out(1, MCR, 0x10 | r.mcr);
        EXPECT_EQ(in(1, MSR) & 0xF0, r.msr) << r.what;
        out(1, MCR, 0x10);
        EXPECT_EQ(in(1, MSR) & 0xF0, 0) << r.what;
    }
    out(1, MCR, 0x10 | 0x04);
    EXPECT_EQ(in(1, MSR) & 0x04, 0) << "no TERI on RI's leading edge";
    out(1, MCR, 0x10);
    EXPECT_EQ(in(1, MSR) & 0x04, 0x04) << "TERI on its trailing edge";
    // The far end's characters are cut off; the port's own come back.
    out(0, DATA, 0x55);
    out(1, DATA, 0x3C);
    at(now() + 2 * kMs);
    EXPECT_EQ(in(1, DATA), 0x3C);
    EXPECT_EQ(in(1, LSR) & 0x01, 0) << "only its own character arrived";
    EXPECT_EQ(m->uart(0, 1).lineLostInLoopback(), 1u);
    EXPECT_EQ(in(0, LSR) & 0x01, 0) << "nothing left on the external line";
    // A transmitter held by auto-CTS goes as soon as loopback raises CTS.
    out(1, MCR, 0x00);
    enhanced(1, 2, 0x90);  // auto-CTS; the far RTS is low
    out(1, DATA, 0x5A);
    at(now() + 2 * kMs);
    EXPECT_EQ(in(0, LSR) & 0x01, 0) << "held";
    out(1, MCR, 0x10 | 0x02);  // loopback, RTS on: CTS on inside the part
    at(now() + 2 * kMs);
    EXPECT_EQ(in(1, LSR) & 0x01, 0x01) << "sent and looped back";
    EXPECT_EQ(in(1, DATA), 0x5A);
}

TEST_F(UartPair, AutoCtsHoldsTheTransmitter) {
    setup(0, 96);
    setup(1, 96);
    enhanced(0, 2, 0x90);  // EFR: enhanced + auto-CTS; the far RTS is low
    out(0, DATA, 0x21);
    at(now() + 5 * kMs);
    EXPECT_EQ(in(1, LSR) & 0x01, 0) << "held while CTS is inactive";
    out(1, MCR, 0x02);  // far end raises RTS
    at(now() + 2 * kMs);
    ASSERT_EQ(in(1, LSR) & 0x01, 0x01);
    EXPECT_EQ(in(1, DATA), 0x21);
}

TEST_F(UartPair, AutoRtsDropsAtTriggerAndReturnsWhenDrained) {
    setup(0, 1);
    setup(1, 1);
    enhanced(1, 2, 0x50);  // receiver: enhanced + auto-RTS
    enhanced(1, 1, 0x30);  // programmed trigger table
    enhanced(1, 0, 8);     // TRG: receive trigger 8
    out(1, MCR, 0x02);
    enhanced(0, 2, 0x90);  // sender: auto-CTS
    for (int i = 0; i < 20; ++i) out(0, DATA, static_cast<uint8_t>(i));
    at(now() + 40 * static_cast<uint64_t>(m->uart(0, 0).charNs()));
    int level = m->uart(0, 1).rxLevel();
    EXPECT_GE(level, 8);
    EXPECT_LE(level, 10) << "the sender stopped within a character or two of the trigger";
    EXPECT_EQ(in(0, MSR) & 0x10, 0) << "sender sees CTS low";
    std::vector<uint8_t> got;
    for (int round = 0; round < 10 && got.size() < 20; ++round) {
        while (in(1, LSR) & 1) got.push_back(in(1, DATA));
        at(now() + 40 * static_cast<uint64_t>(m->uart(0, 0).charNs()));
    }
    ASSERT_EQ(got.size(), 20u) << "RTS returned as the FIFO drained, nothing lost";
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(UartPair, InBandXonXoffHaltsAndResumesAndIsNotStored) {
    setup(0, 1);
    setup(1, 1);
    for (int p : {0, 1}) flowSetup(p, 0x1A);  // enhanced, transmit and receive XON1/XOFF1
    for (int i = 0; i < 30; ++i) out(0, DATA, static_cast<uint8_t>(0x40 + i));
    at(now() + 60 * static_cast<uint64_t>(m->uart(0, 0).charNs()));
    int level = m->uart(0, 1).rxLevel();
    EXPECT_GE(level, 8);
    EXPECT_LE(level, 11);
    EXPECT_TRUE(m->uart(0, 0).txHeldByXoff());
    EXPECT_EQ(m->uart(0, 0).rxLevel(), 0) << "XOFF was taken, not stored";
    std::vector<uint8_t> got;
    while (got.size() < 30) {
        while (in(1, LSR) & 1) got.push_back(in(1, DATA));
        at(now() + 20 * static_cast<uint64_t>(m->uart(0, 0).charNs()));
        if (now() > 1000 * kMs) break;
    }
    ASSERT_EQ(got.size(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(got[i], 0x40 + i);
}

TEST_F(UartPair, AFifoResetOrDisableLetsAHeldSenderGo) {
    struct Case {
        const char* what;
        uint8_t efr;  // receiver's flow control
        uint8_t fcr;  // what the receiver's driver writes
    };
    const Case cases[] = {
        {"auto-RTS, receive FIFO reset", 0x50, 0x03},
        {"auto-RTS, FIFOs disabled", 0x50, 0x00},
        {"XON/XOFF, receive FIFO reset", 0x1A, 0x03},
        {"XON/XOFF, FIFOs disabled", 0x1A, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(4);
        setup(0, 1);
        setup(1, 1);
        flowSetup(0, 0x92);  // sender: auto-CTS, XON/XOFF recognised
        flowSetup(1, c.efr);
        out(1, MCR, 0x02);
        for (int i = 0; i < 20; ++i) out(0, DATA, static_cast<uint8_t>(0x40 + i));
        at(now() + 40 * static_cast<uint64_t>(m->uart(0, 0).charNs()));
        bool held = (in(0, MSR) & 0x10) == 0 || m->uart(0, 0).txHeldByXoff();
        ASSERT_TRUE(held) << "the sender is held by the receiver's full FIFO";
        out(1, FCR, c.fcr);
        EXPECT_TRUE(m->uart(0, 1).rtsOut()) << "RTS back up at once";
        // XON takes one character to arrive (the sender's next character
        // is then still on its way).
        at(now() + 3 * static_cast<uint64_t>(m->uart(0, 0).charNs()) / 2);
        EXPECT_FALSE(m->uart(0, 0).txHeldByXoff()) << "XON sent";
    }
}

// The line into a full FIFO waits for the port's service for as long as the
// host keeps the service from running (however long a loaded or virtual
// host takes to wake it); it runs out only once a whole service run that
// began well after the FIFO filled has left it full.
TEST_F(UartPair, AFullFifoHoldsItsSenderUntilTheServiceHasHadItsChance) {
    for (bool serviceReads : {true, false}) {
        SCOPED_TRACE(serviceReads ? "the service reads" : "the service leaves the FIFO full");
        make(4);
        setup(0, 1);
        setup(1, 1);
        out(1, IER, 0x01);
        m->ioWrite8(m->board(0).bridgeBase + 0xC0, 0x02);  // port 1's interrupt gate
        // The line's interrupt thread: woken, but kept from its run until
        // the test lets it go, as a host that does not schedule it.
        std::atomic<bool> cancelled{false};
        std::mutex gm;
        std::condition_variable gcv;
        int runsAllowed = 0, runsDone = 0;
        std::thread service([&] {
            while (m->waitIrq(5, &cancelled)) {
                std::unique_lock<std::mutex> g(gm);
                gcv.wait(g, [&] { return runsAllowed > runsDone || cancelled; });
                if (cancelled) break;
                g.unlock();
                m->beginService();
                if (serviceReads) {
                    while (m->ioRead8(reg(1, LSR)) & 1) m->ioRead8(reg(1, DATA));
                }
                m->endService();
                g.lock();
                ++runsDone;
                gcv.notify_all();
            }
        });
        auto runOnce = [&] {
            std::unique_lock<std::mutex> g(gm);
            ++runsAllowed;
            gcv.notify_all();
            gcv.wait(g, [&] { return runsDone == runsAllowed; });
        };
        for (;;) {  // the thread is there (not yet running: the host's business)
            auto l = m->lock();
            if (m->uart(0, 1).interruptRouted()) break;
            l.unlock();
            std::this_thread::yield();
        }
        uint64_t ch = static_cast<uint64_t>(m->uart(0, 0).charNs());
        for (int i = 0; i < 100; ++i) out(0, DATA, static_cast<uint8_t>(i));
        at(now() + 50 * ch);
        for (int i = 0; i < 40; ++i) out(0, DATA, static_cast<uint8_t>(i));
        at(now() + 300 * kMs);  // six hold times without a service run
        {
            auto l = m->lock();
            EXPECT_EQ(m->uart(0, 1).rxOverruns(), 0u) << "held while the service never ran";
            EXPECT_EQ(m->uart(0, 1).rxLevel(), 128);
            EXPECT_GT(m->uart(0, 0).txLevel(), 0) << "the sender still has bytes";
        }
        EXPECT_EQ(m->inputHolds(0, 1), 1u);
        runOnce();
        at(now() + 100 * ch);
        {
            auto l = m->lock();
            if (serviceReads) {
                EXPECT_EQ(m->uart(0, 1).rxOverruns(), 0u);
                EXPECT_EQ(m->uart(0, 0).txLevel(), 0) << "the sender went on from the read";
            } else {
                EXPECT_GT(m->uart(0, 1).rxOverruns(), 0u) << "a run that left it full ends the hold";
            }
        }
        {
            std::lock_guard<std::mutex> g(gm);
            cancelled = true;
        }
        gcv.notify_all();
        m->wakeIrqWaiters();
        service.join();
    }
}

TEST_F(UartPair, BreakReachesTheFarReceiverAsBreakInterrupt) {
    setup(0, 96);
    setup(1, 96);
    out(0, LCR, 0x43);
    at(now() + 3 * kMs);
    uint8_t lsr = in(1, LSR);
    EXPECT_EQ(lsr & 0x19, 0x19) << "data ready, framing, break";
    EXPECT_EQ(in(1, DATA), 0x00);
    out(0, LCR, 0x03);
}

// The line as a sender drives it, worked out here from the bit timing
// alone: frames back to back from `t0`, each lasting the sender's frame
// time in whole nanoseconds, and an optional break (space) from `breakFrom`
// to `breakTo`.
struct Waveform {
    struct Frame {
        double start;
        uint8_t value;
    };
    double bit = 0;
    int data = 8;
    int parity = 0;  // LCR bits 3-5
    std::vector<Frame> frames;
    double breakFrom = -1, breakTo = -1;

    int level(double t) const {
        if (t >= breakFrom && t < breakTo) return 0;
        for (const Frame& f : frames) {
            if (t < f.start) break;
            int k = static_cast<int>(std::floor((t - f.start) / bit));
            if (k == 0) return 0;
            if (k <= data) return (f.value >> (k - 1)) & 1;
            if ((parity & 1) && k == data + 1) {
                if (parity & 4) return (parity & 2) ? 0 : 1;
                int ones = __builtin_popcount(f.value & ((1u << data) - 1)) & 1;
                return (parity & 2) ? ones : !ones;
            }
        }
        return 1;
    }
};

struct Received {
    uint8_t value;
    uint8_t errors;  // LSR: 0x04 parity, 0x08 framing, 0x10 break
    uint64_t at;     // enters the FIFO (middle of the stop bit)
    bool operator==(const Received&) const = default;
};

// A 16550 receiver, tick by tick of its 16x clock: a start bit seen at the
// first tick finding space is checked 8 ticks on and each later bit 16
// ticks apart; a stop bit at space is a framing error (and the next frame's
// start bit), every sample at space a break, after which the line must
// return to mark before the next start.
std::vector<Received> Sample16x(const Waveform& w, double rxBit, int data, int parity, double until) {
    const double tick = rxBit / 16;
    const long end = static_cast<long>(until / tick);
    const int stopIndex = 1 + data + (parity & 1);
    std::vector<Received> out;
    long n = 0;
    while (n < end) {
        if (w.level(n * tick) == 1) {
            ++n;
            continue;
        }
        long first = n;
        bool checkStart = true;
        for (;;) {
            auto at = [&](int bitIndex) { return w.level((first + 8 + 16 * bitIndex) * tick); };
            if (checkStart && at(0) == 1) {
                n = first + 8;
                break;
            }
            uint8_t value = 0;
            bool allZero = true;
            for (int i = 0; i < data; ++i) {
                value |= static_cast<uint8_t>(at(1 + i) << i);
                allZero = allZero && at(1 + i) == 0;
            }
            bool parityError = false;
            if (parity & 1) {
                int p = at(1 + data);
                allZero = allZero && p == 0;
                int want = (parity & 4) ? ((parity & 2) ? 0 : 1)
                                        : ((__builtin_popcount(value) & 1) ^ ((parity & 2) ? 0 : 1));
                parityError = p != want;
            }
            long s = first + 8 + 16 * stopIndex;
            int stop = w.level(s * tick);
            bool brk = allZero && stop == 0;
            uint8_t errors = static_cast<uint8_t>((parityError && !brk ? 0x04 : 0) |
                                                  (stop == 0 ? 0x08 : 0) | (brk ? 0x10 : 0));
            out.push_back({value, errors, static_cast<uint64_t>(std::ceil(s * tick))});
            n = s;
            if (stop == 1) break;
            if (brk) {
                while (n < end && w.level(n * tick) == 0) ++n;
                break;
            }
            first = s - 8;  // the low stop bit is the next start bit
            checkStart = false;
        }
    }
    return out;
}

struct LineCase {
    const char* what;
    uint16_t txDivisor;
    uint8_t txLcr;
    uint16_t rxDivisor;
    uint8_t rxLcr;
    bool clean;         // every byte arrives intact and without errors
    bool whole;         // the ends agree: characters are taken whole as they end
    bool withBreak;     // 'A', a break of three frames, then 'B'
};

// Sender and receiver settings against what a 16550 samples: the same
// characters, errors and arrival times (so the receiver's own pace).
TEST_F(UartPair, ReceiversSampleTheLineAtTheirOwnRateAndFraming) {
    const LineCase cases[] = {
        {"same 8N1", 100, 0x03, 100, 0x03, true, true, false},
        {"rates 1 % apart", 100, 0x03, 101, 0x03, true, true, false},
        {"rates 3 % apart", 100, 0x03, 103, 0x03, true, false, false},
        {"rates 12 % apart", 100, 0x03, 112, 0x03, false, false, false},
        {"115200 into 9600", 8, 0x03, 96, 0x03, false, false, false},
        {"9600 into 115200", 96, 0x03, 8, 0x03, false, false, false},
        {"7N1 into 8N1", 100, 0x02, 100, 0x03, false, false, false},
        {"8N1 into 8E1", 100, 0x03, 100, 0x1B, false, false, false},
        {"8N2 into 8N1", 100, 0x07, 100, 0x03, true, true, false},
        {"same 7E2", 100, 0x1E, 100, 0x1E, true, true, false},
        {"break between two characters", 100, 0x03, 100, 0x03, false, true, true},
    };
    std::mt19937 rng(7);
    std::vector<uint8_t> message;
    for (char ch : std::string("Hello, world")) message.push_back(static_cast<uint8_t>(ch));
    while (message.size() < 96) message.push_back(static_cast<uint8_t>(rng()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make(4);
        setup(0, c.txDivisor, c.txLcr);
        setup(1, c.rxDivisor, c.rxLcr);
        at(1000);  // an arbitrary phase against the receiver's clock
        const sim::Uart& tx = m->uart(0, 0);
        Waveform w;
        w.bit = tx.bitNs();
        w.data = 5 + (c.txLcr & 3);
        w.parity = (c.txLcr >> 3) & 7;
        const double frameNs = static_cast<double>(std::llround(tx.charNs()));
        std::vector<uint8_t> sent = c.withBreak ? std::vector<uint8_t>{'A'} : message;
        double t = static_cast<double>(now());
        for (uint8_t b : sent) {
            out(0, DATA, b);
            w.frames.push_back({t, static_cast<uint8_t>(b & ((1u << w.data) - 1))});
            t += frameNs;
        }
        if (c.withBreak) {
            at(static_cast<uint64_t>(t + frameNs));
            w.breakFrom = static_cast<double>(now());
            out(0, LCR, static_cast<uint8_t>(c.txLcr | 0x40));
            at(now() + 3 * static_cast<uint64_t>(frameNs));
            w.breakTo = static_cast<double>(now());
            out(0, LCR, c.txLcr);
            at(now() + static_cast<uint64_t>(frameNs));
            w.frames.push_back({static_cast<double>(now()), 'B'});
            out(0, DATA, 'B');
            t = static_cast<double>(now()) + frameNs;
        }
        const sim::Uart& rx = m->uart(0, 1);
        double until = t + 3 * rx.charNs();
        auto expected = Sample16x(w, rx.bitNs(), 5 + (c.rxLcr & 3), (c.rxLcr >> 3) & 7, until);

        // Each character arrives when the sampling says, not before. One
        // taken whole arrives as the sender's frame ends, up to a bit and
        // a half after the middle of the receiver's stop bit.
        const uint64_t late = c.whole ? static_cast<uint64_t>(2 * rx.bitNs()) : 0;
        std::vector<Received> got;
        for (const Received& e : expected) {
            if (e.at > now() + 2) {
                at(e.at - 2);
                ASSERT_EQ(in(1, LSR) & 0x01, 0) << "nothing before " << e.at;
            }
            at(std::max(now(), e.at + 1 + late));
            uint8_t lsr = in(1, LSR);
            ASSERT_EQ(lsr & 0x01, 0x01) << "a character by " << e.at;
            got.push_back({in(1, DATA), static_cast<uint8_t>(lsr & 0x1C), e.at});
        }
        at(static_cast<uint64_t>(until));
        EXPECT_EQ(in(1, LSR) & 0x01, 0) << "no more characters than sampled";
        EXPECT_EQ(got, expected);

        std::vector<Received> intact;
        for (size_t i = 0; i < sent.size(); ++i) {
            intact.push_back({static_cast<uint8_t>(sent[i] & ((1u << w.data) - 1)), 0, 0});
        }
        auto stripTimes = [](std::vector<Received> v) {
            for (auto& r : v) r.at = 0;
            return v;
        };
        if (c.clean) EXPECT_EQ(stripTimes(got), intact);
        else EXPECT_NE(stripTimes(got), intact);
        if (c.withBreak) {
            ASSERT_EQ(expected.size(), 3u);
            EXPECT_EQ(expected[1].value, 0);
            EXPECT_EQ(expected[1].errors, 0x18) << "break and framing";
            EXPECT_EQ(expected[2].value, 'B');
        }
        if (c.txDivisor == 8 && c.rxDivisor == 96) {
            // About one character for every twelve sent, at 9600's pace,
            // with framing errors among them.
            EXPECT_NEAR(static_cast<double>(expected.size()), sent.size() / 12.0, 2.0);
            EXPECT_TRUE(std::any_of(expected.begin(), expected.end(),
                                    [](const Received& r) { return r.errors & 0x08; }));
        }
    }
}

// The commodity 16550A on its own, from its data sheet: a 16-byte FIFO,
// the FCR trigger levels 1/4/8/14, and no enhanced bank behind LCR 0xBF,
// so no EFR and no automatic flow control.
class Uart16550A : public ::testing::Test {
protected:
    static constexpr uint32_t kClock = 1843200;
    Uart16550A() : u(1, kClock) {}
    void SetUp() override {
        u.write(LCR, 0x80, t);
        u.write(DATA, 1, t);  // 115200 bit/s
        u.write(IER, 0, t);
        u.write(LCR, 0x03, t);
        u.write(IER, 0x01, t);  // received data
    }
    // `n` characters arriving back to back from now on, 8N1 at 115200.
    void arrive(int n) {
        sim::LineChar c;
        c.bitNs = 1e9 / 115200;
        for (int i = 0; i < n; ++i) {
            t += static_cast<uint64_t>(10 * c.bitNs);
            c.value = static_cast<uint8_t>(next++);
            u.receive(t, c);
        }
        u.step(t);
    }
    sim::Uart u;
    uint64_t t = 1000;
    int next = 0;
};

TEST_F(Uart16550A, TriggerLevelsOfItsFcrAndASixteenByteFifo) {
    struct Case {
        uint8_t fcr;
        int trigger;
    };
    for (const Case& c : {Case{0x07, 1}, Case{0x47, 4}, Case{0x87, 8}, Case{0xC7, 14}}) {
        SCOPED_TRACE(c.trigger);
        u.write(FCR, c.fcr, t);  // FIFOs on and emptied, this trigger
        if (c.trigger > 1) {
            arrive(c.trigger - 1);
            EXPECT_EQ(u.read(IIR, t) & 0x0F, 0x01) << "below the trigger";
        }
        arrive(1);
        EXPECT_EQ(u.read(IIR, t) & 0x0F, 0x04) << "received data at the trigger";
    }
    u.write(FCR, 0xC7, t);
    arrive(17);
    EXPECT_EQ(u.rxLevel(), 16);
    EXPECT_EQ(u.read(LSR, t) & 0x02, 0x02) << "the seventeenth overran";
    EXPECT_EQ(u.read(DATA, t), static_cast<uint8_t>(next - 17)) << "the FIFO kept the oldest";
}

TEST_F(Uart16550A, LcrBfReachesTheDivisorLatchNotAnEnhancedBank) {
    u.write(LCR, 0xBF, t);
    u.write(2, 0xD0, t);  // EFR (auto-CTS, auto-RTS) on an enhanced part; FCR here
    EXPECT_EQ(u.read(DATA, t), 1) << "DLL, as with any LCR bit 7";
    EXPECT_NE(u.read(2, t), 0xD0) << "no EFR to read back";
    u.write(LCR, 0x03, t);
    EXPECT_EQ(u.read(IIR, t) & 0xC0, 0x00) << "the write went to FCR: FIFOs off";
    // Without EFR, nothing holds the transmitter for CTS: it sends.
    u.write(FCR, 0x07, t);
    u.write(DATA, 0x41, t);
    u.step(t + 1000000);
    EXPECT_EQ(u.read(LSR, t + 1000000) & 0x40, 0x40) << "sent with CTS inactive";
}

TEST_F(UartPair, Kind4ProgrammedTriggersAndTransmitInterruptAtSixteen) {
    make(4, "none");
    setup(0, 96);
    out(0, LCR, 0xBF);
    out(0, 1, 0x30);
    out(0, 0, 124);   // receive level
    out(0, 1, 0xB0);
    out(0, 0, 16);    // transmit level
    out(0, LCR, 0x03);
    EXPECT_EQ(m->uart(0, 0).rxTrigger(), 124);
    EXPECT_EQ(m->uart(0, 0).txTrigger(), 16);
    out(0, IER, 0x02);
    in(0, IIR);
    for (int i = 0; i < 60; ++i) out(0, DATA, 0x55);
    uint64_t charNs = static_cast<uint64_t>(m->uart(0, 0).charNs());
    at(now() + 40 * charNs);
    EXPECT_EQ(in(0, IIR) & 0x0F, 0x01) << "still above 16 held";
    at(now() + 5 * charNs);
    EXPECT_EQ(in(0, IIR) & 0x0F, 0x02) << "fell to 16 or fewer";
    EXPECT_LE(m->uart(0, 0).txLevel(), 16);
}

TEST_F(UartPair, AnyRegisterWritesNeverBreakTheModel) {
    std::mt19937 rng(12345);
    for (int i = 0; i < 200000; ++i) {
        int port = static_cast<int>(rng() % 2), off = static_cast<int>(rng() % 8);
        if (rng() % 3 == 0) in(port, off);
        else out(port, off, static_cast<uint8_t>(rng()));
        if (i % 64 == 0) at(now() + (rng() % 2000000));
        ASSERT_LE(m->uart(0, port).rxLevel(), m->uart(0, port).fifoSize());
        ASSERT_LE(m->uart(0, port).txLevel(), m->uart(0, port).fifoSize());
        ASSERT_EQ(m->lateCachedMoment(), "") << "after access " << i;
    }
}

// The machine works out a part's next event and next significant moment
// again only for the parts an access or event reached. Driver-like traffic
// (data in and out, status reads, flow control, breaks) on ends that agree
// and on ends that sample each other bit by bit: no cached moment may ever
// be later than the real one, or an event or an interrupt would come late.
TEST_F(UartPair, CachedMomentsNeverLateUnderDriverTraffic) {
    struct Case {
        const char* what;
        uint16_t divisor0, divisor1;
        uint8_t lcr0, lcr1;
    } cases[] = {
        {"ends that agree", 1, 1, 0x03, 0x03},
        {"rates 3 % apart, 7E1 into 8N1", 32, 33, 0x1A, 0x03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make(4);
        setup(0, c.divisor0, c.lcr0, 0xC7);
        setup(1, c.divisor1, c.lcr1, 0xC7);
        for (int port : {0, 1}) {
            flowSetup(port, 0xD0);  // auto-RTS and auto-CTS
            out(port, MCR, 0x0B);
            out(port, IER, 0x0F);
        }
        std::mt19937 rng(99);
        for (int i = 0; i < 100000; ++i) {
            int port = static_cast<int>(rng() % 2);
            uint32_t pick = rng() % 100;
            uint8_t lcr = port ? c.lcr1 : c.lcr0;
            if (pick < 35) out(port, DATA, static_cast<uint8_t>(rng()));
            else if (pick < 55) in(port, DATA);
            else if (pick < 70) in(port, LSR);
            else if (pick < 78) in(port, IIR);
            else if (pick < 82) in(port, MSR);
            else if (pick < 86) out(port, MCR, static_cast<uint8_t>(0x08 | (rng() & 3)));
            else if (pick < 89) out(port, IER, static_cast<uint8_t>(rng() & 0x0F));
            else if (pick < 90) out(port, LCR, static_cast<uint8_t>(lcr | ((rng() & 1) ? 0x40 : 0)));
            else at(now() + rng() % 40000);
            ASSERT_EQ(m->lateCachedMoment(), "") << "after step " << i;
        }
    }
}

}  // namespace
