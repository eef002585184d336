// Waveform captures read back: a VCD parsed here shows start bits at the
// sender's frame times, a break as long as it was held, and the RTS/CTS
// handshake in the order it happened. No driver code: the machine's clock
// is driven by hand.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "sim/machine.h"
#include "sim/vcd.h"

namespace {

constexpr int DATA = 0, LCR = 3, MCR = 4, FCR = 2;
constexpr uint64_t kMs = 1000000;

// Each signal's changes in time order (ns), from the first stamp on.
struct Trace {
    std::map<std::string, std::vector<std::pair<uint64_t, int>>> changes;
    uint64_t unitNs = 0;
    bool complete = false;  // every line whole, definitions ended

    int valueAt(const std::string& name, uint64_t t) const {
        int v = -1;
        for (auto [when, value] : changes.at(name)) {
            if (when > t) break;
            v = value;
        }
        return v;
    }
    // Start bits: falls of a line at least a frame after the last one.
    std::vector<uint64_t> starts(const std::string& name, uint64_t frameNs) const {
        std::vector<uint64_t> out;
        for (uint64_t f : edges(name, 0)) {
            if (out.empty() || f + frameNs / 20 >= out.back() + frameNs) out.push_back(f);
        }
        return out;
    }
    // Moments `name` went to `value`.
    std::vector<uint64_t> edges(const std::string& name, int value) const {
        std::vector<uint64_t> out;
        int last = -1;
        for (auto [when, v] : changes.at(name)) {
            if (v == value && last != value && last != -1) out.push_back(when);
            last = v;
        }
        return out;
    }
};

Trace ReadVcd(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    Trace t;
    t.complete = !text.empty() && text.back() == '\n' &&
                 text.find("$enddefinitions $end") != std::string::npos;
    std::map<std::string, std::string> names;
    std::istringstream lines(text);
    std::string line;
    uint64_t now = 0;
    bool body = false;
    while (std::getline(lines, line)) {
        std::istringstream w(line);
        std::string a, b, c, d;
        w >> a;
        if (a == "$timescale") {
            w >> b;
            t.unitNs = std::stoull(b);  // "10ns"
        } else if (a == "$var") {
            w >> b >> c >> d;
            std::string name;
            w >> name;
            names[d] = name;
            t.changes[name];
        } else if (a == "$enddefinitions") {
            body = true;
        } else if (body && !a.empty() && a[0] == '#') {
            now = std::stoull(a.substr(1)) * t.unitNs;
        } else if (body && !a.empty() && (a[0] == '0' || a[0] == '1')) {
            t.changes[names.at(a.substr(1))].push_back({now, a[0] - '0'});
        }
    }
    return t;
}

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        sim::MachineOptions o;
        o.manualClock = true;
        m = std::make_unique<sim::Machine>(o);
        m->addBoard(sim::BoardConfig{});
        ASSERT_EQ(m->wire(0, 0, "null-modem:0.1"), "");
        path0 = ::testing::TempDir() + "capture_p0.vcd";
        path1 = ::testing::TempDir() + "capture_p1.vcd";
    }
    void TearDown() override {
        unlink(path0.c_str());
        unlink(path1.c_str());
    }
    uint32_t reg(int port, int offset) { return m->board(0).uartBase + 8u * port + offset; }
    void out(int port, int offset, uint8_t v) { m->ioWrite8(reg(port, offset), v); }
    uint8_t in(int port, int offset) { return m->ioRead8(reg(port, offset)); }
    void at(uint64_t ns) { m->advanceTo(ns); }
    uint64_t now() { return m->now(); }
    void setup(int port, uint16_t divisor) {
        out(port, LCR, 0x80);
        out(port, DATA, static_cast<uint8_t>(divisor));
        out(port, 1, static_cast<uint8_t>(divisor >> 8));
        out(port, LCR, 0x03);
        out(port, FCR, 0x07);
    }
    std::unique_ptr<sim::VcdCapture> capture(int port, const std::string& path,
                                             uint64_t limit = 64 << 20) {
        std::string error;
        auto c = sim::VcdCapture::Open(path, "port0_" + std::to_string(port), limit, &error);
        EXPECT_TRUE(c) << error;
        EXPECT_EQ(m->setProbe(0, port, c.get()), "");
        return c;
    }
    void finish(int port, sim::VcdCapture* c) {
        m->setProbe(0, port, nullptr);
        c->finish(now());
    }

    std::unique_ptr<sim::Machine> m;
    std::string path0, path1;
};

TEST_F(Capture, StartBitsAtFrameTimesAndBreakAsLongAsHeld) {
    setup(0, 8);  // 115200
    setup(1, 8);
    auto c0 = capture(0, path0);
    auto c1 = capture(1, path1);
    at(1 * kMs);
    const uint64_t t0 = now();
    const uint64_t frame = static_cast<uint64_t>(std::llround(m->uart(0, 0).charNs()));
    const double bit = m->uart(0, 0).bitNs();
    for (char ch : std::string("Hello")) out(0, DATA, static_cast<uint8_t>(ch));
    at(t0 + 5 * frame + 2 * frame);  // a gap of two frames
    const uint64_t breakAt = now();
    out(0, LCR, 0x43);
    at(breakAt + 3 * kMs);
    out(0, LCR, 0x03);
    at(now() + 1 * kMs);
    finish(0, c0.get());
    finish(1, c1.get());

    Trace tx = ReadVcd(path0), rx = ReadVcd(path1);
    ASSERT_TRUE(tx.complete);
    ASSERT_EQ(tx.unitNs, 10u);
    // Five start bits, back to back, then the break's fall.
    auto falls = tx.starts("tx", frame);
    ASSERT_EQ(falls.size(), 6u);
    for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(double(falls[i]), double(t0 + i * frame), 10) << i;
    EXPECT_NEAR(double(falls[5]), double(breakAt), 10);
    // 'H' (0x48) least significant bit first: 0 0 0 1 0 0 1 0, one bit each.
    for (int k = 0; k < 8; ++k) {
        uint64_t middle = t0 + static_cast<uint64_t>((1 + k + 0.5) * bit);
        EXPECT_EQ(tx.valueAt("tx", middle), (0x48 >> k) & 1) << "bit " << k;
    }
    // The break holds the line at space for the 3 ms it was on.
    auto rises = tx.edges("tx", 1);
    ASSERT_FALSE(rises.empty());
    EXPECT_NEAR(double(rises.back() - falls.back()), 3.0 * kMs, 20);
    // The far port's rx shows the same line.
    EXPECT_EQ(rx.starts("rx", frame), falls);
}

TEST_F(Capture, HandshakeOrderAndModemLines) {
    setup(0, 8);
    setup(1, 8);
    // Port 1 stops port 0 with RTS (its auto-RTS at a trigger of 8);
    // port 0 holds with auto-CTS.
    for (int port : {0, 1}) {
        uint8_t lcr = in(port, LCR);
        out(port, LCR, 0xBF);
        out(port, 1, 0x30);
        out(port, 0, 8);
        out(port, 2, 0xC0);
        out(port, LCR, lcr);
    }
    out(1, MCR, 0x03);  // DTR and RTS on
    out(0, MCR, 0x03);
    auto c0 = capture(0, path0);
    auto c1 = capture(1, path1);
    at(1 * kMs);
    for (int i = 0; i < 40; ++i) out(0, DATA, 0x55);
    at(now() + 10 * kMs);  // nobody reads port 1: it holds at its trigger
    out(1, MCR, 0x02);     // DTR off
    at(now() + 1 * kMs);
    finish(0, c0.get());
    finish(1, c1.get());

    Trace p0 = ReadVcd(path0), p1 = ReadVcd(path1);
    auto rtsFalls = p1.edges("rts", 0), ctsFalls = p0.edges("cts", 0);
    ASSERT_EQ(rtsFalls.size(), 1u);
    ASSERT_EQ(ctsFalls.size(), 1u);
    EXPECT_EQ(rtsFalls[0], ctsFalls[0]) << "a null-modem cable: RTS is the far CTS";
    // No start bit after CTS fell.
    uint64_t frame = static_cast<uint64_t>(std::llround(m->uart(0, 0).charNs()));
    auto starts = p0.starts("tx", frame);
    size_t after = 0;
    for (uint64_t s : starts) after += s > ctsFalls[0] + frame / 10;
    EXPECT_EQ(after, 0u) << "auto-CTS holds the transmitter";
    EXPECT_EQ(starts.size(), 8u) << "RTS fell as the eighth reached the trigger: no ninth";
    EXPECT_EQ(p0.edges("dsr", 0).size(), 1u) << "the far DTR";
    EXPECT_EQ(p1.edges("dtr", 0).size(), 1u);
}

TEST_F(Capture, SizeLimitStopsWithAValidFile) {
    setup(0, 8);
    setup(1, 8);
    auto c0 = capture(0, path0, 2048);
    at(1 * kMs);
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 100; ++i) out(0, DATA, static_cast<uint8_t>(i * 37));
        at(now() + 10 * kMs);
        while (in(1, 5) & 1) in(1, DATA);
    }
    finish(0, c0.get());
    EXPECT_TRUE(c0->limitReached());
    std::ifstream in(path0, std::ios::ate);
    EXPECT_LE(static_cast<uint64_t>(in.tellg()), 2048u);
    Trace t = ReadVcd(path0);
    EXPECT_TRUE(t.complete);
    EXPECT_FALSE(t.changes.at("tx").empty());
}

}  // namespace
