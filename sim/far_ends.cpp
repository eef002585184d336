/*
 * Holds the table of far-end kinds a port can be wired to, looks a "NAME" or "NAME:ARG" up in it,
 * and formats the table as help. Each entry's factory is called with the machine's lock held and
 * reports failure as a null Backend plus a reason in *error. Stream-based kinds share one factory
 * shape built by Stream(); the table's order is the help's order.
 */
#include "sim/far_ends.h"
#include "sim/rs485_bus.h"

#include <cstdio>

#include "sim/machine.h"
#include "sim/stream_end.h"

namespace sim {

namespace {

// Needs "B.Q" to parse as two integers naming an existing port other than this one, then claims
// it; only after the claim succeeds is the cable made between this UART and that one.
std::unique_ptr<Backend> MakeNullModemEnd(const FarEndContext& c, const std::string& peer, std::string* error) {
    int pb = -1, pp = -1;
    if (std::sscanf(peer.c_str(), "%d.%d", &pb, &pp) != 2 || !c.machine->hasPort(pb, pp)) {
        *error = "there is no port " + peer + " to connect to";
        return nullptr;
    }
    if (pb == c.board && pp == c.port) {
        *error = "a null-modem cable needs two different ports";
        return nullptr;
    }
    std::string self = std::to_string(c.board) + "." + std::to_string(c.port);
    *error = c.machine->claimPeerLocked(pb, pp, "null-modem:" + self);
    // The claim's reason doubles as our error: empty means the peer is now marked wired.
    if (!error->empty()) return nullptr;
    return MakeNullModem(c.uart, &c.machine->uart(pb, pp), self, peer, c.now);
}

// Entries built here always take an argument and are never shown as wired; the factory describes
// itself as "pty" with no argument, or e.g. "tcp-listen:5000" with one.
FarEndKind Stream(const char* name, const char* form, const char* help, StreamKind kind, bool optional = false,
              bool announce = false) {
    std::string self = name;
    return {name, form, help, true, optional, announce, false,
            [kind, self](const FarEndContext& c, const std::string& arg, std::string* error) {
                return MakeStreamEnd(c.machine, c.uart, kind, arg, arg.empty() ? self : self + ":" + arg, c.now, error);
            }};
}

}  // namespace

const std::vector<FarEndKind>& FarEndKinds() {
    // Built once, on the first call, and shared by every later caller.
    static const std::vector<FarEndKind> kinds = {
        {"none", "none", "idle line, modem inputs inactive (unwired ports)", false, false, false, false,
         [](const FarEndContext& c, const std::string&, std::string*) { return MakeNoLine(c.uart, c.now); }},
        {"loopback", "loopback", "plug: TX to RX, RTS to CTS, DTR to DSR, DCD and RI", false, false, false, false,
         [](const FarEndContext& c, const std::string&, std::string*) { return MakeLoopback(c.uart, c.now); }},
        {"null-modem", "null-modem:B.Q", "cable to port Q of board B", true, false, false, true, MakeNullModemEnd},
        Stream("pty", "pty, pty:LINK", "a Linux pseudo-terminal (path printed; LINK: a symlink)", StreamKind::Pty, true,
           true),
        Stream("tcp-listen", "tcp-listen:PORT", "listen on 127.0.0.1:PORT for the far end", StreamKind::TcpListen),
        {"rfc2217-listen", "rfc2217-listen:PORT",
         "the same, speaking RFC 2217: the client sets the far\n"
         "end's rate, framing, flow control, RTS, DTR and break",
         true, false, false, false, MakeRfc2217End},
        Stream("tcp", "tcp:HOST:PORT", "connect to the far end", StreamKind::TcpConnect),
        Stream("unix-listen", "unix-listen:PATH", "listen on a Unix socket", StreamKind::UnixListen),
        Stream("unix", "unix:PATH", "connect to a Unix socket", StreamKind::UnixConnect),
        {"rs485", "rs485:NAME",
         "the RS-485 pair NAME, shared with other ports and devices\n"
         "(quillmar config PORT ... --rs485 puts the port's transceiver on it)",
         true, false, false, true, MakeBusPort},
    };
    return kinds;
}

// Splits at the first colon only, so "tcp:host:7000" gives name "tcp" and argument "host:7000".
// "pty:" counts as given but empty: accepted for pty (optional), refused as "expected ..." for
// tcp-listen, and "loopback:" is refused as taking nothing.
const FarEndKind* FindFarEnd(const std::string& what, std::string* arg, std::string* error) {
    auto colon = what.find(':');
    std::string name = what.substr(0, colon);
    for (const FarEndKind& k : FarEndKinds()) {
        if (k.name != name) continue;
        bool given = colon != std::string::npos;
        *arg = given ? what.substr(colon + 1) : "";
        if (given && !k.takesArgument) {
            *error = name + " takes nothing after it";
            return nullptr;
        }
        if (k.takesArgument && !k.argumentOptional && arg->empty()) {
            *error = "expected " + k.form;
            return nullptr;
        }
        return &k;
    }
    *error = "unknown line kind '" + name + "'";
    return nullptr;
}

std::string FarEndHelp() {
    std::string out;
    for (const FarEndKind& k : FarEndKinds()) {
        std::string help = k.help;
        // Forms are padded so help starts at column 23 (two spaces plus 21);
        // "rfc2217-listen:PORT", 19 characters, gets 2 spaces, and a form of 21 or more gets one.
        std::string pad(k.form.size() < 21 ? 21 - k.form.size() : 1, ' ');
        // Each newline gains 23 spaces so continuation lines line up under the help; the step of
        // 24 jumps past the newline and its spaces.
        for (size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 24) help.replace(at, 1, "\n" + std::string(23, ' '));
        out += "  " + k.form + pad + help + "\n";
    }
    return out;
}

}  // namespace sim
