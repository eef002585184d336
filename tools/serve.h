// quillmar serve: driver ports over RFC 2217 (Telnet COM-PORT-OPTION).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace qmcli {

struct ServeOptions {
    std::vector<std::string> ports;
    std::vector<std::string> listen;  // [HOST:]TCPPORT or unix:PATH, one per port
    std::string settings = "9600,8N1";
    std::vector<std::string> allow;   // peers beyond this machine: ADDRESS[/BITS]
    unsigned idleSeconds = 300;       // a client silent this long is dropped (0: never)
};

void AddServeOptions(CLI::App* serve, ServeOptions* o);
int Serve(const ServeOptions& o);

}  // namespace qmcli
