// quillmar list: the ports running drivers serve, one line each.
#include <fmt/core.h>

#include "tools/cli.h"
#include "tools/quillmar/counters.h"
#include "tools/quillmar/subcommands.h"

namespace qmcli {

namespace {

// Prints one table row per port of every running driver. Each port is attached separately, so a
// port that fails to attach is still listed, with '-' for errors and marked as not answering.
int List() {
    std::string denied;
    if (!qm::CanEnterNamespace(g_namespace, &denied)) Fail(denied);
    auto infos = qm::ReadMachineInfo(g_namespace);
    if (infos.empty()) {
        Fail(fmt::format("no driver is running in namespace '{}' (start quillmard)", g_namespace));
    }
    fmt::print("{:<30} {:>6}  {:<7} {:>6} {:>10} {:>6} {:>7}  {}\n", "DEVICE", "NUMBER", "BOARD", "MODEL",
               "CLOCK", "HOLDS", "ERRORS", "LINE");
    for (const auto& m : infos) {
        for (const auto& p : m.ports) {
            qm::Status st;
            std::string why;
            auto port = qm::Port::Attach(p.device, g_namespace, &st, &why);
            uint8_t mode = 0;
            std::string shown;
            // The transceiver mode is appended only when it reads back and differs from RS-232, so
            // the usual case adds nothing to the line.
            if (port && port->interfaceMode(&mode) == qm::Status::Ok && mode != kInterfaceRs232) {
                shown = " [" + qm::DescribeInterfaceMode(mode) + "]";
            }
            // ErrorCount attaches again on its own; when the first attach failed it is skipped,
            // and -1 prints as '-'.
            long long errors = port ? ErrorCount(p.device) : -1;
            fmt::print("{:<30} {:>6}  {:<7} {:>6} {:>10} {:>6} {:>7}  {}{}{}{}\n", p.device, p.number,
                       // Model 0 serves ports only as a generic PCI 16550 board.
                       fmt::format("{}.{}", p.board, p.index), p.model ? std::to_string(p.model) : "pci", p.clockHz, p.holds,
                       errors < 0 ? std::string("-") : std::to_string(errors), p.line, shown,
                       p.dropped ? fmt::format(" ({} dropped at the far end)", p.dropped) : "",
                       port ? "" : " (not answering)");
        }
    }
    return 0;
}

}  // namespace

// Returns the runner that main calls once list is parsed; list adds no options of its own.
std::function<int()> AddList(CLI::App* app) {
    app->footer("\nExample: quillmar list --namespace test1");
    return [] { return List(); };
}

}  // namespace qmcli
