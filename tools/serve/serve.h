// quillmar serve: driver ports over RFC 2217 (Telnet COM-PORT-OPTION), or
// as raw TCP (the bytes as they are).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace qmcli {

struct ServeOptions {
    std::vector<std::string> ports;
    std::vector<std::string> listen;  // RFC 2217: [HOST:]TCPPORT or unix:PATH
    std::vector<std::string> raw;     // raw TCP: [HOST:]TCPPORT or unix:PATH
    std::string settings = "9600,8N1";
    std::vector<std::string> allow;   // peers beyond this machine: ADDRESS[/BITS]
    unsigned idleSeconds = 300;       // a client silent this long is dropped (0: never)
};

int Serve(const ServeOptions& o);

}  // namespace qmcli
