// quillmar: the command line for Quillmar ports served by quillmard. Each
// subcommand lives in its own file; subcommands.def is their table.
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "platform/names.h"
#include "tools/cli.h"
#include "tools/quillmar/subcommands.h"
#include "tools/tty/tty.h"

using namespace qmcli;

int main(int argc, char** argv) {
    CLI::App app{"quillmar: use the serial ports a running quillmard serves"};
    // Exactly one subcommand must be named; otherwise CLI11 fails the parse.
    app.require_subcommand(1);
    app.footer(
        "\nPORT is a device path (\\RtDevice\\Quillmar\\Serial3) or its number (3).\n"
        "Every subcommand takes --namespace to reach a quillmard started with one.\n"
        "Examples:\n"
        "  quillmar list\n"
        "  quillmar config 0 115200,8N1 --rtscts\n"
        "  quillmar send 0 firmware.bin & quillmar recv 1 copy.bin --bytes 1048576\n"
        "  quillmar term 6 -b 115200\n"
        "  quillmar serve 0 --rfc2217 7000\n"
        "  quillmar tty 0 --link ttyQ0\n");
    app.add_option("--namespace", g_namespace, "the namespace quillmard was started with")
        ->capture_default_str();
    // Read only after parsing; when left empty, no extra owner is trusted.
    std::string owner;
    app.add_flag("--share", g_share,
                 "use a port another tool holds (by default a port is for one tool at a time)");
    app.add_option("--owner", owner,
                   "trust a namespace this user made (by default only your own and root's)");
    // Lets options of the main app, such as --namespace, also be written after the subcommand
    // name.
    app.fallthrough();
    struct Added {
        CLI::App* app;
        std::function<int()> run;
    };
    std::vector<Added> commands;
    // Each table entry registers its subcommand and returns its runner; the pair is kept so that,
    // after parsing, the one parsed subcommand can be found and run.
    for (const Subcommand& s : kSubcommands) {
        CLI::App* sub = app.add_subcommand(s.name, s.help);
        commands.push_back({sub, s.add(sub)});
    }
    // `tty ... --run PROGRAM ARGS...`: everything after --run is the
    // program's own, options included.
    for (int i = 1, ttyAt = 0; i < argc; ++i) {
        // --run counts only after the word tty; for example, `quillmar tty 0 --run stty -a` stores
        // {stty, -a} for the tty subcommand, and CLI11 never sees -a.
        if (!ttyAt && std::string(argv[i]) == "tty") ttyAt = i;
        if (ttyAt && std::string(argv[i]) == "--run") {
            // --run with no program after it is reported here, before parsing.
            if (i + 1 >= argc) {
                fmt::print(stderr, "quillmar: --run: give the program to run (and its arguments)\n");
                return 1;
            }
            // argc is cut to the position of --run, so the parser stops before it.
            g_ttyRun.assign(argv + i + 1, argv + argc);
            argc = i;
            break;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // One line, as every other error: what was wrong, and where help is.
        fmt::print(stderr, "quillmar: {} (--help lists the options)\n", e.what());
        // Parse errors exit with the code CLI11 assigns to that error.
        return e.get_exit_code();
    }
    // Checks on parsed values run first. A Failure from them or from a subcommand becomes one
    // stderr line and exit status 1.
    try {
        std::string why;
        if (!names::ValidNamespace(g_namespace, &why)) Fail("--namespace: " + why);
        if (!owner.empty() && !qm::TrustNamespaceOwner(owner, &why)) Fail("--owner: " + why);
        for (const Added& c : commands) {
            // Only the parsed subcommand runs, and its return value becomes the exit status.
            if (c.app->parsed()) return c.run();
        }
    } catch (const Failure& f) {
        fmt::print(stderr, "quillmar: {}\n", f.message);
        return 1;
    }
    return 0;
}
