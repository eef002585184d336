// quillmar config: open a port and apply line settings, flow control and
// the transceiver mode.
#include <fmt/core.h>

#include "tools/cli.h"
#include "tools/quillmar/subcommands.h"

namespace qmcli {

namespace {

// One character stands for itself, so "1" gives 0x31, not 1. Longer text goes through stoul with
// base 0, so "0x11", "021" and "17" all give 17. Anything else reaches Fail, including stoul's
// exceptions, which are swallowed.
uint8_t ParseChar(const std::string& text) {
    if (text.size() == 1) return static_cast<uint8_t>(text[0]);
    try {
        size_t used = 0;
        unsigned long v = std::stoul(text, &used, 0);
        // Requiring every character to be used rejects text such as "0x11z"; the 255 limit keeps
        // the value within one byte.
        if (used == text.size() && v <= 255) return static_cast<uint8_t>(v);
    } catch (...) {
    }
    Fail(fmt::format("'{}' is not a character: give one character or a number such as 0x11", text));
}

// Everything is parsed and folded into the settings record before the port is touched, so bad
// input fails without side effects. Then the rate is checked, the port opened, the transceiver
// mode set, the settings applied, DTR and RTS set, and a one-line summary printed.
int Config(const std::string& spelled, const std::string& text, bool rtscts, bool xonxoff, bool dtr,
           const std::string& xon, const std::string& xoff, bool lowerDtr, bool lowerRts, int mode) {
    std::string why;
    auto settings = qm::ParseLineSettings(text, &why);
    if (!settings) Fail(why);
    // The flags OR bits into whatever handshake ParseLineSettings already gave; they never clear
    // bits.
    if (rtscts) settings->handshake |= kHandshakeRts | kHandshakeCts;
    if (dtr) settings->handshake |= kHandshakeDtr;
    if (xonxoff) settings->softwareFlow = 1;
    // An empty --xon or --xoff keeps the character that came from parsing.
    if (!xon.empty()) settings->xonChar = ParseChar(xon);
    if (!xoff.empty()) settings->xoffChar = ParseChar(xoff);
    Target t = AttachPort(spelled);
    // Checked before anything is sent: a rejected record would still
    // replace the port's settings and reset its FIFOs.
    auto infos = qm::ReadMachineInfo(g_namespace);
    // With no machine info for this device, info is null: the rate check is skipped and the
    // summary prints no rate text.
    const qm::PortInfo* info = FindInfo(infos, t.port->device());
    if (info && !qm::CheckRate(info->clockHz, settings->baudRate, &why)) Fail(why);
    Check(t, t.port->open(), "opening the port");
    // The transceiver before the settings, which apply it.
    if (mode >= 0) {
        uint8_t before = 0;
        bool applies = false;
        Check(t, t.port->interfaceMode(&before), "reading the transceiver mode");
        qm::Status set = t.port->setInterfaceMode(static_cast<uint8_t>(mode), &applies);
        // A mode counts as unusable when it is NotSupported, or when it is accepted but does not
        // apply and is not RS-232. RS-232 is accepted even when it does not apply.
        if (set == qm::Status::NotSupported || (set == qm::Status::Ok && !applies && mode != kInterfaceRs232)) {
            // Only when the set call succeeded is the old mode written back, so a failed request
            // leaves the port as it was.
            if (set == qm::Status::Ok) t.port->setInterfaceMode(before);
            Fail(fmt::format("{}: this board's UARTs have no RS-485 direction control: use a board whose "
                             "UARTs are of kind 4 or 5 (quillmard --help lists the models)", spelled));
        }
        // Any other failing status from the set call is reported here.
        Check(t, set, "setting the transceiver mode");
    }
    bool accepted = false;
    Check(t, t.port->setLineSettings(*settings, &accepted), "applying the settings");
    // The call can succeed while the driver still rejects the record; accepted tells these two
    // cases apart.
    if (!accepted) Fail(fmt::format("{}: the driver refused {}", spelled, text));
    // As opening a Linux serial port does, DTR and RTS go up, unless asked
    // to stay down. (Automatic RTS still drops it while the FIFO is full.)
    if (!lowerDtr) Check(t, t.port->setDtr(true), "raising DTR");
    else Check(t, t.port->setDtr(false), "lowering DTR");
    if (!lowerRts) Check(t, t.port->setRts(true), "raising RTS");
    else Check(t, t.port->setRts(false), "lowering RTS");
    std::string flow = rtscts ? " rtscts" : "";
    if (xonxoff) flow += " xonxoff";
    if (dtr) flow += " dtr";
    std::string rate = info ? "; " + RateText(info->clockHz, settings->baudRate) : "";
    // The mode is read again after the settings, so the summary shows what the port actually kept.
    // RS-232 adds nothing to the line.
    uint8_t kept = 0;
    Check(t, t.port->interfaceMode(&kept), "reading the transceiver mode");
    std::string transceiver = kept == kInterfaceRs232 ? "" : "; " + qm::DescribeInterfaceMode(kept);
    fmt::print("{}: {}{}, DTR {}, RTS {}{}{}\n", spelled, text, flow, lowerDtr ? "off" : "on",
               lowerRts ? "off" : "on", rate, transceiver);
    return 0;
}

// Held through a shared_ptr so that the returned callback still owns the parsed values after
// AddConfig returns.
struct ConfigOptions {
    bool dtr = false;
    bool lowerDtr = false;
    bool lowerRts = false;
    std::string port;
    bool rs232 = false;
    bool rs485 = false;
    bool rs485Echo = false;
    bool rtscts = false;
    std::string settings;
    std::string xoff;
    std::string xon;
    bool xonxoff = false;
};

}  // namespace

std::function<int()> AddConfig(CLI::App* app) {
    auto v = std::make_shared<ConfigOptions>();
    app->add_option("PORT", v->port, "port")->required();
    app->add_option("SETTINGS", v->settings, "RATE[,DPS], e.g. 115200,8N1 or 9600,7E2")->required();
    app->add_flag("--rtscts", v->rtscts, "hardware flow control (automatic RTS and CTS)");
    app->add_flag("--xonxoff", v->xonxoff, "XON/XOFF flow control both ways");
    app->add_flag("--dtr", v->dtr, "set the DTR handshake bit of the settings record");
    app->add_flag("--lower-dtr", v->lowerDtr, "leave DTR off (opening raises DTR and RTS, as a Linux tty does)");
    app->add_flag("--lower-rts", v->lowerRts, "leave RTS off");
    app->add_option("--xon", v->xon, "XON character (default 0x11)");
    app->add_option("--xoff", v->xoff, "XOFF character (default 0x13)");
    auto* rs485 = app->add_flag("--rs485", v->rs485,
                                "RS-485, two-wire half duplex: the UART drives the transceiver's direction, "
                                "the receiver is off while the port sends");
    auto* echo = app->add_flag("--rs485-echo", v->rs485Echo,
                               "RS-485 with the receiver on while sending: the port hears its own bytes");
    auto* rs232 = app->add_flag("--rs232", v->rs232, "RS-232 again (the transceiver mode is kept until changed)");
    // Together with the next line, this makes the three transceiver flags mutually exclusive, so
    // at most one is set.
    rs485->excludes(echo)->excludes(rs232);
    echo->excludes(rs232);
    app->footer("\nExamples:\n  quillmar config 0 115200,8N1\n  quillmar config 3 921600,8N1 --rtscts --dtr\n"
                "  quillmar config 2 9600,7E1 --xonxoff\n  quillmar config 0 19200,8E1 --rs485");
    return [v] {
        // -1 means no transceiver flag was given; Config then skips the mode step and leaves the
        // current mode as it is.
        int mode = v->rs485 ? kInterfaceRs485 : v->rs485Echo ? kInterfaceRs485Echo : v->rs232 ? kInterfaceRs232 : -1;
        return Config(v->port, v->settings, v->rtscts, v->xonxoff, v->dtr, v->xon, v->xoff, v->lowerDtr, v->lowerRts, mode);
    };
}

}  // namespace qmcli
