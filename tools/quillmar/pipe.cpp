// quillmar pipe: standard input to a port, the port to standard output.
#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tools/cli.h"
#include "tools/quillmar/subcommands.h"

namespace qmcli {

namespace {

using Clock = std::chrono::steady_clock;

// Standard input to the port, the port to standard output, binary-safe.
int Pipe(const std::string& spelled, uint32_t idleMs) {
    // The port is attached and taken, then one status byte is read as a probe, so a port that does
    // not answer fails before any input is consumed.
    Target t = AttachPort(spelled);
    TakePort(t);
    uint8_t probe;
    Check(t, t.port->lineErrors(&probe), "checking the port");
    std::atomic<bool> inputDone{false};
    std::atomic<bool> failed{false};
    std::string error;
    // The writer thread copies standard input to the port until end of input or a read error, then
    // sets inputDone. A failed port write sets failed, which also stops the read loop below.
    std::thread writer([&] {
        std::vector<uint8_t> buf(8192);
        for (;;) {
            ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
            if (n <= 0) break;
            // NoWait returns once the driver holds the bytes, without waiting for them to leave
            // the port.
            if (t.port->writeAll(buf.data(), static_cast<size_t>(n), 10000, nullptr, nullptr,
                                 qm::Port::Drain::NoWait) != qm::Status::Ok) {
                failed = true;
                break;
            }
        }
        inputDone = true;
    });
    std::vector<uint8_t> buf(8192);
    auto lastData = Clock::now();
    while (!failed) {
        uint32_t got = 0;
        // Short 20 ms reads keep the loop checking failed and the idle rule often.
        qm::Status s = t.port->read(buf.data(), static_cast<uint32_t>(buf.size()), 20, &got);
        if (s == qm::Status::Ok) {
            // A failed write to standard output ends the loop without marking the port failed.
            if (write(STDOUT_FILENO, buf.data(), got) < 0) break;
            lastData = Clock::now();
        } else if (s != qm::Status::Timeout) {
            failed = true;
        } else if (inputDone && Clock::now() - lastData > std::chrono::milliseconds(idleMs)) {
            break;
        }
    }
    writer.join();
    if (failed) Fail(fmt::format("{}: the port stopped answering", spelled));
    return 0;
}

struct PipeOptions {
    uint32_t idle = 2000;
    std::string port;
};

}  // namespace

std::function<int()> AddPipe(CLI::App* app) {
    auto v = std::make_shared<PipeOptions>();
    app->add_option("PORT", v->port, "port")->required();
    app->add_option("--idle", v->idle, "after input ends, stop after this many ms of silence")->capture_default_str();
    app->footer("\nExample: printf 'AT\\r' | quillmar pipe 0 | od -c");
    return [v] { return Pipe(v->port, v->idle); };
}

}  // namespace qmcli
