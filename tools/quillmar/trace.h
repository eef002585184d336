// quillmar trace: both directions of a port as the driver moved them.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace qmcli {

struct TraceOptions {
    std::string port;
    std::string output;
    bool hex = false, ascii = false, timestamps = false;
    bool ready = false;
};
int Trace(const TraceOptions& o);

}  // namespace qmcli
