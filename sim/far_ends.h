// The kinds of far end a port can be wired to (--line B.P=WHAT), one entry
// each: its name, the form of its argument, its line of help, and the
// factory that makes it. The machine, quillmard's help and its option
// parsing all read this table; a new kind of far end is a file with its
// factory and one entry here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/lines.h"

namespace sim {

// What a factory gets: the port to wire, and the machine it is on (its
// lock held).
struct FarEndContext {
    Machine* machine;
    Uart* uart;
    int board, port;
    uint64_t now;
};

struct FarEndKind {
    std::string name;   // "tcp-listen"
    std::string form;   // "tcp-listen:PORT", as the help shows it
    std::string help;   // one line (more lines start with a newline)
    bool takesArgument; // "NAME:ARG"; false: "NAME" alone
    bool argumentOptional;
    // Where users need to hear of it at start (a pty's path).
    bool announce;
    // Shown as wired ("null-modem:0.1"), not as the line describes itself.
    bool shownAsWired = false;
    std::function<std::unique_ptr<Backend>(const FarEndContext&, const std::string& arg, std::string* error)> make;
};

const std::vector<FarEndKind>& FarEndKinds();

// Factories of the kinds that live in files of their own.
std::unique_ptr<Backend> MakeRfc2217End(const FarEndContext& c, const std::string& port, std::string* error);
// The kind WHAT ("NAME" or "NAME:ARG") names, with the argument in *arg;
// null, with the reason in *error, when there is none or its argument is
// missing or not wanted.
const FarEndKind* FindFarEnd(const std::string& what, std::string* arg, std::string* error);
// The help's lines, one per kind.
std::string FarEndHelp();

}  // namespace sim
