// What every quillmar subcommand shares: failures as one line, the
// namespace, attaching to a port, and a failed request in words.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/machine_info.h"

namespace CLI {
class App;
}

namespace qmcli {

// Thrown to end the command with "quillmar: MESSAGE" and exit code 1.
struct Failure {
    std::string message;
};
[[noreturn]] void Fail(const std::string& message);

extern std::string g_namespace;

extern bool g_share;  // --share: use a port another tool holds

// PORT as the user wrote it, for messages.
struct Target {
    std::string spelled;
    std::unique_ptr<qm::Port> port;
};

Target AttachPort(const std::string& spelled);
// Takes the port for this program alone for as long as t lives, as the
// uucp lock files do for a serial device: a second tool that wants the
// port gets one line naming the holder. With --share, the lock is
// neither taken nor looked at.
void TakePort(Target& t);
// Turns a failed request into its one-line message.
void Check(const Target& t, qm::Status s, const char* doing);
// "exactly 115200 bit/s" or "57600 bit/s (+1.59%)": the rate the clock
// really makes for `baud` ("" when the clock is not known).
std::string RateText(uint32_t clockHz, int64_t baud);
// Whether the driver can take `settings` on a board with this clock (0:
// not known); false with the reason in *why.
bool UsableSettings(uint32_t clockHz, const qm::LineSettings& settings, std::string* why);
// How the terminal and the bridges change a line: the settings checked
// against the clock and sent, then DTR and RTS put back as given (the
// record resets the FIFOs, not the lines). False, with the reason in *why,
// when the clock or the driver refuses it; a failed request ends the
// command (Check).
bool SendLineSettings(Target& t, uint32_t clockHz, const qm::LineSettings& settings, bool dtr, bool rts,
                      std::string* why);
const qm::PortInfo* FindInfo(const std::vector<qm::MachineInfo>& infos, const std::string& device);
// --ready, for scripts that start a command in the background: "ready"
// on standard error once it has the port and sees what comes from then on.
void AddReadyFlag(CLI::App* app, bool* ready);
void SayReady(bool ready);

}  // namespace qmcli
