// The RFC 2217 session against a recorded serial side: what a client's
// bytes make the line do, what the client is answered, and hostile input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/rfc2217.h"
#include "tests/rfc2217_side.h"

namespace {

using namespace rfc2217;

constexpr char IAC = '\xff', SB = '\xfa', SE = '\xf0', WILL = '\xfb', DO = '\xfd';

struct Rig {
    FakeSide side;
    std::string net;   // what the session sent to the client
    std::string line;  // the client's data for the line
    Session session{&side, [this](const char* d, size_t n) { net.append(d, n); },
                     [this](const uint8_t* d, size_t n) { line.append(reinterpret_cast<const char*>(d), n); }};
    Rig() {
        session.start();
        feed(std::string{IAC, WILL, char(kComPortOption)});
        net.clear();
    }
    void feed(const std::string& bytes) { session.received(bytes.data(), bytes.size()); }
    // A COM-PORT-OPTION subnegotiation from the client.
    void sb(const std::string& body) { feed(std::string{IAC, SB, char(kComPortOption)} + body + std::string{IAC, SE}); }
    static std::string Answer(const std::string& body) {
        return std::string{IAC, SB, char(kComPortOption)} + body + std::string{IAC, SE};
    }
};

TEST(Rfc2217, OffersBinarySgaAndComPortAndSendsTheLinesOnceAgreed) {
    FakeSide side;
    std::string net;
    Session s(&side, [&](const char* d, size_t n) { net.append(d, n); }, [](const uint8_t*, size_t) {});
    s.modemState(kModemCts | kModemDsr);
    s.start();
    for (std::string offer : {std::string{IAC, WILL, 0}, std::string{IAC, DO, 0}, std::string{IAC, WILL, 3},
                              std::string{IAC, DO, 3}, std::string{IAC, DO, char(kComPortOption)}}) {
        EXPECT_NE(net.find(offer), std::string::npos);
    }
    EXPECT_FALSE(s.comPort());
    net.clear();
    std::string will{IAC, WILL, char(kComPortOption)};
    s.received(will.data(), will.size());
    EXPECT_TRUE(s.comPort());
    EXPECT_EQ(net, Rig::Answer({char(kNotifyModemState + kServerOffset), char(kModemCts | kModemDsr)}));
}

TEST(Rfc2217, EachSettingIsAnsweredWithWhatIsInForce) {
    struct Row {
        const char* what;
        std::string request, answer;
    } rows[] = {
        {"a rate the line takes", {1, 0, 0, '\x38', '\x40'}, {101, 0, 0, '\x38', '\x40'}},        // 14400
        {"a rate it cannot make", {1, 0, '\x0e', 0, 0}, {101, 0, 0, '\x25', '\x80'}},              // 917504 -> 9600
        {"the rate asked for", {1, 0, 0, 0, 0}, {101, 0, 0, '\x25', '\x80'}},
        {"a rate with an IAC byte", {1, 0, 0, IAC, 1}, {101, 0, 0, IAC, 1}},                       // 65281
        {"7 data bits", {2, 7}, {102, 7}},
        {"9 data bits", {2, 9}, {102, 8}},
        {"even parity", {3, 3}, {103, 3}},
        {"parity 6", {3, 6}, {103, 1}},
        {"two stop bits", {4, 2}, {104, 2}},
        {"RTS/CTS", {5, 3}, {105, 3}},
        {"the flow asked for", {5, 0}, {105, 1}},
        {"inbound XON/XOFF", {5, 15}, {105, 15}},
        {"break on", {5, 5}, {105, 5}},
        {"DTR off", {5, 9}, {105, 9}},
        {"RTS asked for", {5, 10}, {105, 11}},
        {"control 99", {5, 99}, {105, 1}},
        {"the line-state mask", {10, '\x1e'}, {110, '\x1e'}},
        {"purge both", {12, 3}, {112, 3}},
        {"the signature asked for", {0}, {100, 'q', 'u', 'i', 'l', 'l', 'm', 'a', 'r'}},
    };
    for (const Row& r : rows) {
        Rig rig;
        // IAC inside a subnegotiation travels doubled.
        std::string body;
        for (char c : r.request) body += c == IAC ? std::string{IAC, IAC} : std::string(1, c);
        std::string answer;
        for (char c : r.answer) answer += c == IAC ? std::string{IAC, IAC} : std::string(1, c);
        rig.sb(body);
        EXPECT_EQ(rig.net, Rig::Answer(answer)) << r.what;
    }
}

TEST(Rfc2217, MalformedRequestsChangeNothingAndAreNotAnswered) {
    const std::vector<std::string> bodies = {
        {},                  // no command
        {1, 0, 0},           // a rate of 3 bytes
        {1, 0, 0, 0, 0, 0},  // of 5
        {2},                 // data size without a value
        {3, 1, 1},           // parity with two
        {5},                 // control without a value
        {12, 4},             // purge 4
        {12, 0},
        {'\x42', 1},         // unknown command
    };
    for (const std::string& body : bodies) {
        Rig rig;
        rig.sb(body);
        EXPECT_EQ(rig.net, "") << "body of " << body.size();
        EXPECT_TRUE(rig.side.calls.empty());
        EXPECT_EQ(rig.side.s.baud, 9600u);
    }
}

// Beyond what the Telnet library holds of one subnegotiation, the whole
// of it is dropped, fed at once or a byte at a time: none of it reaches
// the line, and data after its end does.
TEST(Rfc2217, AnOversizedSubnegotiationNeverReachesTheLine) {
    for (size_t chunk : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
        SCOPED_TRACE(chunk);
        Rig rig;
        std::string bytes = std::string{IAC, SB, char(kComPortOption), 1} + std::string(20000, 'A') +
                            std::string{IAC, SE} + "after";
        for (size_t at = 0; at < bytes.size(); at += chunk) rig.feed(bytes.substr(at, chunk));
        EXPECT_EQ(rig.line, "after");
        EXPECT_FALSE(rig.session.failed());
        EXPECT_EQ(rig.side.s.baud, 9600u);
    }
}

TEST(Rfc2217, DataIsTransparentBothWays) {
    Rig rig;
    // IAC IAC is one 0xFF of data; a NOP and an unknown option in between are not data.
    rig.feed(std::string{'a', IAC, IAC, 'b', IAC, '\xf1', '\r', '\0', IAC, WILL, 24, 'c'});
    EXPECT_EQ(rig.line, (std::string{'a', IAC, 'b', '\r', '\0', 'c'}));
    rig.net.clear();
    const uint8_t out[] = {0x00, 0xFF, 0x0D, 0x0A};
    rig.session.send(out, sizeof out);
    EXPECT_EQ(rig.net, (std::string{'\0', IAC, IAC, '\r', '\n'}));
}

TEST(Rfc2217, ModemAndLineNotificationsFollowTheClientsMasks) {
    Rig rig;
    rig.session.modemState(kModemCts | kModemDsr);  // was 0: CTS and DSR rose
    EXPECT_EQ(rig.net, Rig::Answer({107, char(kModemCts | kModemDsr | kModemDeltaCts | kModemDeltaDsr)}));
    rig.net.clear();
    rig.session.modemState(kModemCts | kModemDsr);
    EXPECT_EQ(rig.net, "") << "nothing changed";
    rig.sb({11, char(kModemCts | kModemDeltaCts)});  // only CTS, please
    rig.net.clear();
    rig.session.modemState(kModemCts);  // DSR fell: not asked for
    EXPECT_EQ(rig.net, "");
    rig.session.modemState(0);          // CTS fell
    EXPECT_EQ(rig.net, Rig::Answer({107, char(kModemDeltaCts)}));
    rig.net.clear();
    rig.session.lineErrors(kLineFraming);
    EXPECT_EQ(rig.net, "") << "the line-state mask starts empty";
    rig.sb({10, char(kLineFraming | kLineBreak)});
    rig.net.clear();
    rig.session.lineErrors(kLineFraming | kLineParity);
    EXPECT_EQ(rig.net, Rig::Answer({106, char(kLineFraming)}));
}

TEST(Rfc2217, SuspendAndResumeAndPurgeReachTheSide) {
    Rig rig;
    rig.sb({8});
    EXPECT_TRUE(rig.session.suspended());
    rig.sb({9});
    EXPECT_FALSE(rig.session.suspended());
    rig.sb({12, 1});
    rig.sb({12, 2});
    EXPECT_EQ(rig.side.calls, (std::vector<std::string>{"purgeR", "purgeT"}));
}

// Whatever arrives, the session neither crashes nor lets the side see a
// value out of range.
TEST(Rfc2217, RandomBytesNeverBreakTheSession) {
    uint32_t x = 12345;
    for (int round = 0; round < 200; ++round) {
        Rig rig;
        std::string junk;
        for (int i = 0; i < 400; ++i) {
            x = x * 1664525u + 1013904223u;
            uint8_t b = static_cast<uint8_t>(x >> 24);
            // Lean on the bytes that matter.
            if ((x & 7) == 0) b = 0xFF;
            if ((x & 15) == 1) b = kComPortOption;
            if ((x & 15) == 2) b = 0xFA;
            junk += static_cast<char>(b);
        }
        rig.feed(junk);
        EXPECT_GE(rig.side.s.dataBits, 5);
        EXPECT_LE(rig.side.s.dataBits, 8);
        EXPECT_GE(rig.side.s.parity, kParityNone);
        EXPECT_LE(rig.side.s.parity, kParitySpace);
        EXPECT_GE(rig.side.s.stopSize, kStopOne);
        EXPECT_LE(rig.side.s.stopSize, kStopOneAndHalf);
        EXPECT_GT(rig.side.s.baud, 0u);
    }
}

}  // namespace
