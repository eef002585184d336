// quillmar's subcommand table (subcommands.def): each subcommand's file
// defines its Add function, which adds the subcommand's options to its
// CLI11 app and returns what runs it once the command line is parsed.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>

namespace qmcli {

#define SUBCOMMAND(name, help, add) std::function<int()> add(CLI::App* app);
#include "tools/quillmar/subcommands.def"
#undef SUBCOMMAND

struct Subcommand {
    const char* name;
    const char* help;
    std::function<int()> (*add)(CLI::App* app);
};

inline constexpr Subcommand kSubcommands[] = {
#define SUBCOMMAND(name, help, add) {name, help, add},
#include "tools/quillmar/subcommands.def"
#undef SUBCOMMAND
};

}  // namespace qmcli
