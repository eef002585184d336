// What rts, dtr and break share: one output of a port set on or off.
#pragma once

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <functional>
#include <memory>
#include <string>

#include "tools/cli.h"

namespace qmcli {

// Adds PORT and STATE to `app` and returns what sets `what` ("rts", "dtr"
// or "break") as STATE says.
inline std::function<int()> AddModemLine(CLI::App* app, const char* what) {
    struct Options {
        std::string port, state;
    };
    auto v = std::make_shared<Options>();
    app->add_option("PORT", v->port, "port")->required();
    app->add_option("STATE", v->state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    app->footer(fmt::format("\nExample: quillmar {} 0 on", what));
    return [v, what] {
        bool on = v->state == "on";
        Target t = AttachPort(v->port);
        std::string name = what;
        qm::Status s = name == "rts" ? t.port->setRts(on) : name == "dtr" ? t.port->setDtr(on) : t.port->setBreak(on);
        Check(t, s, ("setting " + name).c_str());
        return 0;
    };
}

}  // namespace qmcli
