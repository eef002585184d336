// quillmar: the command line for Quillmar ports served by quillmard.
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "client/output_file.h"
#include "client/client.h"
#include "platform/names.h"
#include "client/machine_info.h"
#include "tools/cli.h"
#include "tools/serve.h"
#include "tools/term.h"
#include "tools/stats.h"
#include "tools/trace.h"
#include "tools/tty.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qmcli;

// ---- progress ---------------------------------------------------------------

class Progress {
public:
    // The bar is drawn only when standard error is a terminal, so piped or redirected runs print
    // no progress. The rate is counted from construction, and last_ starts at the clock's epoch,
    // so the first update() always draws.
    Progress(const char* verb, size_t total) : verb_(verb), total_(total), start_(Clock::now()) {
        show_ = isatty(STDERR_FILENO);
    }
    // Redraws at most every 200 ms unless forced. The rate is the average since start, and the
    // time left is the remaining bytes over that rate. Example: total 1,000,000 with 250,000 done
    // after 10 s gives 25,000 B/s, s = 30 ("0:30"), and 30 × 0.25 = 7 filled cells.
    void update(size_t done, bool force = false) {
        if (!show_) return;
        auto now = Clock::now();
        if (!force && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        double secs = std::chrono::duration<double>(now - start_).count();
        double rate = secs > 0 ? done / secs : 0;
        // Stays "--:--" when the total is unknown (0, as for stdin or a FIFO) or nothing has moved
        // yet.
        std::string left = "--:--";
        if (total_ && rate > 0) {
            int s = static_cast<int>((total_ - done) / rate);
            left = fmt::format("{}:{:02}", s / 60, s % 60);
        }
        int width = 30;
        // An unknown total leaves the bar empty rather than dividing by zero.
        int filled = total_ ? static_cast<int>(width * static_cast<double>(done) / total_) : 0;
        // The leading \r returns to the start of the same terminal line, so each call overwrites
        // the last one instead of scrolling.
        fmt::print(stderr, "\r{} [{}{}] {} / {} bytes  {:.1f} kB/s  {} left ", verb_,
                   std::string(filled, '#'), std::string(width - filled, ' '), done,
                   total_ ? std::to_string(total_) : "?", rate / 1000.0, left);
    }
    // Forces a last draw, so a count reached within the 200 ms throttle still shows. The newline
    // lets later messages start on their own line.
    void finish(size_t done) {
        if (!show_) return;
        update(done, true);
        fmt::print(stderr, "\n");
    }

private:
    // Kept as a pointer, not copied: the callers pass string literals, which outlive the object.
    const char* verb_;
    // 0 means the size is not known; the bar, the total and the time left all depend on it.
    size_t total_;
    Clock::time_point start_, last_;
    bool show_;
};

// ---- subcommands -----------------------------------------------------------

int List() {
    // The namespace is checked before reading, so a refusal is reported as such instead of as "no
    // driver is running".
    std::string denied;
    if (!qm::CanEnterNamespace(g_namespace, &denied)) Fail(denied);
    // One entry per running machine, each listing its ports. Ports of every machine go into one
    // table.
    auto infos = qm::ReadMachineInfo(g_namespace);
    if (infos.empty()) {
        Fail(fmt::format("no driver is running in namespace '{}' (start quillmard)", g_namespace));
    }
    fmt::print("{:<30} {:>6}  {:<7} {:>6} {:>10} {:>6} {:>7}  {}\n", "DEVICE", "NUMBER", "BOARD", "MODEL",
               "CLOCK", "HOLDS", "ERRORS", "LINE");
    for (const auto& m : infos) {
        for (const auto& p : m.ports) {
            qm::Status st;
            std::string why;
            // Each port is attached on its own. One that does not answer still gets a row, with
            // "-" for errors and a "(not answering)" note, instead of ending the listing.
            auto port = qm::Port::Attach(p.device, g_namespace, &st, &why);
            uint8_t mode = 0;
            std::string shown;
            // The transceiver is shown only when its mode can be read and is not RS-232, so plain
            // ports keep a clean LINE column.
            if (port && port->interfaceMode(&mode) == qm::Status::Ok && mode != kInterfaceRs232) {
                shown = " [" + qm::DescribeInterfaceMode(mode) + "]";
            }
            // -1 is only a marker for printing "-" when the port could not be attached.
            long long errors = port ? ErrorCount(p.device) : -1;
            fmt::print("{:<30} {:>6}  {:<7} {:>6} {:>10} {:>6} {:>7}  {}{}{}{}\n", p.device, p.number,
                       fmt::format("{}.{}", p.board, p.index), p.model, p.clockHz, p.holds,
                       errors < 0 ? std::string("-") : std::to_string(errors), p.line, shown,
                       p.dropped ? fmt::format(" ({} dropped at the far end)", p.dropped) : "",
                       port ? "" : " (not answering)");
        }
    }
    return 0;
}

// A single character is taken literally, so "1" is the byte 0x31, not 1. Longer text is a number
// in any base std::stoul accepts with base 0: "0x11", "021" and "17" all give 17. Trailing text
// ("0x11z"), values above 255 and unparsable input fall through to Fail.
uint8_t ParseChar(const std::string& text) {
    if (text.size() == 1) return static_cast<uint8_t>(text[0]);
    try {
        size_t used = 0;
        unsigned long v = std::stoul(text, &used, 0);
        if (used == text.size() && v <= 255) return static_cast<uint8_t>(v);
    } catch (...) {
    }
    // Reached only when neither form gave a byte, including stoul's exceptions, which the empty
    // catch swallows.
    Fail(fmt::format("'{}' is not a character: give one character or a number such as 0x11", text));
}

// The order matters. The settings are parsed and the rate is checked before anything is sent. The
// port is opened, the transceiver is set, then the settings, then DTR and RTS. Last, the mode is
// read back for the report.
int Config(const std::string& spelled, const std::string& text, bool rtscts, bool xonxoff, bool dtr,
           const std::string& xon, const std::string& xoff, bool lowerDtr, bool lowerRts, int mode) {
    std::string why;
    auto settings = qm::ParseLineSettings(text, &why);
    if (!settings) Fail(why);
    // ORed in, so handshake bits that the SETTINGS text already set are kept. --rtscts sets both
    // the RTS and the CTS bit.
    if (rtscts) settings->handshake |= qm::kHandshakeRts | qm::kHandshakeCts;
    if (dtr) settings->handshake |= qm::kHandshakeDtr;
    if (xonxoff) settings->softwareFlow = 1;
    if (!xon.empty()) settings->xonChar = ParseChar(xon);
    if (!xoff.empty()) settings->xoffChar = ParseChar(xoff);
    Target t = AttachPort(spelled);
    // Checked before anything is sent: a rejected record would still
    // replace the port's settings and reset its FIFOs.
    auto infos = qm::ReadMachineInfo(g_namespace);
    // Null when the machine info does not list this device. The clock-rate check and the rate text
    // are then skipped, not failed.
    const qm::PortInfo* info = FindInfo(infos, t.port->device());
    if (info && !qm::CheckRate(info->clockHz, settings->baudRate, &why)) Fail(why);
    Check(t, t.port->open(), "opening the port");
    // The transceiver before the settings, which apply it.
    if (mode >= 0) {
        // The mode in force is read first, so it can be put back if the new one turns out not to
        // apply on this board.
        uint8_t before = 0;
        bool applies = false;
        Check(t, t.port->interfaceMode(&before), "reading the transceiver mode");
        Check(t, t.port->setInterfaceMode(static_cast<uint8_t>(mode), &applies), "setting the transceiver mode");
        // Only a request for an RS-485 mode fails when it does not apply. Asking for RS-232 on
        // such a board is accepted as is.
        if (!applies && mode != kInterfaceRs232) {
            t.port->setInterfaceMode(before);
            Fail(fmt::format("{}: this board's UARTs have no RS-485 direction control: use a board whose "
                             "UARTs are of kind 4 or 5 (quillmard --help lists the models)", spelled));
        }
    }
    // The call can succeed while the driver still refuses the record, so both the status and
    // accepted are checked.
    bool accepted = false;
    Check(t, t.port->setLineSettings(*settings, &accepted), "applying the settings");
    if (!accepted) Fail(fmt::format("{}: the driver refused {}", spelled, text));
    // As opening a Linux serial port does, DTR and RTS go up, unless asked
    // to stay down. (Automatic RTS still drops it while the FIFO is full.)
    if (!lowerDtr) Check(t, t.port->setDtr(true), "raising DTR");
    else Check(t, t.port->setDtr(false), "lowering DTR");
    // Both lines are always written, up or down, so a port left in either state by an earlier tool
    // ends as asked.
    if (!lowerRts) Check(t, t.port->setRts(true), "raising RTS");
    else Check(t, t.port->setRts(false), "lowering RTS");
    // The flags are echoed in a fixed order, for example " rtscts xonxoff dtr", whatever order
    // they were given in.
    std::string flow = rtscts ? " rtscts" : "";
    if (xonxoff) flow += " xonxoff";
    if (dtr) flow += " dtr";
    std::string rate = info ? "; " + RateText(info->clockHz, settings->baudRate) : "";
    uint8_t kept = 0;
    // Read back after the settings, so the report shows the mode the port keeps. That includes a
    // mode left by an earlier config when no mode flag was given.
    Check(t, t.port->interfaceMode(&kept), "reading the transceiver mode");
    std::string transceiver = kept == kInterfaceRs232 ? "" : "; " + qm::DescribeInterfaceMode(kept);
    fmt::print("{}: {}{}, DTR {}, RTS {}{}{}\n", spelled, text, flow, lowerDtr ? "off" : "on",
               lowerRts ? "off" : "on", rate, transceiver);
    return 0;
}

// The modem lines, line errors and bytes waiting, as they change: one
// line redrawn in place on a terminal, a line per change otherwise.
int Watch(const std::string& spelled, double seconds) {
    // Runs until --seconds elapses, or until stopped when it is 0. Each pass queries all four
    // values and prints only when the formatted line differs from the last.
    Target t = AttachPort(spelled);
    // Decides between redrawing one line in place and appending a line per change, which suits
    // logs.
    bool tty = isatty(STDOUT_FILENO);
    // "on " is padded to the width of "off", so the fields do not shift as lines change.
    auto onOff = [](bool b) { return b ? "on " : "off"; };
    std::string last;
    auto start = Clock::now();
    for (;;) {
        // Looked at before the queries: what happens after them wakes us.
        qm::Port::Events seen;
        // published is false when the driver offers no event counter. The loop then falls back to
        // sleeping 50 ms between passes.
        bool published = t.port->events(&seen);
        uint8_t msr = 0, mcr = 0, errors = 0;
        uint32_t waiting = 0;
        Check(t, t.port->modemStatus(&msr), "reading the modem status");
        Check(t, t.port->modemControl(&mcr), "reading the modem control");
        Check(t, t.port->lineErrors(&errors), "reading the line errors");
        Check(t, t.port->rxCount(&waiting), "reading the receive count");
        std::string line = fmt::format(
            "CTS {} DSR {} RI {} DCD {} | DTR {} RTS {} | errors: {} | waiting: {}",
            onOff(msr & qm::kMsrCts), onOff(msr & qm::kMsrDsr), onOff(msr & qm::kMsrRi),
            onOff(msr & qm::kMsrDcd), onOff(mcr & qm::kMcrDtr), onOff(mcr & qm::kMcrRts),
            qm::DescribeLineErrors(errors), waiting);
        // last starts empty, so the first pass always prints.
        if (line != last) {
            if (tty) {
                // \x1b[K erases what remains of a longer previous line after the carriage return.
                fmt::print("\r{}\x1b[K", line);
            } else {
                fmt::print("{}\n", line);
            }
            // Flushed by hand: a terminal line has no newline, and redirected output would
            // otherwise sit in the buffer.
            std::fflush(stdout);
            last = line;
        }
        // A value of 0 never ends the loop. The check comes after printing, so even a very short
        // run shows one line.
        if (seconds > 0 && Clock::now() - start >= std::chrono::duration<double>(seconds)) break;
        // At once on the driver's next event (a modem input, a line error,
        // bytes); every 50 ms regardless (DTR and RTS set by others).
        if (published && t.port->waitEvents(seen.sequence, 50)) {
            // Bytes alone (a stream) refresh the count a few times a second,
            // not at the stream's pace.
            qm::Port::Events now;
            // When only data events arrived (modem and line-error state unchanged), a 20 ms pause
            // caps the refresh rate. A busy stream thus cannot spin the loop at its own pace.
            if (t.port->events(&now) && now.modem == seen.modem && now.lineError == seen.lineError) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } else if (!published) {
            // Without published events there is nothing to wait on, so passes run at a fixed 50
            // ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Ends the line redrawn in place, so the shell prompt starts on a fresh line.
    if (tty) fmt::print("\n");
    return 0;
}

int StatusCmd(const std::string& spelled, bool raw) {
    // A single snapshot of the port's state, printed once. Unlike watch, it does not loop.
    Target t = AttachPort(spelled);
    uint8_t msr = 0, mcr = 0, errors = 0, lsr = 0;
    uint32_t waiting = 0;
    Check(t, t.port->modemStatus(&msr), "reading the modem status");
    Check(t, t.port->modemControl(&mcr), "reading the modem control");
    Check(t, t.port->lineErrors(&errors), "reading the line errors");
    Check(t, t.port->rxCount(&waiting), "reading the receive count");
    auto onOff = [](bool b) { return b ? "on " : "off"; };
    fmt::print("{}\n", t.port->device());
    fmt::print("  inputs:  CTS {}  DSR {}  RI {}  DCD {}\n", onOff(msr & qm::kMsrCts),
               onOff(msr & qm::kMsrDsr), onOff(msr & qm::kMsrRi), onOff(msr & qm::kMsrDcd));
    fmt::print("  outputs: DTR {}  RTS {}\n", onOff(mcr & qm::kMcrDtr), onOff(mcr & qm::kMcrRts));
    fmt::print("  line errors since start: {}\n", qm::DescribeLineErrors(errors));
    fmt::print("  bytes waiting: {}\n", waiting);
    uint8_t mode = 0;
    // Printed only when the mode can be read, so a port without the query still shows the rest.
    if (t.port->interfaceMode(&mode) == qm::Status::Ok) fmt::print("  interface: {}\n", qm::DescribeInterfaceMode(mode));
    fmt::print("{}", CounterLines(t.port->device()));
    auto infos = qm::ReadMachineInfo(g_namespace);
    const qm::PortInfo* info = FindInfo(infos, t.port->device());
    // The settings in force as the driver keeps them (at once after any
    // change); the machine's own view of the UART, a few times a second,
    // where the driver has none.
    qm::LineSettings inForce;
    // The driver's own record is preferred. Only without it does the machine's published UART
    // string stand in, and with neither the line is omitted.
    if (t.port->settings(&inForce)) {
        fmt::print("  UART set to: {}\n", inForce.describe());
    } else if (info && !info->uart.empty()) {
        fmt::print("  UART set to: {}\n", info->uart);
    }
    if (info) {
        // The simulated line's own counts, as quillmard last published them.
        fmt::print("  line held for the port's service: {} times\n", info->holds);
        fmt::print("  dropped at the far end: {}\n", info->dropped);
    }
    // The raw LSR is read last because reading it clears its error bits. The line errors reported
    // above have therefore already been taken.
    if (raw) {
        Check(t, t.port->lineStatus(&lsr), "reading the line status");
        fmt::print("  LSR: 0x{:02X}\n", lsr);
    }
    return 0;
}

// what chooses the line: "rts" and "dtr" as named, and any other value, as the "break" that
// AddCommands passes, sets the break.
int Line(const std::string& what, const std::string& spelled, const std::string& state) {
    bool on = state == "on";
    // Checked here as well as by the CLI's IsMember, so a call made another way still gets only on
    // or off.
    if (!on && state != "off") Fail(fmt::format("expected on or off, got '{}'", state));
    Target t = AttachPort(spelled);
    qm::Status s = what == "rts" ? t.port->setRts(on)
                   : what == "dtr" ? t.port->setDtr(on)
                                   : t.port->setBreak(on);
    // The temporary string lives until the end of the full expression, so c_str() stays valid for
    // the call.
    Check(t, s, ("setting " + what).c_str());
    return 0;
}

int Send(const std::string& spelled, const std::string& file, uint32_t timeoutMs, bool drain) {
    // Any readable file, FIFO or device, streamed in bounded memory.
    int fd = file == "-" ? STDIN_FILENO : open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // "-" reads standard input, which is never closed at the end.
    if (fd < 0) Fail(fmt::format("cannot read {}: {}", file, std::strerror(errno)));
    struct stat st;
    // A directory opens read-only without error but cannot be read, so it is rejected here with a
    // clearer message.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        Fail(fmt::format("{} is a directory: give a file to send", file));
    }
    // A size is known only for regular files. Pipes and devices get 0, so the bar shows "?" and no
    // time left.
    size_t total = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
    Target t = AttachPort(spelled);
    // The port is taken before any byte is written, so another tool's writes do not interleave
    // with the file.
    TakePort(t);
    Progress progress("send", total);
    size_t done = 0;
    // 64 KiB at a time: memory stays bounded however large the input is.
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        // A read interrupted by a signal is retried; any other error fails with the file's name.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail(fmt::format("cannot read {}: {}", file, std::strerror(errno)));
        if (n == 0) break;
        size_t chunk = 0;
        // The timeout is per chunk: it fails only when nothing moves for timeoutMs. The callback
        // reports bytes sent within the chunk, so done + sent is the running total. NoWait returns
        // once the driver holds the chunk, and draining is done once, after the last chunk.
        qm::Status s = t.port->writeAll(buf.data(), static_cast<size_t>(n), timeoutMs, &chunk,
                                        [&](size_t sent) { progress.update(done + sent); },
                                        qm::Port::Drain::NoWait);
        // chunk holds what this chunk had moved before stalling, so the message gives the exact
        // byte count and the driver's stated hold reason.
        if (s == qm::Status::Timeout) {
            progress.finish(done + chunk);
            Fail(fmt::format("{}: nothing moved for {} ms after {} bytes: {}", spelled, timeoutMs,
                             done + chunk, t.port->holdReason()));
        }
        Check(t, s, "writing");
        // Advanced by the whole chunk only once writeAll returned Ok.
        done += static_cast<size_t>(n);
    }
    if (fd != STDIN_FILENO) close(fd);
    progress.finish(done);
    // On by default; --no-drain skips it. The same timeoutMs bounds the wait for the bytes to
    // leave the port.
    if (drain) {
        // The bytes are in the driver: wait until they have left the port,
        // so that whatever runs next (a config, a close) cuts nothing off.
        std::string why;
        qm::Status s = t.port->drain(timeoutMs, &why);
        if (s == qm::Status::Timeout) {
            Fail(fmt::format("{}: all {} bytes handed to the driver, but they did not leave the port: {}",
                             spelled, done, why));
        }
        Check(t, s, "waiting for the bytes to leave");
    }
    return 0;
}

int Recv(const std::string& spelled, const std::string& file, long long bytes, uint32_t idleMs,
         uint32_t timeoutMs) {
    // Stops at --bytes. Without --bytes, it stops after idleMs of silence once data has come. It
    // fails after timeoutMs without data.
    Target t = AttachPort(spelled);
    TakePort(t);
    FILE* out = stdout;
    if (file != "-") {
        std::string why;
        // The descriptor is wrapped in a FILE so output is written with fwrite, like standard
        // output.
        int fd = qm::OpenOutputFile(file, false, &why);
        if (fd < 0) Fail(why);
        out = fdopen(fd, "wb");
        if (!out) Fail(fmt::format("cannot write {}: {}", file, std::strerror(errno)));
    }
    // With no --bytes, the total is 0 and the bar shows no size.
    Progress progress("recv", bytes > 0 ? static_cast<size_t>(bytes) : 0);
    size_t done = 0;
    std::vector<uint8_t> buf(8192);
    auto lastData = Clock::now();
    for (;;) {
        if (bytes > 0 && done >= static_cast<size_t>(bytes)) break;
        uint32_t want = 8192;
        // The request is capped at what remains, so a count is never overshot. Example: --bytes
        // 10000 with 8192 done gives want = 1808.
        if (bytes > 0) want = static_cast<uint32_t>(std::min<long long>(8192, bytes - static_cast<long long>(done)));
        uint32_t got = 0;
        // Each read waits at most 50 ms, so the idle and timeout checks run at least that often
        // even on a silent line.
        qm::Status s = t.port->read(buf.data(), want, 50, &got);
        if (s == qm::Status::Timeout) {
            auto quiet = Clock::now() - lastData;
            // The idle stop applies only after some data and only without --bytes (the CLI also
            // makes the two options exclusive).
            if (done > 0 && bytes <= 0 && quiet > std::chrono::milliseconds(idleMs)) break;
            // Both limits are measured from the last data, or from the start before any arrives.
            // With the defaults (idle 2000, timeout 10000), an open-ended receive that got data
            // ends on idle first.
            if (quiet > std::chrono::milliseconds(timeoutMs)) {
                progress.finish(done);
                if (out != stdout) fclose(out);
                Fail(fmt::format("{}: timed out: {} bytes received, nothing more for {} ms", spelled,
                                 done, timeoutMs));
            }
            continue;
        }
        Check(t, s, "reading");
        // Flushed after every chunk, so a consumer such as hexdump sees bytes as they arrive. A
        // short write or failed flush ends the command.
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

// Standard input to the port, the port to standard output, binary-safe.
int Pipe(const std::string& spelled, uint32_t idleMs) {
    // Two flows run at once: a writer thread copies stdin to the port, and this thread copies the
    // port to stdout. failed and inputDone are the only state they share, besides the port.
    Target t = AttachPort(spelled);
    TakePort(t);
    uint8_t probe;
    // A first request before any thread starts, so a port that does not answer fails here with a
    // normal error.
    Check(t, t.port->lineErrors(&probe), "checking the port");
    std::atomic<bool> inputDone{false};
    std::atomic<bool> failed{false};
    std::string error;
    // Ends at end of input or on a read error (n <= 0), or when a write fails. Each write may wait
    // up to 10 s for the driver to take the bytes.
    std::thread writer([&] {
        std::vector<uint8_t> buf(8192);
        for (;;) {
            ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
            if (n <= 0) break;
            if (t.port->writeAll(buf.data(), static_cast<size_t>(n), 10000, nullptr, nullptr,
                                 qm::Port::Drain::NoWait) != qm::Status::Ok) {
                failed = true;
                break;
            }
        }
        // Set however the writer ended, so the reading loop can start its idle countdown.
        inputDone = true;
    });
    std::vector<uint8_t> buf(8192);
    auto lastData = Clock::now();
    // Reads wait 20 ms at a time. The loop ends on a failure from either side, on an error writing
    // stdout, or on idle after input ended.
    while (!failed) {
        uint32_t got = 0;
        qm::Status s = t.port->read(buf.data(), static_cast<uint32_t>(buf.size()), 20, &got);
        if (s == qm::Status::Ok) {
            if (write(STDOUT_FILENO, buf.data(), got) < 0) break;
            lastData = Clock::now();
        } else if (s != qm::Status::Timeout) {
            failed = true;
        } else if (inputDone && Clock::now() - lastData > std::chrono::milliseconds(idleMs)) {
            break;
        }
    }
    // Joined before failing or returning. The writer ends only at end of input or on a failed
    // write, so this waits for one of them.
    writer.join();
    // Either side's failure reports the same message: the threads do not record which one failed.
    if (failed) Fail(fmt::format("{}: the port stopped answering", spelled));
    return 0;
}

// Each port both sends and receives a counting pattern, so both directions run at once.
// Throughput, CTS off time and gaps are reported each second, and totals and loss at the end.
int Bench(const std::string& a, const std::string& b, double seconds, bool json) {
    Target ta = AttachPort(a), tb = AttachPort(b);
    // Both ports are taken, so no other tool's bytes mix into the pattern.
    TakePort(ta);
    TakePort(tb);
    // Compared after attaching, because a number and a path can name the same device.
    if (ta.port->device() == tb.port->device()) {
        Fail(fmt::format("bench {} {}: give two different ports, one to send and one to receive", a, b));
    }
    // A first request to each port before any thread starts, so a port that does not answer fails
    // at once.
    uint8_t before[2] = {0, 0};
    Check(ta, ta.port->lineErrors(&before[0]), "checking the port");
    Check(tb, tb.port->lineErrors(&before[1]), "checking the port");
    // Drop whatever waits from before.
    for (Target* t : {&ta, &tb}) {
        // Whatever arrived before the run is read off until a read returns nothing, so stale bytes
        // are not counted as gaps.
        uint8_t junk[8192];
        uint32_t got = 0;
        while (t->port->readSome(junk, sizeof junk, &got) == qm::Status::Ok && got) {
        }
    }
    // Shared by one writer, one reader and the main thread. The counters are atomics, and the
    // mutex keeps streamedBytes and streamedAt consistent as a pair.
    struct Direction {
        std::string name;
        std::atomic<uint64_t> sent{0}, received{0}, gaps{0};
        // The last read while the writers ran: what had arrived, and when.
        std::mutex m;
        uint64_t streamedBytes = 0;
        Clock::time_point streamedAt{};
    };
    Direction dirs[2];
    dirs[0].name = a + " -> " + b;
    dirs[1].name = b + " -> " + a;
    std::atomic<bool> stop{false};
    // Byte k of the stream is (k × 7 + 3) mod 256. Each pass fills the buffer from seq, rewinds
    // it, and advances by what writeSome took, so the next fill starts at the first byte not
    // taken. Example: 4 bytes from seq 0 are 3, 10, 17, 24; taking 3 leaves seq 3, so 24 comes
    // first next time.
    auto writer = [&](qm::Port* p, Direction* d) {
        // As much as the ring can take; writeSome waits for room itself.
        std::vector<uint8_t> buf(p->dataCapacity());
        uint64_t seq = 0;
        while (!stop) {
            for (auto& x : buf) x = static_cast<uint8_t>(seq++ * 7 + 3);
            seq -= buf.size();
            uint32_t taken = 0;
            if (p->writeSome(buf.data(), static_cast<uint32_t>(buf.size()), &taken) != qm::Status::Ok) break;
            seq += taken;
            d->sent += taken;
        }
    };
    // Checks each byte against the expected one. Example of a resync: expecting seq 5 (byte 38)
    // but getting 52 gives seq = (49 × 183) mod 256 = 7, then 8 for the next byte.
    auto reader = [&](qm::Port* p, Direction* d, std::atomic<bool>* done) {
        std::vector<uint8_t> buf(8192);
        uint64_t seq = 0;
        while (!*done) {
            uint32_t got = 0;
            if (p->read(buf.data(), static_cast<uint32_t>(buf.size()), 20, &got) == qm::Status::Ok) {
                for (uint32_t i = 0; i < got; ++i) {
                    if (buf[i] != static_cast<uint8_t>(seq * 7 + 3)) {
                        // Bytes went missing: pick the sequence up again
                        // from this byte (183 is 7's inverse mod 256).
                        d->gaps++;
                        seq = static_cast<uint8_t>((buf[i] - 3) * 183);
                    }
                    ++seq;
                }
                d->received += got;
                // The snapshot stops moving once stop is set, so the rate excludes bytes drained
                // from the rings afterwards.
                if (!stop) {
                    std::lock_guard<std::mutex> lock(d->m);
                    d->streamedBytes = d->received;
                    d->streamedAt = Clock::now();
                }
            }
        }
    };
    // Separate from stop, so the readers keep collecting after the writers end.
    std::atomic<bool> readersDone{false};
    auto start = Clock::now();
    // dirs[0] is a -> b: its writer runs on ta and its reader on tb. dirs[1] is the reverse.
    std::thread w0(writer, ta.port.get(), &dirs[0]), w1(writer, tb.port.get(), &dirs[1]);
    std::thread r0(reader, tb.port.get(), &dirs[0], &readersDone), r1(reader, ta.port.get(), &dirs[1], &readersDone);
    // A line a second, so that a stall shows when it happens: each
    // direction's rate, the gaps so far, and how long each port's CTS was
    // off (sampled every 50 ms).
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // The per-second rate is the change in received bytes since the last line. The bytes are
    // divided by 1000 for kB/s.
    uint64_t lastReceived[2] = {0, 0};
    double ctsOffMs[2] = {0, 0};
    int second = 0;
    auto nextLine = start + std::chrono::seconds(1);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Target* ports[2] = {&ta, &tb};
        for (int i = 0; i < 2; ++i) {
            // Preset to CTS on, so a failed status read is not counted as CTS being off.
            uint8_t msr = qm::kMsrCts;
            qm::Status st = ports[i]->port->modemStatus(&msr);
            // Each sample stands for 50 ms, so CTS off time is counted in whole samples.
            if (st == qm::Status::Ok && !(msr & qm::kMsrCts)) ctsOffMs[i] += 50;
            // A driver that went away ends the run now, saying so, not
            // after the time asked for.
            if (st != qm::Status::Ok && st != qm::Status::Busy && !ports[i]->port->alive()) {
                // All four threads are stopped and joined before the failure is raised. Destroying
                // a joinable std::thread calls std::terminate.
                stop = readersDone = true;
                w0.join();
                w1.join();
                r0.join();
                r1.join();
                Check(*ports[i], qm::Status::NoDriver, "streaming");
            }
        }
        // --json prints only the final object. nextLine advances by exactly one second, so the
        // lines do not drift from the schedule.
        if (json || Clock::now() < nextLine) continue;
        ++second;
        nextLine += std::chrono::seconds(1);
        std::string text = fmt::format("{:>4} s", second);
        for (int i = 0; i < 2; ++i) {
            uint64_t now = dirs[i].received.load();
            text += fmt::format("  {}: {:6.1f} kB/s", dirs[i].name, (now - lastReceived[i]) / 1000.0);
            lastReceived[i] = now;
        }
        // The gaps are the sum over both directions. CTS off is shown per port, first a then b.
        text += fmt::format("  gaps {}  CTS off {} ms / {} ms", dirs[0].gaps + dirs[1].gaps, ctsOffMs[0],
                            ctsOffMs[1]);
        fmt::print("{}\n", text);
        std::fflush(stdout);
    }
    // The rate is what arrived while both ends streamed, up to the last read
    // before the writers stopped: the bytes still in the rings and on the
    // line then arrive afterwards and count towards the totals and the
    // loss, not the rate.
    stop = true;
    // Only the writers are stopped here; the readers still collect what is in flight.
    w0.join();
    w1.join();
    // Let what is in the rings and on the line arrive: until nothing more
    // has come for half a second (at a low rate the rings take seconds).
    auto drainStart = Clock::now();
    // The wait ends after 500 ms with no new bytes, or after 30 s at most.
    uint64_t seen = dirs[0].received + dirs[1].received;
    auto lastChange = Clock::now();
    while (Clock::now() - lastChange < std::chrono::milliseconds(500) &&
           Clock::now() - drainStart < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        uint64_t now = dirs[0].received + dirs[1].received;
        if (now != seen) {
            seen = now;
            lastChange = Clock::now();
        }
    }
    readersDone = true;
    r0.join();
    r1.join();
    // The total time runs to the last change seen in the drain, so it includes the bytes that
    // arrived late.
    double secs = std::chrono::duration<double>(lastChange - start).count();
    double rate[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        std::lock_guard<std::mutex> lock(dirs[i].m);
        // Example: 1,150,000 bytes by the last streaming read at 10.0 s gives 115.0 kB/s. The rate
        // stays 0 when nothing arrived.
        double streamed = std::chrono::duration<double>(dirs[i].streamedAt - start).count();
        if (dirs[i].streamedBytes > 0 && streamed > 0) rate[i] = dirs[i].streamedBytes / streamed / 1000.0;
    }
    uint8_t after[2] = {0, 0};
    // Read after the run, so the report shows the error bits the stream left.
    Check(ta, ta.port->lineErrors(&after[0]), "reading the line errors");
    Check(tb, tb.port->lineErrors(&after[1]), "reading the line errors");
    if (json) {
        std::string out = "{\"seconds\": " + fmt::format("{:.3f}", secs) + ", \"directions\": [";
        for (int i = 0; i < 2; ++i) {
            const auto& d = dirs[i];
            // Clamped at 0, so the unsigned subtraction cannot wrap when received is not below
            // sent.
            uint64_t lost = d.sent > d.received ? d.sent - d.received : 0;
            out += fmt::format(
                "{}{{\"from\": \"{}\", \"to\": \"{}\", \"sent\": {}, \"received\": {}, "
                "\"lost\": {}, \"gaps\": {}, \"kB_per_s\": {:.2f}, \"cts_off_ms\": {}}}",
                i ? ", " : "", i ? b : a, i ? a : b, d.sent.load(), d.received.load(), lost,
                d.gaps.load(), rate[i], ctsOffMs[i]);
        }
        out += fmt::format("], \"line_errors\": {{\"{}\": \"{}\", \"{}\": \"{}\"}}}}", a,
                           qm::DescribeLineErrors(after[0]), b, qm::DescribeLineErrors(after[1]));
        fmt::print("{}\n", out);
        return 0;
    }
    for (int i = 0; i < 2; ++i) {
        const auto& d = dirs[i];
        uint64_t lost = d.sent > d.received ? d.sent - d.received : 0;
        fmt::print("{}: {:.1f} kB/s while streaming; {} bytes in {:.1f} s, lost {} (in {} gaps)\n", d.name,
                   rate[i], d.received.load(), secs, lost, d.gaps.load());
    }
    fmt::print("line errors: {} {}, {} {}\n", a, qm::DescribeLineErrors(after[0]), b,
               qm::DescribeLineErrors(after[1]));
    return 0;
}

// Every subcommand with its options and what runs it.
struct Command {
    // The parsed flag of app tells main which run to call. run reads the options captured in
    // Values.
    CLI::App* app;
    std::function<int()> run;
};

// One set of fields is shared by every subcommand (port, file, idle and timeout are reused). Only
// one subcommand is parsed per run, so they do not clash. Defaults: idle 2000 ms, timeout 10000
// ms, bench 5 s.
struct Values {
    std::string port, portB, settings, file, state, xon, xoff;
    bool rtscts = false, xonxoff = false, dtr = false, raw = false, lowerDtr = false,
         lowerRts = false, noDrain = false, json = false, rs485 = false, rs485Echo = false, rs232 = false;
    long long bytes = 0;
    uint32_t idle = 2000, timeout = 10000;
    double seconds = 5, watchSeconds = 0;
    TermOptions term;
    ServeOptions serve;
    TtyOptions tty;
    StatsOptions stats;
    TraceOptions trace;
    MetricsOptions metrics;
};

// The lambdas capture v by reference, so the Values must outlive the returned commands. main keeps
// both alive until the command has run.
std::vector<Command> AddCommands(CLI::App& app, Values& v) {
    std::vector<Command> commands;
    auto* list = app.add_subcommand("list", "the ports a running driver serves");
    list->footer("\nExample: quillmar list --namespace test1");
    commands.push_back({list, [] { return List(); }});

    auto* watch = app.add_subcommand("watch", "show a port's modem lines, line errors and bytes waiting as they change");
    watch->add_option("PORT", v.port, "port")->required();
    watch->add_option("--seconds", v.watchSeconds, "stop after this long (default: until Ctrl-C)");
    watch->footer("\nExamples:\n  quillmar watch 0                 (Ctrl-C ends it)\n"
                  "  quillmar watch 0 --seconds 5 > lines.log");
    // NaN, infinity and negatives are refused; 0 means run until interrupted.
    commands.push_back({watch, [&v] {
        if (!(std::isfinite(v.watchSeconds) && v.watchSeconds >= 0)) {
            Fail(fmt::format("--seconds {}: give a number of seconds, 0 for no end", v.watchSeconds));
        }
        return Watch(v.port, v.watchSeconds);
    }});

    auto* config = app.add_subcommand("config", "open a port and apply line settings");
    config->add_option("PORT", v.port, "port")->required();
    config->add_option("SETTINGS", v.settings, "RATE[,DPS], e.g. 115200,8N1 or 9600,7E2")->required();
    config->add_flag("--rtscts", v.rtscts, "hardware flow control (automatic RTS and CTS)");
    config->add_flag("--xonxoff", v.xonxoff, "in-UART XON/XOFF flow control both ways");
    config->add_flag("--dtr", v.dtr, "set the DTR handshake bit of the settings record");
    config->add_flag("--lower-dtr", v.lowerDtr, "leave DTR off (opening raises DTR and RTS, as a Linux tty does)");
    config->add_flag("--lower-rts", v.lowerRts, "leave RTS off");
    config->add_option("--xon", v.xon, "XON character (default 0x11)");
    config->add_option("--xoff", v.xoff, "XOFF character (default 0x13)");
    auto* rs485 = config->add_flag("--rs485", v.rs485,
                                   "RS-485, two-wire half duplex: the UART drives the transceiver's direction, "
                                   "the receiver is off while the port sends");
    auto* echo = config->add_flag("--rs485-echo", v.rs485Echo,
                                  "RS-485 with the receiver on while sending: the port hears its own bytes");
    auto* rs232 = config->add_flag("--rs232", v.rs232, "RS-232 again (the transceiver mode is kept until changed)");
    // At most one of --rs485, --rs485-echo and --rs232 may be given.
    rs485->excludes(echo)->excludes(rs232);
    echo->excludes(rs232);
    config->footer("\nExamples:\n  quillmar config 0 115200,8N1\n  quillmar config 3 921600,8N1 --rtscts --dtr\n"
                   "  quillmar config 2 9600,7E1 --xonxoff\n  quillmar config 0 19200,8E1 --rs485");
    commands.push_back({config, [&v] {
        // -1 leaves the transceiver mode as it is.
        int mode = v.rs485 ? kInterfaceRs485 : v.rs485Echo ? kInterfaceRs485Echo : v.rs232 ? kInterfaceRs232 : -1;
        return Config(v.port, v.settings, v.rtscts, v.xonxoff, v.dtr, v.xon, v.xoff, v.lowerDtr, v.lowerRts, mode);
    }});

    auto* status = app.add_subcommand("status", "modem lines, line errors and bytes waiting");
    status->add_option("PORT", v.port, "port")->required();
    status->add_flag("--lsr", v.raw, "also read the raw line status register (clears its error bits)");
    status->footer("\nExample: quillmar status 1");
    commands.push_back({status, [&v] { return StatusCmd(v.port, v.raw); }});

    // The three line commands share one body. name points to a string literal, so capturing the
    // pointer by value stays valid.
    for (const char* name : {"rts", "dtr", "break"}) {
        auto* line = app.add_subcommand(name, fmt::format("set or clear {}", name));
        line->add_option("PORT", v.port, "port")->required();
        line->add_option("STATE", v.state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
        line->footer(fmt::format("\nExample: quillmar {} 0 on", name));
        commands.push_back({line, [&v, name] { return Line(name, v.port, v.state); }});
    }

    auto* send = app.add_subcommand("send", "send a file through a port");
    send->add_option("PORT", v.port, "port")->required();
    send->add_option("FILE", v.file, "file to send")->required();
    send->add_option("--timeout", v.timeout, "give up after this many ms without progress")->capture_default_str();
    send->add_flag("--no-drain", v.noDrain,
                   "return once the driver holds every byte, not once they have left the port");
    send->footer("\nExamples:\n  quillmar send 0 image.bin\n  some-program | quillmar send 0 -");
    commands.push_back({send, [&v] { return Send(v.port, v.file, v.timeout, !v.noDrain); }});

    auto* recv = app.add_subcommand("recv", "receive from a port into a file");
    recv->add_option("PORT", v.port, "port")->required();
    recv->add_option("FILE", v.file, "file to write, - for standard output")->required();
    auto* bytesOpt = recv->add_option("--bytes", v.bytes, "stop after this many bytes");
    // --idle and --bytes exclude each other, matching the receive loop, which ignores idle when a
    // count is given.
    recv->add_option("--idle", v.idle, "stop after this many ms of silence once data came")
        ->capture_default_str()->excludes(bytesOpt);
    recv->add_option("--timeout", v.timeout, "give up after this many ms with nothing")->capture_default_str();
    recv->footer("\nExamples:\n  quillmar recv 1 copy.bin --bytes 1048576\n  quillmar recv 1 - --idle 500 | hexdump -C");
    commands.push_back({recv, [&v] { return Recv(v.port, v.file, v.bytes, v.idle, v.timeout); }});

    auto* term = app.add_subcommand("term", "interactive terminal on a port, with picocom's keys");
    AddTermOptions(term, &v.term);
    commands.push_back({term, [&v] { return Term(v.term); }});

    auto* serve = app.add_subcommand("serve", "serve ports over the network with RFC 2217 (pyserial's rfc2217://)");
    AddServeOptions(serve, &v.serve);
    commands.push_back({serve, [&v] { return Serve(v.serve); }});

    auto* stats = app.add_subcommand("stats", "what the driver counted on each port: bytes, line errors, input changes");
    AddStatsOptions(stats, &v.stats);
    commands.push_back({stats, [&v] { return Stats(v.stats); }});

    auto* trace = app.add_subcommand("trace", "both directions of a port as the driver moves them, whoever drives it");
    AddTraceOptions(trace, &v.trace);
    commands.push_back({trace, [&v] { return Trace(v.trace); }});

    auto* metrics = app.add_subcommand("metrics", "every port's counters in the Prometheus text format");
    AddMetricsOptions(metrics, &v.metrics);
    commands.push_back({metrics, [&v] { return Metrics(v.metrics); }});

    auto* tty = app.add_subcommand("tty", "the port as a Linux pty for any serial program");
    AddTtyOptions(tty, &v.tty);
    commands.push_back({tty, [&v] { return Tty(v.tty); }});

    auto* pipe = app.add_subcommand("pipe", "standard input to a port, the port to standard output");
    pipe->add_option("PORT", v.port, "port")->required();
    pipe->add_option("--idle", v.idle, "after input ends, stop after this many ms of silence")->capture_default_str();
    pipe->footer("\nExample: printf 'AT\\r' | quillmar pipe 0 | od -c");
    commands.push_back({pipe, [&v] { return Pipe(v.port, v.idle); }});

    auto* bench = app.add_subcommand("bench", "stream both ways between two ports and report");
    bench->add_option("PORT_A", v.port, "first port")->required();
    bench->add_option("PORT_B", v.portB, "second port")->required();
    bench->add_option("--seconds", v.seconds, "how long to stream")->capture_default_str();
    bench->add_flag("--json", v.json, "one JSON object at the end instead of the lines");
    bench->footer("\nExample: quillmar bench 0 1 --seconds 10");
    commands.push_back({bench, [&v] {
        // The length must be finite, above 0 and at most 86400 seconds; other values are refused
        // before any port is attached.
        if (!(std::isfinite(v.seconds) && v.seconds > 0 && v.seconds <= 86400)) {
            Fail(fmt::format("--seconds {}: give a number of seconds above 0 and at most 86400", v.seconds));
        }
        return Bench(v.port, v.portB, v.seconds, v.json);
    }});
    return commands;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"quillmar: use the serial ports a running quillmard serves"};
    // Exactly one subcommand must be given.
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
    // Sets the global namespace that every subcommand reads. It is validated only after parsing.
    app.add_option("--namespace", g_namespace, "the namespace quillmard was started with")
        ->capture_default_str();
    std::string owner;
    app.add_flag("--share", g_share,
                 "use a port another tool holds (by default a port is for one tool at a time)");
    app.add_option("--owner", owner,
                   "trust a namespace this user made (by default only your own and root's)");
    // Options of the main app, such as --namespace, are also accepted after the subcommand's name.
    app.fallthrough();
    Values values;
    std::vector<Command> commands = AddCommands(app, values);
    // `tty ... --run PROGRAM ARGS...`: everything after --run is the
    // program's own, options included.
    for (int i = 1, ttyAt = 0; i < argc; ++i) {
        // --run counts only after "tty". argc is cut at --run, so CLI11 never sees the program's
        // own options. Example: "quillmar tty 0 --run minicom -D x" stores {minicom, -D, x}, and
        // "tty 0" is parsed.
        if (!ttyAt && std::string(argv[i]) == "tty") ttyAt = i;
        if (ttyAt && std::string(argv[i]) == "--run") {
            if (i + 1 >= argc) {
                fmt::print(stderr, "quillmar: --run: give the program to run (and its arguments)\n");
                return 1;
            }
            values.tty.run.assign(argv + i + 1, argv + argc);
            argc = i;
            break;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help requests print the help and exit through CLI11's own codes.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // One line, as every other error: what was wrong, and where help is.
        fmt::print(stderr, "quillmar: {} (--help lists the options)\n", e.what());
        return e.get_exit_code();
    }
    try {
        std::string why;
        // Validated before any command runs, so a bad name fails the same way for every
        // subcommand.
        if (!names::ValidNamespace(g_namespace, &why)) Fail("--namespace: " + why);
        if (!owner.empty() && !qm::TrustNamespaceOwner(owner, &why)) Fail("--owner: " + why);
        // Runs the one parsed subcommand. Any Failure it raises is printed as one line and exits
        // with 1.
        for (const Command& c : commands) {
            if (c.app->parsed()) return c.run();
        }
    } catch (const Failure& f) {
        fmt::print(stderr, "quillmar: {}\n", f.message);
        return 1;
    }
    return 0;
}
