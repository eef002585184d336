// quillmar watch: a port's modem lines, line errors and bytes waiting as
// they change.
#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tools/cli.h"
#include "tools/quillmar/subcommands.h"

namespace qmcli {

namespace {

using Clock = std::chrono::steady_clock;

// The modem lines, line errors and bytes waiting, as they change: one
// line redrawn in place on a terminal, a line per change otherwise.
int Watch(const std::string& spelled, double seconds, bool ready) {
    Target t = AttachPort(spelled);
    bool tty = isatty(STDOUT_FILENO);
    auto onOff = [](bool b) { return b ? "on " : "off"; };
    std::string last;
    auto start = Clock::now();
    for (;;) {
        // Looked at before the queries: what happens after them wakes us.
        qm::Port::Events seen;
        bool published = t.port->events(&seen);
        uint8_t msr = 0, mcr = 0, errors = 0;
        uint32_t waiting = 0;
        Check(t, t.port->modemStatus(&msr), "reading the modem status");
        Check(t, t.port->modemControl(&mcr), "reading the modem control");
        Check(t, t.port->lineErrors(&errors), "reading the line errors");
        Check(t, t.port->rxCount(&waiting), "reading the receive count");
        std::string line = fmt::format(
            "CTS {} DSR {} RI {} DCD {} | DTR {} RTS {} | errors: {} | waiting: {}",
            onOff(msr & kMsrCts), onOff(msr & kMsrDsr), onOff(msr & kMsrRi),
            onOff(msr & kMsrDcd), onOff(mcr & kMcrDtr), onOff(mcr & kMcrRts),
            qm::DescribeLineErrors(errors), waiting);
        if (line != last) {
            if (tty) {
                fmt::print("\r{}\x1b[K", line);
            } else {
                fmt::print("{}\n", line);
            }
            std::fflush(stdout);
            if (last.empty()) SayReady(ready);  // the first line: it watches from here on
            last = line;
        }
        if (seconds > 0 && Clock::now() - start >= std::chrono::duration<double>(seconds)) break;
        // At once on the driver's next event (a modem input, a line error,
        // bytes); every 50 ms regardless (DTR and RTS set by others).
        if (published && t.port->waitEvents(seen.sequence, 50)) {
            // Bytes alone (a stream) refresh the count a few times a second,
            // not at the stream's pace.
            qm::Port::Events now;
            if (t.port->events(&now) && now.modem == seen.modem && now.lineError == seen.lineError) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } else if (!published) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (tty) fmt::print("\n");
    return 0;
}

struct WatchOptions {
    bool ready = false;
    std::string port;
    double watchSeconds = 0;
};

}  // namespace

std::function<int()> AddWatch(CLI::App* app) {
    auto v = std::make_shared<WatchOptions>();
    app->add_option("PORT", v->port, "port")->required();
    app->add_option("--seconds", v->watchSeconds, "stop after this long (default: until Ctrl-C)");
    AddReadyFlag(app, &v->ready);
    app->footer("\nExamples:\n  quillmar watch 0                 (Ctrl-C ends it)\n"
                "  quillmar watch 0 --seconds 5 > lines.log");
    return [v] {
        if (!(std::isfinite(v->watchSeconds) && v->watchSeconds >= 0)) {
            Fail(fmt::format("--seconds {}: give a number of seconds, 0 for no end", v->watchSeconds));
        }
        return Watch(v->port, v->watchSeconds, v->ready);
    };
}

}  // namespace qmcli
