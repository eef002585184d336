// The RS-485 pair of the simulated machine, at register level on a manual
// clock: who drives and who hears in each transceiver mode, two drivers at
// once, a driver cut before its last stop bit, and the Modbus RTU device.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/machine.h"

namespace {

constexpr int DATA = 0, IER = 1, FCR = 2, LCR = 3, MCR = 4, LSR = 5;
constexpr uint8_t kLsrDataReady = 0x01, kLsrFraming = 0x08, kLsrErrors = 0x1E;
constexpr uint16_t kDivisor19200 = 48;  // 14745600 Hz / 16 / 19200
constexpr uint64_t kCharNs = 10 * 1'000'000'000ull / 19200;

class Rs485 : public ::testing::Test {
protected:
    void SetUp() override {
        sim::MachineOptions o;
        o.manualClock = true;
        m = std::make_unique<sim::Machine>(o);
        m->addBoard(sim::BoardConfig{});  // model 4: UARTs with automatic direction control
    }
    uint32_t reg(int port, int offset) { return m->board(0).uartBase + 8u * port + offset; }
    void out(int port, int offset, uint8_t v) { m->ioWrite8(reg(port, offset), v); }
    uint8_t in(int port, int offset) { return m->ioRead8(reg(port, offset)); }
    void after(uint64_t ns) { m->advanceTo(m->now() + ns); }
    void local(uint32_t off, int port, bool on) {
        uint32_t at = m->board(0).localBase + off;
        uint8_t v = m->ioRead8(at);
        m->ioWrite8(at, static_cast<uint8_t>(on ? v | (1u << port) : v & ~(1u << port)));
    }
    // mode 0 RS-232, 2 two-wire (receiver off while sending), 3 receiver on.
    void setup(int port, int mode, bool autoDirection = true, uint16_t divisor = kDivisor19200) {
        out(port, LCR, 0x80);
        out(port, DATA, static_cast<uint8_t>(divisor));
        out(port, IER, static_cast<uint8_t>(divisor >> 8));
        out(port, LCR, 0xBF);
        out(port, IER, autoDirection ? 0x08 : 0x00);  // FCTR
        out(port, LCR, 0x03);
        out(port, FCR, 0x07);
        local(0x6C, port, mode == 2 || mode == 3);
        local(0x70, port, mode != 2);
    }
    void send(int port, const std::string& s) {
        for (char c : s) out(port, DATA, static_cast<uint8_t>(c));
    }
    // What the port's receiver holds, and the error bits it saw.
    std::string take(int port, uint8_t* errors = nullptr) {
        std::string got;
        uint8_t seen = 0;
        for (uint8_t lsr; (lsr = in(port, LSR)) & kLsrDataReady;) {
            seen |= lsr;
            got.push_back(static_cast<char>(in(port, DATA)));
        }
        seen |= in(port, LSR);
        if (errors) *errors = seen & kLsrErrors;
        return got;
    }

    std::unique_ptr<sim::Machine> m;
};

TEST_F(Rs485, WhoHearsWhatInEachTransceiverMode) {
    // Port 0 sends; ports 1-3 listen in the modes of the table. A port in
    // RS-232 on the pair neither drives nor hears it.
    struct Case {
        int senderMode, listenerMode;
        bool listenerHears, senderHearsItself;
    };
    const Case cases[] = {
        {2, 2, true, false}, {2, 3, true, false}, {3, 2, true, true}, {3, 3, true, true},
        {2, 0, false, false}, {0, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.senderMode) + " -> " + std::to_string(c.listenerMode));
        SetUp();
        ASSERT_EQ(m->wire(0, 0, "rs485:plant"), "");
        ASSERT_EQ(m->wire(0, 1, "rs485:plant"), "");
        setup(0, c.senderMode);
        setup(1, c.listenerMode);
        send(0, "poll");
        after(6 * kCharNs);
        uint8_t errors = 0;
        EXPECT_EQ(take(1, &errors), c.listenerHears ? "poll" : "");
        EXPECT_EQ(errors, 0);
        EXPECT_EQ(take(0), c.senderHearsItself ? "poll" : "");
    }
}

TEST_F(Rs485, TheUartDrivesFromItsFirstStartBitToItsLastStopBit) {
    ASSERT_EQ(m->wire(0, 0, "rs485:plant"), "");
    setup(0, 2);
    uint64_t t0 = m->now();
    EXPECT_EQ(in(0, MCR) & 0x02, 0);
    send(0, "abc");
    // The direction output is RTS: on while the three characters go, back to
    // back, and off at the end of the last stop bit whatever MCR says.
    auto& u = m->uart(0, 0);
    after(kCharNs / 2);
    EXPECT_TRUE(u.rtsOut());
    m->advanceTo(t0 + 3 * kCharNs - 1000);
    EXPECT_TRUE(u.rtsOut());
    m->advanceTo(t0 + 3 * kCharNs + 1000);
    EXPECT_FALSE(u.rtsOut());
}

TEST_F(Rs485, TwoDriversAtOnceGiveErrorsAtEveryReceiver) {
    for (int p = 0; p < 3; ++p) ASSERT_EQ(m->wire(0, p, "rs485:plant"), "");
    setup(0, 3);
    setup(1, 3);
    setup(2, 2);
    send(0, "AAAA");
    after(kCharNs / 3);  // the second driver starts a third of a character later
    send(1, "\x55\x55\x55\x55");
    after(8 * kCharNs);
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        uint8_t errors = 0;
        std::string got = take(p, &errors);
        EXPECT_TRUE(errors != 0 || (got != "AAAA" && got != "UUUU")) << got;
    }
}

TEST_F(Rs485, SoftwareDirectionDroppedEarlyCutsTheLastCharacter) {
    // Without FCTR bit 3 the transceiver follows RTS as software sets it.
    // RTS off half-way through the last character leaves its last bits at
    // mark: the receiver reads a wrong character (or none). Off after the
    // stop bit, everything arrives.
    for (bool early : {true, false}) {
        SCOPED_TRACE(early ? "early" : "in time");
        SetUp();
        ASSERT_EQ(m->wire(0, 0, "rs485:plant"), "");
        ASSERT_EQ(m->wire(0, 1, "rs485:plant"), "");
        setup(0, 2, false);
        setup(1, 2);
        out(0, MCR, 0x02);  // RTS on: the driver enabled
        send(0, std::string(2, '\0'));  // zeros: the cut leaves ones where they were
        after(early ? kCharNs + kCharNs / 2 : 2 * kCharNs + 1000);
        out(0, MCR, 0x00);
        after(3 * kCharNs);
        uint8_t errors = 0;
        std::string got = take(1, &errors);
        if (early) {
            EXPECT_TRUE(got.size() < 2 || got[1] != '\0' || errors) << "the cut character arrived whole";
        } else {
            EXPECT_EQ(got, std::string(2, '\0'));
            EXPECT_EQ(errors, 0);
        }
    }
}

TEST_F(Rs485, AMasterThatKeepsItsDriverOnMissesTheStartOfTheReply) {
    // Port 0 a master on software direction, port 1 answers at once. With
    // the receiver off while the driver is on (two-wire), the master hears
    // only what starts after it drops RTS; in the echo mode it hears all.
    for (int masterMode : {2, 3}) {
        SCOPED_TRACE(masterMode);
        SetUp();
        ASSERT_EQ(m->wire(0, 0, "rs485:plant"), "");
        ASSERT_EQ(m->wire(0, 1, "rs485:plant"), "");
        setup(0, masterMode, false);
        setup(1, 2);
        out(0, MCR, 0x02);
        send(0, "?");
        after(kCharNs + 1000);
        take(0);  // its own request, in the echo mode
        send(1, "reply");  // the slave answers at once, 5 characters
        after(2 * kCharNs + kCharNs / 2);
        out(0, MCR, 0x00);  // the master lets go of the pair 2.5 characters in
        after(5 * kCharNs);
        EXPECT_EQ(take(0), masterMode == 2 ? "ly" : "reply");
    }
}

TEST_F(Rs485, SoftwareDirectionWithRtsOffDrivesNothing) {
    ASSERT_EQ(m->wire(0, 0, "rs485:plant"), "");
    ASSERT_EQ(m->wire(0, 1, "rs485:plant"), "");
    setup(0, 2, false);
    setup(1, 2);
    send(0, "lost");
    after(6 * kCharNs);
    EXPECT_EQ(take(1), "");
}

// Modbus RTU frames with their CRC.
std::string WithCrc(std::vector<uint8_t> b) {
    uint16_t crc = 0xFFFF;
    for (uint8_t x : b) {
        crc ^= x;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    b.push_back(static_cast<uint8_t>(crc));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return std::string(b.begin(), b.end());
}

TEST_F(Rs485, ModbusDevicesAnswerTheirOwnAddressOnly) {
    ASSERT_EQ(m->wire(0, 0, "rs485:plant"), "");
    ASSERT_EQ(m->addDevice("plant=modbus:17:19200,8N1"), "");
    ASSERT_EQ(m->addDevice("plant=modbus:18:19200,8N1:2"), "");
    setup(0, 2);
    struct Case {
        std::string request, reply;
    };
    const Case cases[] = {
        // read 2 holding registers at 200 (register i starts as i)
        {WithCrc({17, 3, 0, 200, 0, 2}), WithCrc({17, 3, 4, 0, 200, 0, 201})},
        // write one, then read it back as an input register
        {WithCrc({18, 6, 0, 5, 0x12, 0x34}), WithCrc({18, 6, 0, 5, 0x12, 0x34})},
        {WithCrc({18, 4, 0, 5, 0, 1}), WithCrc({18, 4, 2, 0x12, 0x34})},
        // write several
        {WithCrc({17, 16, 0, 1, 0, 2, 4, 0, 7, 0, 8}), WithCrc({17, 16, 0, 1, 0, 2})},
        {WithCrc({17, 3, 0, 1, 0, 2}), WithCrc({17, 3, 4, 0, 7, 0, 8})},
        // exceptions: a function it lacks, an address beyond the bank, a bad count
        {WithCrc({17, 5, 0, 1, 0xFF, 0}), WithCrc({17, 0x85, 1})},
        {WithCrc({17, 3, 0x27, 0x0F, 0, 2}), WithCrc({17, 0x83, 2})},
        {WithCrc({17, 3, 0, 0, 0, 0}), WithCrc({17, 0x83, 3})},
        // nobody answers: another address, a bad CRC, a broadcast
        {WithCrc({19, 3, 0, 0, 0, 1}), ""},
        {std::string("\x11\x03\x00\x00\x00\x01\x00\x00", 8), ""},
        {WithCrc({0, 6, 0, 9, 0, 1}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.request));
        send(0, c.request);
        after((c.request.size() + 40) * kCharNs + 5'000'000);
        uint8_t errors = 0;
        EXPECT_EQ(take(0, &errors), c.reply);
        EXPECT_EQ(errors, 0);
    }
}

TEST_F(Rs485, ADeviceAtOtherFramingIsHeardAsErrors) {
    ASSERT_EQ(m->wire(0, 0, "rs485:plant"), "");
    ASSERT_EQ(m->addDevice("plant=modbus:17"), "");  // 19200,8E1, the Modbus default
    setup(0, 2);                                      // the port at 8N1
    send(0, WithCrc({17, 3, 0, 0, 0, 1}));
    after(60 * kCharNs);
    EXPECT_EQ(take(0), "") << "a request read with parity errors is nobody's";
}

TEST_F(Rs485, BadDevicesAreRefusedInOneLine) {
    ASSERT_EQ(m->wire(0, 0, "rs485:plant"), "");
    ASSERT_EQ(m->addDevice("plant=modbus:17"), "");
    for (const char* bad : {"plant=modbus:0", "plant=modbus:248", "plant=modbus:17", "plant=modbus:x",
                            "plant=modbus:5:19200,9N1", "plant=gizmo:1", "plant", "=modbus:1"}) {
        std::string e = m->addDevice(bad);
        EXPECT_NE(e, "") << bad;
        EXPECT_EQ(e.find('\n'), std::string::npos) << bad;
    }
    std::vector<std::string> notes;
    EXPECT_EQ(m->checkBuses(&notes), "");
    ASSERT_EQ(m->addDevice("lonely=modbus:1"), "");
    EXPECT_NE(m->checkBuses(&notes), "") << "a device on a pair no port is on";
}

}  // namespace

namespace {

TEST_F(Rs485, APtyDropIsAProgramOnThePair) {
    std::string link = ::testing::TempDir() + "rs485-drop-" + std::to_string(getpid());
    ASSERT_EQ(m->wire(0, 0, "rs485:plant"), "");
    ASSERT_EQ(m->addDevice("plant=pty:" + link + ":19200,8N1"), "");
    setup(0, 2);
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    // Two frames with silence between: two bursts, each in one read.
    for (const std::string& frame : {std::string("first"), std::string("second")}) {
        send(0, frame);
        after((frame.size() + 2) * kCharNs);
        std::string got;
        for (int i = 0; i < 500 && got.size() < frame.size(); ++i) {
            char buf[64];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            else usleep(1000);
        }
        EXPECT_EQ(got, frame);
    }
    // What the program writes goes onto the pair.
    ASSERT_EQ(write(fd, "reply", 5), 5);
    std::string heard;
    for (int i = 0; i < 500 && heard.size() < 5; ++i) {
        after(kCharNs);
        heard += take(0);
        usleep(1000);
    }
    EXPECT_EQ(heard, "reply");
    close(fd);
}

}  // namespace
