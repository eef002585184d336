/*
 * Helpers shared by the quillmar subcommands, where every failure is a Failure thrown by Fail with
 * one line of text. AttachPort opens a Target in the namespace held in g_namespace, and TakePort
 * then locks it unless g_share is set. Check turns each non-Ok status from later requests into a
 * message naming the port and what was being done. SendLineSettings checks settings with
 * UsableSettings before sending them, then puts DTR and RTS back.
 */
#include "tools/cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>

#include <fmt/core.h>

#include <cmath>

namespace qmcli {

[[noreturn]] void Fail(const std::string& message) { throw Failure{message}; }

std::string g_namespace = "default";
bool g_share = false;

void TakePort(Target& t) {
    if (g_share) return;
    std::string holder;
    // When the port is already held, takeExclusive fills holder, and the message names that
    // holder.
    if (!t.port->takeExclusive(&holder)) {
        Fail(fmt::format("{}: in use by {}: stop it first, or give --share to use the port beside it", t.spelled,
                         holder));
    }
}

Target AttachPort(const std::string& spelled) {
    qm::Status st;
    std::string why;
    auto port = qm::Port::Attach(spelled, g_namespace, &st, &why);
    if (!port) {
        // Only a missing port gets its own hint; any other attach failure passes the library's
        // reason through unchanged.
        if (st == qm::Status::NoSuchPort) {
            Fail(fmt::format("{}: no such port (quillmar list shows the ports)", spelled));
        }
        Fail(why);
    }
    return {spelled, std::move(port)};
}

// Turns a failed request into its one-line message.
void Check(const Target& t, qm::Status s, const char* doing) {
    // Each case calls Fail, which never returns, so no case falls through into the next one.
    switch (s) {
        case qm::Status::Ok: return;
        case qm::Status::NotConfigured:
            Fail(fmt::format("{} is not configured: run quillmar config {}", t.spelled, t.spelled));
        case qm::Status::Timeout:
            Fail(fmt::format("{}: the driver did not answer while {} (is quillmard busy or stopped?)",
                             t.spelled, doing));
        case qm::Status::NoDriver: Fail(fmt::format("{}: the driver has gone away", t.spelled));
        case qm::Status::NoReply:
            Fail(fmt::format("{}: the driver took the request but did not answer while {} (is "
                             "quillmard stopped or frozen?)",
                             t.spelled, doing));
        case qm::Status::Busy:
            Fail(fmt::format("{}: another client kept the port busy while {} (close the other "
                             "program using it)",
                             t.spelled, doing));
        case qm::Status::Restarted:
            Fail(fmt::format("{}: the driver restarted while {}: run the command again", t.spelled,
                             doing));
        case qm::Status::Damaged:
            Fail(fmt::format("{}: the port's shared objects were damaged by another process: "
                             "restart quillmard to serve it again",
                             t.spelled));
        case qm::Status::Stopping:
            Fail(fmt::format("{}: the driver stopped while {}; nothing more was done: start "
                             "quillmard and run the command again",
                             t.spelled, doing));
        // Statuses without a case of their own still end the command, using the library's text for
        // the status.
        default: Fail(fmt::format("{}: {} failed: {}", t.spelled, doing, qm::StatusText(s)));
    }
}

const qm::PortInfo* FindInfo(const std::vector<qm::MachineInfo>& infos, const std::string& device) {
    for (const auto& m : infos) {
        for (const auto& p : m.ports) {
            // The first matching device wins, and the pointer points into infos, so it is valid
            // only while that vector lives.
            if (p.device == device) return &p;
        }
    }
    return nullptr;
}

bool UsableSettings(uint32_t clockHz, const qm::LineSettings& settings, std::string* why) {
    // What the text form cannot carry (5 data bits with 2 stop bits) is
    // refused here with its reason, not by the driver without one.
    if (!qm::ParseLineSettings(settings.text(), why)) return false;
    // A clockHz of 0 means the clock is not known, so only the text form is checked.
    return !clockHz || qm::CheckRate(clockHz, settings.baudRate, why);
}

bool SendLineSettings(Target& t, uint32_t clockHz, const qm::LineSettings& settings, bool dtr, bool rts,
                      std::string* why) {
    if (!UsableSettings(clockHz, settings, why)) return false;
    bool accepted = false;
    Check(t, t.port->setLineSettings(settings, &accepted), "applying the settings");
    // A request can succeed and still be refused; that is reported through *why rather than Check,
    // and DTR and RTS are left untouched.
    if (!accepted) {
        *why = "the driver refused " + settings.text();
        return false;
    }
    Check(t, t.port->setDtr(dtr), "setting DTR");
    Check(t, t.port->setRts(rts), "setting RTS");
    return true;
}

std::string RateText(uint32_t clockHz, int64_t baud) {
    if (!clockHz || baud <= 0) return "";
    double actual = qm::EffectiveRate(clockHz, baud);
    // Signed percentage off the asked rate: if EffectiveRate gave 58516 for 57600, the error is
    // 916*100/57600 ≈ +1.59, shown as "58516 bit/s (+1.59%)".
    double error = (actual - static_cast<double>(baud)) * 100.0 / static_cast<double>(baud);
    // Anything under 0.005% would print as +0.00%, so it is called exact instead.
    return std::fabs(error) < 0.005 ? fmt::format("exactly {} bit/s", baud)
                                    : fmt::format("{:.0f} bit/s ({:+.2f}%)", actual, error);
}

void AddReadyFlag(CLI::App* app, bool* ready) {
    app->add_flag("--ready", *ready, "say \"ready\" on standard error once it has the port (for scripts)");
}

void SayReady(bool ready) {
    if (!ready) return;
    std::fputs("ready\n", stderr);
    // The flush makes the line visible to a waiting script at once, even if stderr's buffering was
    // changed.
    std::fflush(stderr);
}

}  // namespace qmcli
