// quillmar send: a file (or standard input) through a port.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/cli.h"
#include "tools/quillmar/progress.h"
#include "tools/quillmar/subcommands.h"

namespace qmcli {

namespace {

// Streams a file, FIFO or stdin to the port in 64 KiB reads, and fails when the port accepts
// nothing for timeoutMs. By default it then waits for the bytes to leave the port. The input is
// opened and checked before the port is attached, so a bad path fails without touching the port.
int Send(const std::string& spelled, const std::string& file, uint32_t timeoutMs, bool drain) {
    // Any readable file, FIFO or device, streamed in bounded memory.
    int fd = file == "-" ? STDIN_FILENO : open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail(fmt::format("cannot read {}: {}", file, std::strerror(errno)));
    struct stat st;
    // A directory can be opened read-only, so it is rejected here, before reading.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        Fail(fmt::format("{} is a directory: give a file to send", file));
    }
    // Only a regular file has a known size for the progress bar; pipes and devices give 0, shown
    // as an unknown total.
    size_t total = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
    Target t = AttachPort(spelled);
    TakePort(t);
    Progress progress("send", total);
    size_t done = 0;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        // An interrupted read is retried rather than taken as end of input.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail(fmt::format("cannot read {}: {}", file, std::strerror(errno)));
        if (n == 0) break;
        size_t chunk = 0;
        // chunk receives how much of this buffer got through, so a timeout can report done plus
        // chunk; the callback advances progress within a single buffer.
        qm::Status s = t.port->writeAll(buf.data(), static_cast<size_t>(n), timeoutMs, &chunk,
                                        [&](size_t sent) { progress.update(done + sent); },
                                        qm::Port::Drain::NoWait);
        // A timeout means no progress for timeoutMs, and the message adds the port's hold reason.
        if (s == qm::Status::Timeout) {
            progress.finish(done + chunk);
            Fail(fmt::format("{}: nothing moved for {} ms after {} bytes: {}", spelled, timeoutMs,
                             done + chunk, t.port->holdReason()));
        }
        Check(t, s, "writing");
        // done advances by the whole buffer only after writeAll has succeeded.
        done += static_cast<size_t>(n);
    }
    if (fd != STDIN_FILENO) close(fd);
    progress.finish(done);
    if (drain) {
        // The bytes are in the driver: wait until they have left the port,
        // so that whatever runs next (a config, a close) cuts nothing off.
        std::string why;
        qm::Status s = t.port->drain(timeoutMs, &why);
        // A timeout here means the driver held every byte but the port did not empty within
        // timeoutMs.
        if (s == qm::Status::Timeout) {
            Fail(fmt::format("{}: all {} bytes handed to the driver, but they did not leave the port: {}",
                             spelled, done, why));
        }
        Check(t, s, "waiting for the bytes to leave");
    }
    return 0;
}

struct SendOptions {
    std::string file;
    bool noDrain = false;
    std::string port;
    uint32_t timeout = 10000;
};

}  // namespace

std::function<int()> AddSend(CLI::App* app) {
    auto v = std::make_shared<SendOptions>();
    app->add_option("PORT", v->port, "port")->required();
    app->add_option("FILE", v->file, "file to send")->required();
    app->add_option("--timeout", v->timeout, "give up after this many ms without progress")->capture_default_str();
    app->add_flag("--no-drain", v->noDrain,
                  "return once the driver holds every byte, not once they have left the port");
    app->footer("\nExamples:\n  quillmar send 0 image.bin\n  some-program | quillmar send 0 -");
    // The flag is negated because draining is the default.
    return [v] { return Send(v->port, v->file, v->timeout, !v->noDrain); };
}

}  // namespace qmcli
