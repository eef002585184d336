// The client library's text forms: line settings and the rate check.
#include <gtest/gtest.h>

#include "client/client.h"
#include "client/machine_info.h"
#include "tools/term/term_map.h"

namespace {

TEST(LineSettingsText, AcceptedForms) {
    struct C {
        const char* text;
        int32_t baud;
        uint8_t data;
        char parity;
        uint8_t stop;
    };
    const C cases[] = {{"115200,8N1", 115200, 8, 'n', 1}, {"9600", 9600, 8, 'n', 1},
                       {"9600,7E2", 9600, 7, 'e', 2},     {"300,5N1.5", 300, 5, 'n', 3},
                       {"1200,6o1", 1200, 6, 'o', 1},     {"2400,8M1", 2400, 8, 'm', 1},
                       {"2400,8S2", 2400, 8, 's', 2}};
    for (const auto& c : cases) {
        std::string why;
        auto s = qm::ParseLineSettings(c.text, &why);
        ASSERT_TRUE(s) << c.text << ": " << why;
        EXPECT_EQ(s->baudRate, c.baud);
        EXPECT_EQ(s->dataBits, c.data);
        EXPECT_EQ(s->parity, c.parity);
        EXPECT_EQ(s->stopBits, c.stop);
        uint8_t wire[16];
        s->toBytes(wire);
        // The rate is rebuilt from bytes 0 to 3, lowest first: 9600 is 0x2580, so wire[0] is 0x80
        // and wire[1] is 0x25.
        EXPECT_EQ(wire[0] | (wire[1] << 8) | (wire[2] << 16) | (wire[3] << 24), c.baud);
        EXPECT_EQ(wire[4], static_cast<uint8_t>(c.parity));
        EXPECT_EQ(wire[5], c.stop);
        EXPECT_EQ(wire[6], c.data);
        // None of the texts names the flow characters, yet bytes 12 and 13 always carry 0x13 and
        // 0x11.
        EXPECT_EQ(wire[13], 0x11);
        EXPECT_EQ(wire[12], 0x13);
    }
}

TEST(LineSettingsText, RefusedForms) {
    // The refusals are: nothing, no number, no stop bits, 9 data bits, an unknown parity letter, 3
    // stop bits, 2 stop bits with 5 data bits, 1.5 stop bits with 8 data bits, and a negative,
    // overflowing or zero rate.
    for (const char* text : {"", "fast", "115200,8N", "115200,9N1", "115200,8X1", "115200,8N3",
                             "300,5N2", "300,8N1.5", "-9600", "99999999999,8N1", "0,8N1"}) {
        std::string why;
        EXPECT_FALSE(qm::ParseLineSettings(text, &why)) << text;
        // A refusal must also give a reason.
        EXPECT_FALSE(why.empty()) << text;
    }
}

// The same line through every form the tools speak: the text a port's set-up
// is published in, a pty's termios, an RFC 2217 client's set-up.
TEST(LineSettingsForms, EveryFormCarriesTheSameLine) {
    for (const char* text : {"115200,8N1", "9600,7E2 rtscts", "300,5O1.5 xonxoff", "19200,8M1", "57600,6S2",
                             "921600,8E1 rtscts"}) {
        SCOPED_TRACE(text);
        std::string why;
        auto s = qm::ParseDescribedSettings(text, &why);
        ASSERT_TRUE(s) << why;
        // describe() must give back the exact text, so each of these texts is already in the form
        // describe() writes.
        EXPECT_EQ(s->describe(), text);

        // The termios starts raw with IXON and IXOFF cleared, so only what toTermios writes can
        // carry flow control into fromTermios.
        termios t{};
        cfmakeraw(&t);
        t.c_iflag &= ~(IXON | IXOFF);
        s->toTermios(&t);
        LineSettings back = LineSettings::fromTermios(t);
        if (s->flow() == qm::Flow::XonXoff) {
            // XON/XOFF lives in c_iflag, which is left to the program (on a
            // pty, IXON would have the pty swallow the characters itself).
            EXPECT_EQ(back.flow(), qm::Flow::None);
            back.setFlow(qm::Flow::XonXoff);
        }
        EXPECT_TRUE(back.sameLine(*s)) << back.describe();

        // The RFC 2217 set-up does not carry flow control, so flow goes through its own ToRfc2217
        // and FromRfc2217 pair before the lines are compared.
        LineSettings net = LineSettings::fromRfc2217(s->toRfc2217(), {});
        net.setFlow(qm::FromRfc2217(qm::ToRfc2217(s->flow())));
        EXPECT_TRUE(net.sameLine(*s)) << net.describe();
    }
    std::string why;
    // An unknown flow word refuses the whole text, and the reason must name it.
    EXPECT_FALSE(qm::ParseDescribedSettings("115200,8N1 dsrdtr", &why));
    EXPECT_NE(why.find("dsrdtr"), std::string::npos) << why;
    termios odd{};
    cfsetspeed(&odd, B0);
    // A termios at B0 reads back as a rate of 0.
    EXPECT_EQ(LineSettings::fromTermios(odd).baudRate, 0) << "no rate, not a made-up one";
}

TEST(RateCheck, MatchesTheDriversRuleAndNamesTheNearestRate) {
    struct C {
        uint32_t clock;
        int64_t baud;
        bool ok;
        const char* why;
    };
    // From 14745600 Hz, 14745600 / 16 = 921600, so 56000 would need a divisor of about 16.5;
    // divisor 16 gives 57600, 2.9% high. From 22118400 Hz, 921600 needs 1.5; divisor 2 gives
    // 691200. Rate 28 would need 32914, past 15 bits.
    const C cases[] = {
        {14745600, 921600, true, ""},
        {14745600, 115200, true, ""},
        {14745600, 56000, false,
         "56000 bit/s cannot be made from the 14745600 Hz clock: nearest is 57600 (+2.9%)"},
        {22118400, 921600, false,
         "921600 bit/s cannot be made from the 22118400 Hz clock: nearest is 691200 (-25.0%)"},
        {20000000, 57600, false,
         "57600 bit/s cannot be made from the 20000000 Hz clock: nearest is 56818 (-1.4%)"},
        {20000000, 38400, true, ""},
        {14745600, 28, false,
         "28 bit/s cannot be made from the 14745600 Hz clock: nearest is 29 (+3.6%)"},  // the divisor must fit 15 bits
    };
    // 38400 from 20000000 Hz passes although 1250000 / 38400 is about 32.6, not whole, so an exact
    // divisor is not what the check asks for.
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(qm::CheckRate(c.clock, c.baud, &why), c.ok) << c.baud;
        if (!c.ok) {
            EXPECT_EQ(why, c.why);
        }
    }
}

TEST(MachineInfoText, RoundTrips) {
    qm::MachineInfo info;
    info.pid = 42;
    info.ports.push_back({"\\RtDevice\\Quillmar\\Serial8", 8, 1, 0, 4, 14745600, "pty /dev/pts/3",
                          0, 0, "57600,7E1 rtscts"});
    qm::MachineInfo back;
    // The record is formatted to text and parsed back; only the fields checked below are compared.
    ASSERT_TRUE(qm::ParseMachineInfo(qm::FormatMachineInfo(info), &back));
    ASSERT_EQ(back.ports.size(), 1u);
    EXPECT_EQ(back.ports[0].device, info.ports[0].device);
    EXPECT_EQ(back.ports[0].clockHz, 14745600u);
    EXPECT_EQ(back.ports[0].line, "pty /dev/pts/3");
    EXPECT_EQ(back.ports[0].uart, "57600,7E1 rtscts");
    EXPECT_FALSE(qm::ParseMachineInfo("garbage", &back));
}

TEST(LineErrorWords, DecodesEachBit) {
    EXPECT_EQ(qm::DescribeLineErrors(0), "none");
    // 0x9E has bits 1, 2, 3, 4 and 7 set, which are named in that order. Bit 0 is clear, so no
    // word stands for it.
    EXPECT_EQ(qm::DescribeLineErrors(0x9E), "overrun parity framing break fifo-error");
    EXPECT_EQ(qm::DescribeLineErrors(0x08), "framing");
}

}  // namespace

// The terminal's maps, as picocom defines them, one row per map and the
// pairs whose order matters.
TEST(TermMaps, MapEachByteAsNamed) {
    struct Row {
        const char* maps;
        std::string in, out;
    } rows[] = {
        {"", "a\r\n\b\x7f\t\x01\xe9", "a\r\n\b\x7f\t\x01\xe9"},
        {"crlf", "a\rb", "a\nb"},
        {"crcrlf", "a\rb", "a\r\nb"},
        {"igncr", "a\r\nb", "a\nb"},
        {"lfcr", "a\nb", "a\rb"},
        {"lfcrlf", "a\nb", "a\r\nb"},
        {"ignlf", "a\r\nb", "a\rb"},
        {"bsdel", "\b\x7f", "\x7f\x7f"},
        {"delbs", "\b\x7f", "\b\b"},
        {"spchex", "\x01\t\r\n\x7f", "[01]\t\r\n[7f]"},
        {"tabhex", "\x01\t", "\x01[09]"},
        {"crhex,lfhex", "\r\n", "[0d][0a]"},
        {"8bithex", "A\xe9", "A[e9]"},
        {"nrmhex", "A\x01", "[41]\x01"},
        {"igncr,crcrlf", "\r", ""},     // dropping wins
        {"crlf,lfcrlf", "\r\n", "\n\r\n"},  // a mapped byte is not mapped again
    };
    // Each row's maps are parsed from a comma list into one mask, then each input byte is passed
    // through ApplyTermMap alone. With no maps, every byte comes out as it went in, 0xE9 included.
    for (const Row& r : rows) {
        uint32_t map = 0;
        std::string why;
        ASSERT_TRUE(qmcli::ParseTermMap(r.maps, &map, &why)) << r.maps << ": " << why;
        std::string out;
        for (char c : r.in) qmcli::ApplyTermMap(static_cast<uint8_t>(c), map, &out);
        EXPECT_EQ(out, r.out) << "maps '" << r.maps << "'";
    }
    uint32_t map = 0;
    std::string why;
    // One unknown name fails the whole list, and the reason quotes that name.
    EXPECT_FALSE(qmcli::ParseTermMap("crlf,bogus", &map, &why));
    EXPECT_NE(why.find("unknown map 'bogus'"), std::string::npos) << why;
    ASSERT_TRUE(qmcli::ParseTermMap("delbs,crcrlf", &map, &why));
    // The text lists the maps in a fixed order, not the order they were given in.
    EXPECT_EQ(qmcli::TermMapText(map), "crcrlf,delbs");
}
