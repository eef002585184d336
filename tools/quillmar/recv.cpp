// quillmar recv: what a port receives, into a file or standard output.
#include <fmt/core.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/output_file.h"
#include "tools/cli.h"
#include "tools/quillmar/progress.h"
#include "tools/quillmar/subcommands.h"

namespace qmcli {

namespace {

using Clock = std::chrono::steady_clock;

// Copies port data to a file or stdout and stops on one of three conditions: the --bytes count is
// reached; idleMs of silence passes after some data when no count was given; or timeoutMs passes
// with nothing new, which fails. The port is taken and the file opened before the ready signal.
int Recv(const std::string& spelled, const std::string& file, long long bytes, uint32_t idleMs,
         uint32_t timeoutMs, bool ready) {
    Target t = AttachPort(spelled);
    TakePort(t);
    FILE* out = stdout;
    if (file != "-") {
        std::string why;
        int fd = qm::OpenOutputFile(file, false, &why);
        if (fd < 0) Fail(why);
        out = fdopen(fd, "wb");
        if (!out) Fail(fmt::format("cannot write {}: {}", file, std::strerror(errno)));
    }
    // Called only after the port is held and the output is open.
    SayReady(ready);
    Progress progress("recv", bytes > 0 ? static_cast<size_t>(bytes) : 0);
    size_t done = 0;
    std::vector<uint8_t> buf(8192);
    auto lastData = Clock::now();
    for (;;) {
        if (bytes > 0 && done >= static_cast<size_t>(bytes)) break;
        uint32_t want = 8192;
        // With a count, each read asks only for what remains; 10000 bytes takes reads of 8192 and
        // then 1808, so nothing past the count is taken from the port.
        if (bytes > 0) want = static_cast<uint32_t>(std::min<long long>(8192, bytes - static_cast<long long>(done)));
        uint32_t got = 0;
        // 50 ms reads let the idle and timeout clocks be checked between reads.
        qm::Status s = t.port->read(buf.data(), want, 50, &got);
        if (s == qm::Status::Timeout) {
            auto quiet = Clock::now() - lastData;
            // The idle stop needs at least one byte and no --bytes; before any data arrives, only
            // the timeout applies.
            if (done > 0 && bytes <= 0 && quiet > std::chrono::milliseconds(idleMs)) break;
            // Measured from the last data, or from the start; the file is closed so the bytes
            // received before the failure are kept.
            if (quiet > std::chrono::milliseconds(timeoutMs)) {
                progress.finish(done);
                if (out != stdout) fclose(out);
                Fail(fmt::format("{}: timed out: {} bytes received, nothing more for {} ms", spelled,
                                 done, timeoutMs));
            }
            continue;
        }
        Check(t, s, "reading");
        // Each chunk is flushed as it arrives, so a later failure loses nothing that was already
        // read.
        if (fwrite(buf.data(), 1, got, out) != got || fflush(out) != 0) {
            Fail(fmt::format("cannot write {}: {} ({} bytes received)", file, std::strerror(errno),
                             done + got));
        }
        done += got;
        lastData = Clock::now();
        progress.update(done);
    }
    progress.finish(done);
    if (out != stdout) fclose(out);
    else fflush(stdout);
    return 0;
}

struct RecvOptions {
    bool ready = false;
    long long bytes = 0;
    std::string file;
    uint32_t idle = 2000;
    std::string port;
    uint32_t timeout = 10000;
};

}  // namespace

std::function<int()> AddRecv(CLI::App* app) {
    auto v = std::make_shared<RecvOptions>();
    app->add_option("PORT", v->port, "port")->required();
    app->add_option("FILE", v->file, "file to write, - for standard output")->required();
    auto* bytesOpt = app->add_option("--bytes", v->bytes, "stop after this many bytes");
    app->add_option("--idle", v->idle, "stop after this many ms of silence once data came")
        ->capture_default_str()->excludes(bytesOpt);
    app->add_option("--timeout", v->timeout, "give up after this many ms with nothing")->capture_default_str();
    AddReadyFlag(app, &v->ready);
    app->footer("\nExamples:\n  quillmar recv 1 copy.bin --bytes 1048576\n  quillmar recv 1 - --idle 500 | hexdump -C");
    return [v] { return Recv(v->port, v->file, v->bytes, v->idle, v->timeout, v->ready); };
}

}  // namespace qmcli
