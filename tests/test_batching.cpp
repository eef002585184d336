// The simulated machine runs a pair of ports on a cable many characters at
// a time between the moments their interrupts may change. A driver must not
// be able to tell: the same traffic with batching on and off gives the same
// register values at the same moments, the same interrupt rises, the same
// counters and the same capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/vcd.h"

namespace {

constexpr int DATA = 0, IER = 1, IIR = 2, FCR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6;
constexpr uint32_t kIrq = 5;
constexpr uint64_t kUs = 1000;

// How each port of the 8-port board is set up; ports 2k and 2k+1 share a
// cable.
struct PortSetup {
    uint16_t divisor;
    uint8_t lcr;
    uint8_t efr;
    uint8_t rxTrigger, txTrigger;
};
const PortSetup kPorts[8] = {
    // 921600 with RTS/CTS and the driver's trigger levels.
    {1, 0x03, 0xC0, 124, 16}, {1, 0x03, 0xC0, 124, 16},
    // Rates 3 % apart, 7E1 into 8N1: each receiver samples bit by bit.
    {32, 0x1A, 0x00, 32, 0}, {33, 0x03, 0x00, 32, 0},
    // Agreeing ends without flow control (overruns when not served);
    // port 4's pins are captured for a while.
    {2, 0x03, 0x00, 32, 8}, {2, 0x03, 0x00, 32, 8},
    // XON/XOFF both ways.
    {4, 0x03, 0x0A, 16, 0}, {4, 0x03, 0x0A, 16, 0},
};

struct Outcome {
    std::vector<std::string> log;  // every read, with its time, and every rise
    std::vector<std::string> counters;
    std::string capture;
    uint64_t batched = 0;
};

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A driver-like program on one machine: an interrupt routine run whenever
// the line rises (sometimes late, sometimes with a small budget), and
// between interrupts writes, modem and break changes, enables. All choices
// come from one seeded generator and the values read, so two machines that
// behave the same make the same choices.
Outcome Drive(bool batching, uint32_t seed, int rounds, const std::string& capturePath) {
    sim::MachineOptions o;
    o.manualClock = true;
    o.noScheduler = true;
    o.batching = batching;
    sim::Machine m(o);
    sim::BoardConfig c;
    c.model = 4;
    c.irq = kIrq;
    m.addBoard(c);
    for (int p = 0; p < 8; p += 2) {
        EXPECT_EQ(m.wire(0, p, "null-modem:0." + std::to_string(p + 1)), "");
    }
    const uint32_t base = m.board(0).uartBase;
    Outcome run;
    auto log = [&](const char* what, int port, int reg, unsigned value) {
        char line[96];
        std::snprintf(line, sizeof line, "%llu %s p%d r%d %02x", static_cast<unsigned long long>(m.now()), what,
                      port, reg, value);
        run.log.push_back(line);
    };
    auto out = [&](int p, int reg, uint8_t v) { m.ioWrite8(base + 8u * p + reg, v); };
    auto in = [&](int p, int reg) {
        uint8_t v = m.ioRead8(base + 8u * p + reg);
        log("in", p, reg, v);
        return v;
    };

    for (int p = 0; p < 8; ++p) {
        const PortSetup& s = kPorts[p];
        out(p, LCR, 0x80);
        out(p, DATA, static_cast<uint8_t>(s.divisor));
        out(p, IER, static_cast<uint8_t>(s.divisor >> 8));
        out(p, LCR, 0xBF);
        out(p, 4, 0x11);  // XON1
        out(p, 6, 0x13);  // XOFF1
        out(p, 1, 0x30);  // trigger levels from TRG
        out(p, 0, s.rxTrigger);
        if (s.txTrigger) {
            out(p, 1, 0xB0);
            out(p, 0, s.txTrigger);
        }
        out(p, 2, s.efr);
        out(p, LCR, s.lcr);
        out(p, FCR, 0x07);
        out(p, MCR, 0x0B);
        out(p, IER, 0x0F);
    }
    m.ioWrite8(m.board(0).bridgeBase + 0xC0, 0xFF);  // every port's interrupt gate

    std::mt19937 rng(seed);
    std::unique_ptr<sim::VcdCapture> capture;
    const int captureFrom = rounds / 8, captureTo = rounds / 2;
    uint64_t t = m.now();
    for (int round = 0; round < rounds; ++round) {
        if (round == captureFrom) {
            std::string error;
            capture = sim::VcdCapture::Open(capturePath, "port0_4", 64 << 20, &error);
            EXPECT_TRUE(capture) << error;
            EXPECT_EQ(m.setProbe(0, 4, capture.get()), "");
        }
        if (round == captureTo && capture) {
            EXPECT_EQ(m.setProbe(0, 4, nullptr), "");
            capture->finish(m.now());
            capture.reset();
        }
        uint32_t pick = rng() % 100;
        // Time runs until the interrupt rises, or for a while; now and then
        // for long (a late service: FIFOs fill, overrun, time out).
        uint64_t span = pick < 3 ? 2000 * kUs : (rng() % 300 + 1) * kUs;
        uint64_t stopped = m.advanceUntilIrq(t + span, kIrq);
        bool rose = stopped < t + span;
        t = stopped;
        bool up = m.irqLevel(kIrq);
        log(rose ? "rise" : "level", 0, 0, up);
        if (up && pick >= 10) {
            int budget = pick < 20 ? 4 : 256;
            uint8_t status = m.ioRead8(base + sim::kBoardStatusOffset);
            log("status", 0, 0, status);
            for (int p = 0; p < 8; ++p) {
                if (!(status & (1u << p))) continue;
                for (int k = 0; k < 4; ++k) {
                    uint8_t iir = in(p, IIR);
                    uint8_t cause = iir & 0x0F;
                    if (cause & 0x01) break;
                    if (cause == 0x06) {
                        in(p, LSR);
                    } else if (cause == 0x04 || cause == 0x0C) {
                        for (int n = 0; n < budget && (in(p, LSR) & 0x01); ++n) in(p, DATA);
                    } else if (cause == 0x02) {
                        int burst = static_cast<int>(rng() % 120);
                        for (int n = 0; n < burst; ++n) out(p, DATA, static_cast<uint8_t>(rng()));
                    } else {
                        in(p, MSR);
                    }
                }
            }
            continue;
        }
        // Between interrupts: what a program does to its ports.
        int p = static_cast<int>(rng() % 8);
        uint32_t what = rng() % 100;
        if (what < 50) {
            if (in(p, LSR) & 0x20) {
                int burst = static_cast<int>(rng() % 64 + 1);
                for (int n = 0; n < burst; ++n) out(p, DATA, static_cast<uint8_t>(rng()));
            }
        } else if (what < 60) {
            out(p, MCR, static_cast<uint8_t>(0x08 | (rng() & 3)));  // RTS and DTR by hand
        } else if (what < 64) {
            out(p, LCR, static_cast<uint8_t>(kPorts[p].lcr | 0x40));  // a break for a while
            t = m.advanceUntilIrq(t + (rng() % 50 + 1) * kUs, kIrq);
            out(p, LCR, kPorts[p].lcr);
        } else if (what < 70) {
            out(p, IER, static_cast<uint8_t>(rng() & 0x0F));
        } else if (what < 72) {
            out(p, MCR, 0x1B);  // loopback for a moment
            t = m.advanceUntilIrq(t + (rng() % 30 + 1) * kUs, kIrq);
            out(p, MCR, 0x0B);
        } else {
            out(p, IER, 0x0F);
            in(p, MSR);
        }
    }
    m.advanceTo(t + 5000 * kUs);
    {
        auto lock = m.lock();
        for (int p = 0; p < 8; ++p) {
            const sim::Uart& u = m.uart(0, p);
            char line[128];
            std::snprintf(line, sizeof line, "p%d overruns %llu lost %llu rx %d tx %d looped-lost %llu", p,
                          static_cast<unsigned long long>(u.rxOverruns()),
                          static_cast<unsigned long long>(u.txLost()), u.rxLevel(), u.txLevel(),
                          static_cast<unsigned long long>(u.lineLostInLoopback()));
            run.counters.push_back(line);
        }
    }
    run.capture = ReadFile(capturePath);
    run.batched = m.batchedEvents();
    return run;
}

TEST(Batching, ADriverSeesTheSameWithBatchingOnAndOff) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::string on = ::testing::TempDir() + "batching_on.vcd", off = ::testing::TempDir() + "batching_off.vcd";
        Outcome a = Drive(true, seed, 20000, on);
        Outcome b = Drive(false, seed, 20000, off);
        unlink(on.c_str());
        unlink(off.c_str());
        // The traffic is worth comparing: much ran in batches, and the ports
        // saw data, causes of every kind and trouble.
        EXPECT_GT(a.batched, 100000u);
        EXPECT_EQ(b.batched, 0u);
        EXPECT_GT(a.log.size(), 100000u);
        EXPECT_GT(a.capture.size(), 10000u);
        size_t n = std::min(a.log.size(), b.log.size());
        size_t first = n;
        for (size_t i = 0; i < n && first == n; ++i) {
            if (a.log[i] != b.log[i]) first = i;
        }
        ASSERT_EQ(first, n) << "first difference, on: " << a.log[first] << ", off: " << b.log[first];
        EXPECT_EQ(a.log.size(), b.log.size());
        EXPECT_EQ(a.counters, b.counters);
        EXPECT_TRUE(a.capture == b.capture) << "the captures differ";
    }
}

}  // namespace
