/*
 * Runs an interactive serial terminal on one port, with Ctrl-key commands behind an escape key.
 * AddTerm registers the options and returns a closure that calls Term, which builds a Session.
 * Session::run parses the escape key and maps, opens the log and calls start to attach and set up
 * the port. It then puts the terminal in raw mode and loops: each key goes through key, which
 * sends it or hands it to command after the escape key; typed bytes are flushed to the port, and
 * received bytes are shown and logged. When neither side has anything, the loop sleeps on stdin
 * and the port's event descriptor; commands change settings through apply, toggle modem lines, or
 * hand the port to a child program through transfer.
 */
#include "common/output_file.h"
#include "tools/term/term.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "tools/cli.h"
#include "tools/term/term_map.h"
#include "tools/quillmar/subcommands.h"

namespace qmcli {

namespace {

using Clock = std::chrono::steady_clock;

// The keys that follow the escape key: one row each, with what it does.
// The session's help and --help's are made from this table.
enum class KeyAction {
    Leave, Quit, SetRate, RateUp, RateDown, DataBits, StopBits, Parity, Flow, ToggleDtr, ToggleRts, PulseDtr,
    Break, Echo, SendHex, SendFiles, Receive, Status, Help,
};
// One row of kTermKeys: the letter is stored as written, and FindTermKey and TermKeyLines turn it
// into its control code and its "C-letter" label.
struct TermKey {
    char letter;  // the key is Ctrl-letter
    KeyAction action;
    const char* help;  // {send} and {receive}: the programs for the transfers
};
// The help lines follow this order; Help appears twice so both C-h and C-k open it, and
// TermKeyLines folds those two rows into one cell.
constexpr TermKey kTermKeys[] = {
    {'x', KeyAction::Leave, "leave, lowering DTR and RTS"},
    {'q', KeyAction::Quit, "leave as is"},
    {'b', KeyAction::SetRate, "set the rate"},
    {'u', KeyAction::RateUp, "rate up"},
    {'d', KeyAction::RateDown, "rate down"},
    {'i', KeyAction::DataBits, "data bits 5-8"},
    {'j', KeyAction::StopBits, "stop bits"},
    {'y', KeyAction::Parity, "parity n/e/o/m/s"},
    {'f', KeyAction::Flow, "flow none/rtscts/xonxoff"},
    {'t', KeyAction::ToggleDtr, "toggle DTR"},
    {'g', KeyAction::ToggleRts, "toggle RTS"},
    {'p', KeyAction::PulseDtr, "pulse DTR (1 s)"},
    {'\\', KeyAction::Break, "send a break"},
    {'c', KeyAction::Echo, "local echo"},
    {'w', KeyAction::SendHex, "send bytes in hex"},
    {'s', KeyAction::SendFiles, "send files ({send})"},
    {'r', KeyAction::Receive, "receive ({receive})"},
    {'v', KeyAction::Status, "settings and lines"},
    {'h', KeyAction::Help, "this help"},
    {'k', KeyAction::Help, "this help"},
};

// Masks the high bits off each row's letter, so 'x' (0x78) matches 0x18, Ctrl-X, and '\\' (0x5C)
// matches 0x1C; the first matching row wins, and nullptr means no command on that key.
const TermKey* FindTermKey(int code) {
    for (const TermKey& k : kTermKeys) {
        if ((k.letter & 0x1F) == code) return &k;
    }
    return nullptr;
}

// The keys and what they do, `columns` to a line, each line after `prefix`.
std::string TermKeyLines(const std::string& prefix, const std::string& sendCmd, const std::string& receiveCmd,
                         const char* newline, int columns) {
    // Builds one cell per key, then packs cells into lines: 20 rows minus the C-k row give 19
    // cells, so two columns make ten lines, the last with one cell.
    std::vector<std::string> cells;
    for (const TermKey& k : kTermKeys) {
        if (k.action == KeyAction::Help && k.letter != 'h') continue;  // one cell for both
        std::string help = k.help;
        // Replaces the first {send} or {receive} in the help text with the program configured for
        // that transfer.
        for (auto [name, value] : {std::pair<std::string, std::string>{"{send}", sendCmd}, {"{receive}", receiveCmd}}) {
            if (size_t at = help.find(name); at != std::string::npos) help.replace(at, name.size(), value);
        }
        // e.g. "C-x", or "C-h, C-k" for the help row, padded to 10 columns before its help text.
        std::string key = std::string("C-") + k.letter + (k.action == KeyAction::Help ? ", C-k" : "");
        cells.push_back(fmt::format("{:<10}{}", key, help));
    }
    std::string out;
    for (size_t i = 0; i < cells.size(); i += static_cast<size_t>(columns)) {
        std::string line = prefix;
        for (size_t c = i; c < cells.size() && c < i + static_cast<size_t>(columns); ++c) {
            // Every cell but the last on its line (or the last of all) is padded to 37 columns so
            // the second column lines up; the last is left unpadded, so no line ends in spaces.
            line += c + 1 < i + static_cast<size_t>(columns) && c + 1 < cells.size() ? fmt::format("{:<37}", cells[c])
                                                                                     : cells[c];
        }
        out += line + newline;
    }
    return out;
}

// The rates C-u and C-d step through (those the board's clock can make).
constexpr int kRates[] = {300,   600,   1200,   2400,   4800,   9600,  19200,
                          38400, 57600, 115200, 230400, 460800, 921600};

// Set by OnSignal for SIGTERM, SIGHUP and SIGINT once run installs it; the main loop, prompt and
// transfer look at it instead of acting inside the handler.
std::atomic<int> g_signal{0};
void OnSignal(int sig) { g_signal = sig; }

class RawTerminal {
public:
    // Changes stdin only when it is a terminal whose settings could be read, and saves them first;
    // cfmakeraw turns off echo, line editing and signal keys, so Ctrl-C arrives as byte 0x03
    // rather than as SIGINT.
    RawTerminal() {
        active_ = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0;
        if (!active_) return;
        termios raw = saved_;
        cfmakeraw(&raw);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    // Restores the saved settings when run returns by any path; copying is deleted so they are
    // restored exactly once.
    ~RawTerminal() {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

// Keys one at a time, so that a prompt opened by one key reads the keys
// typed after it, even when they arrived in the same read.
class Keys {
public:
    // Both are negative, so callers can loop on next(0) >= 0 to take every key already buffered.
    static constexpr int kNone = -1, kEnd = -2;
    // The next key, kNone when none came within timeoutMs, kEnd once the
    // input has ended and every key was taken.
    int next(int timeoutMs) {
        // stdin is read only when the buffer is empty, so keys from an earlier read are handed out
        // first, and a timeout of 0 never blocks.
        if (buf_.empty() && !ended_) fill(timeoutMs);
        if (!buf_.empty()) {
            int k = buf_.front();
            buf_.pop_front();
            return k;
        }
        return ended_ ? kEnd : kNone;
    }
    bool ended() const { return ended_ && buf_.empty(); }

private:
    void fill(int timeoutMs) {
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        // A timeout or a poll error leaves the buffer as it was; only a read returning 0, or
        // failing with something other than EINTR or EAGAIN, marks the input as ended.
        if (poll(&pfd, 1, timeoutMs) <= 0) return;
        uint8_t b[256];
        ssize_t n = read(STDIN_FILENO, b, sizeof b);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            ended_ = true;
            return;
        }
        buf_.insert(buf_.end(), b, b + n);
    }
    std::deque<uint8_t> buf_;
    bool ended_ = false;
};

// Local time of day with milliseconds, in the form "[hh:mm:ss.mmm] ", put before each shown line
// when --timestamps is on.
std::string Stamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    return fmt::format("[{:02}:{:02}:{:02}.{:03}] ", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Holds all state of one session; run drives it, and every other method is called from run's loop
// or from a command.
class Session {
public:
    explicit Session(const TermOptions& o) : o_(o) {}
    int run();

private:
    // What a key asks for: keep going, leave with DTR and RTS lowered (Reset), or leave with them
    // as they are (Quit).
    enum class Leave { No, Reset, Quit };

    void start();
    Leave key(int k);
    Leave command(int k);
    void flushOut();
    bool pollPort();
    void show(const std::string& text);
    void showReceived(const uint8_t* data, uint32_t n);
    void say(const std::string& text);
    std::optional<std::string> prompt(const std::string& label);
    bool apply(const qm::LineSettings& next, bool announce = true);
    bool lineKnown();
    void stepRate(int direction);
    void setDtr(bool on);
    void setRts(bool on);
    void showStatus();
    void showHelp();
    void sendHex();
    void transfer(const std::string& command);
    void drawStatusLine(bool force);
    void clearStatusLine();
    // Raw bytes from the driver: modem status bits tested against the kMsr masks, and line error
    // bits given to DescribeLineErrors.
    struct Lines {
        uint8_t msr = 0, errors = 0;
    };
    Lines readLines();
    std::string statusText();

    const TermOptions& o_;
    Target t_;
    // Stays 0 when the machine info has no entry for the port; rate checks against the clock are
    // then skipped.
    uint32_t clockHz_ = 0;
    // Empty while the port's settings are unknown here; commands that change a single field need
    // the others, so they refuse until it is set.
    std::optional<qm::LineSettings> line_;
    // What this session last set or read, not read back from the port each time.
    bool dtr_ = false, rts_ = false, echo_ = false;
    // Bit sets from ParseTermMap for received bytes, typed bytes and the local echo.
    uint32_t imap_ = 0, omap_ = 0, emap_ = 0;
    uint8_t escape_ = 0;  // 0: no escape key
    // Set by the escape key, so the next key is taken as a command.
    bool pendingEscape_ = false;
    FILE* log_ = nullptr;
    // Typed bytes waiting to be written; run flushes them once per pass, after taking every
    // pending key.
    std::vector<uint8_t> out_;
    uint64_t in_ = 0, sent_ = 0;
    // Whether the next shown character starts a line: it decides where timestamps go and whether
    // say and prompt must first break the line.
    bool atLineStart_ = true;
    int hexColumn_ = 0;
    Keys keys_;
    // lastActivity_ drives --exit-after; lastStatus_ throttles the status line.
    Clock::time_point lastActivity_ = Clock::now(), lastStatus_{};
    bool statusLine_ = false;
    // The terminal height the scroll region was last set for; 0 until the status line is first
    // drawn.
    int rows_ = 0;
    std::string lastStatusText_;
};

// Puts a timestamp before each character that starts a line, e.g. "ab\ncd" becomes stamp, "ab\n",
// stamp, "cd"; the same text goes to stdout and, flushed at once, to the log.
void Session::show(const std::string& text) {
    std::string shown;
    for (char c : text) {
        if (o_.timestamps && atLineStart_) shown += Stamp();
        shown += c;
        atLineStart_ = c == '\n';
    }
    if (shown.empty()) return;
    // A short or failed write to the terminal is ignored.
    ssize_t w = write(STDOUT_FILENO, shown.data(), shown.size());
    (void)w;
    if (log_) {
        fwrite(shown.data(), 1, shown.size(), log_);
        fflush(log_);
    }
}

// In hex mode each byte becomes two digits and a space, or CRLF after the sixteenth of a row, e.g.
// 41 42 0d leaves hexColumn_ at 3; otherwise each byte goes through the input maps.
void Session::showReceived(const uint8_t* data, uint32_t n) {
    std::string text;
    for (uint32_t i = 0; i < n; ++i) {
        if (o_.hex) {
            text += fmt::format("{:02x}", data[i]);
            if (++hexColumn_ == 16) {
                text += "\r\n";
                hexColumn_ = 0;
            } else {
                text += ' ';
            }
        } else {
            ApplyTermMap(data[i], imap_, &text);
        }
    }
    show(text);
}

// A message of the terminal's own: on a line of its own, never logged.
void Session::say(const std::string& text) {
    // Breaks the line first only when the cursor is mid-line, so a message never runs into
    // received text.
    std::string line = (atLineStart_ ? "*** " : "\r\n*** ") + text + "\r\n";
    ssize_t w = write(STDOUT_FILENO, line.data(), line.size());
    (void)w;
    // The log's text is the port's alone; it only ends the line broken into.
    if (log_ && !atLineStart_) {
        fputc('\n', log_);
        fflush(log_);
    }
    // The message ended the line, so the next received byte starts a fresh line and a fresh hex
    // row.
    atLineStart_ = true;
    hexColumn_ = 0;
}

// Reads a line of printable ASCII from the keys, echoing it, and returns it on Enter; Esc, Ctrl-C
// or the end of input cancel with a message, and a caught signal returns nothing silently.
std::optional<std::string> Session::prompt(const std::string& label) {
    std::string head = (atLineStart_ ? "*** " : "\r\n*** ") + label + ": ";
    ssize_t w = write(STDOUT_FILENO, head.data(), head.size());
    std::string text;
    for (;;) {
        if (g_signal) return std::nullopt;
        // Waits in 100 ms steps so a signal is noticed while the user is still typing.
        int k = keys_.next(100);
        if (k == Keys::kNone) continue;
        if (k == Keys::kEnd || k == 0x03 || k == 0x1b) {
            say("cancelled");
            return std::nullopt;
        }
        if (k == '\r' || k == '\n') break;
        // DEL or backspace erases the last character on screen with back, space, back; on an empty
        // line it does nothing.
        if (k == 0x7f || k == 0x08) {
            if (!text.empty()) {
                text.pop_back();
                w = write(STDOUT_FILENO, "\b \b", 3);
            }
            continue;
        }
        // Other control bytes and bytes above 0x7E are dropped, and the text stops growing at 1024
        // characters.
        if (k >= 0x20 && k < 0x7f && text.size() < 1024) {
            text += static_cast<char>(k);
            char c = static_cast<char>(k);
            w = write(STDOUT_FILENO, &c, 1);
        }
    }
    (void)w;
    w = write(STDOUT_FILENO, "\r\n", 2);
    atLineStart_ = true;
    return text;
}

// Checked against the board's clock first, then sent as one record; DTR
// and RTS are put back as they were.
bool Session::apply(const qm::LineSettings& next, bool announce) {
    std::string why;
    // On refusal line_ keeps its old value, so the session goes on showing the settings still in
    // force.
    if (!SendLineSettings(t_, clockHz_, next, dtr_, rts_, &why)) {
        say(why);
        return false;
    }
    line_ = next;
    if (announce && !o_.quiet) {
        // The new settings, their flow name, and RateText's wording of the rate for this clock.
        say(fmt::format("{} flow {}: {}", next.text(), qm::FlowName(next.flow()), RateText(clockHz_, next.baudRate)));
    }
    return true;
}

// Says why and returns false while line_ is empty.
bool Session::lineKnown() {
    if (line_) return true;
    say("the port's settings are not known here: set a rate with C-b first");
    return false;
}

// Picks the nearest kRates entry above or below the current rate that the clock can make (any
// entry when the clock is unknown), e.g. 115200 goes up to 230400, and 100000, off the list, goes
// up to 115200 or down to 57600.
void Session::stepRate(int direction) {
    if (!lineKnown()) return;
    std::optional<int> pick;
    if (direction > 0) {
        for (int r : kRates) {
            if (r > line_->baudRate && (!clockHz_ || qm::EffectiveRate(clockHz_, r) > 0)) {
                pick = r;
                break;
            }
        }
    } else {
        for (auto it = std::rbegin(kRates); it != std::rend(kRates); ++it) {
            if (*it < line_->baudRate && (!clockHz_ || qm::EffectiveRate(clockHz_, *it) > 0)) {
                pick = *it;
                break;
            }
        }
    }
    // Nothing further that way: the rate stays and a message says so.
    if (!pick) {
        say(fmt::format("{} bit/s is already the {} rate here", line_->baudRate,
                        direction > 0 ? "highest" : "lowest"));
        return;
    }
    qm::LineSettings next = *line_;
    next.baudRate = *pick;
    apply(next);
}

// Records what was asked in dtr_, which the status texts and later settings records use.
void Session::setDtr(bool on) {
    Check(t_, t_.port->setDtr(on), "setting DTR");
    dtr_ = on;
}

void Session::setRts(bool on) {
    Check(t_, t_.port->setRts(on), "setting RTS");
    rts_ = on;
}

Session::Lines Session::readLines() {
    Lines l;
    Check(t_, t_.port->modemStatus(&l.msr), "reading the modem status");
    Check(t_, t_.port->lineErrors(&l.errors), "reading the line errors");
    return l;
}

namespace {
const char* OnOff(bool b) { return b ? "on" : "off"; }
}  // namespace

// One line for the bottom row; it reads the modem lines on each call, so drawStatusLine's 250 ms
// throttle also bounds how often the driver is asked.
std::string Session::statusText() {
    Lines l = readLines();
    return fmt::format("{} {} | DTR {} RTS {} | CTS {} DSR {} RI {} DCD {} | errors {} | in {} out {}",
                       t_.spelled, line_ ? line_->text() + " " + qm::FlowName(line_->flow()) : "settings unknown",
                       OnOff(dtr_), OnOff(rts_), OnOff(l.msr & kMsrCts), OnOff(l.msr & kMsrDsr),
                       OnOff(l.msr & kMsrRi), OnOff(l.msr & kMsrDcd),
                       qm::DescribeLineErrors(l.errors), in_, sent_);
}

// A report of several lines through say; when line_ is empty the settings give way to a note, and
// the log field shows the log path or "off".
void Session::showStatus() {
    Lines l = readLines();
    std::string settings = line_ ? fmt::format("{}, flow {} ({})", line_->text(), qm::FlowName(line_->flow()),
                                               RateText(clockHz_, line_->baudRate))
                                 : std::string("not known here (set by another program)");
    say(fmt::format("port {}: {}\r\n"
                    "*** outputs: DTR {} RTS {}   inputs: CTS {} DSR {} RI {} DCD {}\r\n"
                    "*** line errors since start: {}   bytes in {} out {}\r\n"
                    "*** echo {}   imap {}   omap {}   emap {}   log {}",
                    t_.port->device(), settings, OnOff(dtr_), OnOff(rts_), OnOff(l.msr & kMsrCts),
                    OnOff(l.msr & kMsrDsr), OnOff(l.msr & kMsrRi), OnOff(l.msr & kMsrDcd),
                    qm::DescribeLineErrors(l.errors), in_, sent_, OnOff(echo_), TermMapText(imap_),
                    TermMapText(omap_), TermMapText(emap_),
                    o_.logfile.empty() ? std::string("off") : o_.logfile));
}

// escape_ is a control code, so adding 'a' - 1 turns 1 back into 'a' for the labels; the last line
// says that the escape key pressed twice sends itself.
void Session::showHelp() {
    char e = static_cast<char>(escape_ + 'a' - 1);
    std::string lines = TermKeyLines("*** ", o_.sendCmd, o_.receiveCmd, "\r\n", 2);
    say(fmt::format("C-{0} then:\r\n{1}*** C-{0}       send C-{0}", e, lines));
}

// Takes hex digits separated by spaces, commas or nothing, so "41 42,0d" and "41420d" both send
// three bytes; any other character, or an odd number of digits, sends nothing.
void Session::sendHex() {
    auto text = prompt("hex bytes to send (e.g. 41 42 0d)");
    if (!text) return;
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : *text) {
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
        else if (c != ' ' && c != ',') {
            say(fmt::format("'{}' is not hex: give pairs of hex digits", *text));
            return;
        }
    }
    if (digits.size() % 2) {
        say(fmt::format("'{}' has an odd number of hex digits", *text));
        return;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    // Goes through out_ and flushOut, so the bytes count in sent_ and a stalled port is reported
    // as it is for typed text.
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    flushOut();
    say(fmt::format("{} bytes sent", bytes.size()));
}

// A file transfer program (sz, rz) with its standard input and output on
// the port, its standard error on the terminal. C-c stops it.
void Session::transfer(const std::string& command) {
    // Typed bytes still waiting go out first, so they reach the port before anything the program
    // sends.
    flushOut();
    int sv[2];
    // sv[1] stands for the port on the program's side; CLOEXEC keeps both ends out of the program,
    // while dup2's copies on descriptors 0 and 1 stay open across exec.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        say(fmt::format("cannot start {}: {}", command, std::strerror(errno)));
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        say(fmt::format("cannot start {}: {}", command, std::strerror(errno)));
        close(sv[0]);
        close(sv[1]);
        return;
    }
    if (pid == 0) {
        // A process group of its own: stopping it reaches the transfer
        // program too, not only the shell that started it.
        setpgid(0, 0);
        // Input and output are the same socket: the program reads what the port receives and
        // writes what the port sends.
        dup2(sv[1], STDIN_FILENO);
        dup2(sv[1], STDOUT_FILENO);
        // Runs through the shell so the typed files or arguments are split as on a command line;
        // 127 is the status when exec fails.
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its copy of the child's end, so the socket reaches end of file once the
    // program closes its side.
    close(sv[1]);
    setpgid(pid, pid);  // also here: whichever runs first
    // Nonblocking, so the loop moves data both ways without waiting on either.
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    say(fmt::format("$ {}  (C-c stops it)", command));
    std::vector<uint8_t> toChild, buf(8192);
    bool childOutOpen = true;
    int status = 0;
    bool exited = false;
    // Runs until the program is reaped and its output has reached end of file, so nothing it wrote
    // before exiting is lost.
    while (!exited || childOutOpen) {
        bool moved = false;
        // Keys: C-c stops the program, the rest is not for it.
        int k;
        // Every buffered key is taken without waiting; all but Ctrl-C are dropped.
        while ((k = keys_.next(0)) >= 0) {
            // A negative pid sends SIGTERM to the whole process group set up above.
            if (k == 0x03) kill(-pid, SIGTERM);
        }
        if (g_signal) kill(-pid, SIGTERM);
        if (childOutOpen) {
            ssize_t n = read(sv[0], buf.data(), buf.size());
            if (n > 0) {
                // The program's output is written without waiting for it to drain; after 10 s with
                // nothing moved, the program is stopped and the reason the port held is shown.
                qm::Status s = t_.port->writeAll(buf.data(), static_cast<size_t>(n), 10000, nullptr,
                                                 nullptr, qm::Port::Drain::NoWait);
                if (s == qm::Status::Timeout) {
                    kill(-pid, SIGTERM);
                    say("nothing moved for 10 s: " + t_.port->holdReason());
                } else {
                    Check(t_, s, "writing");
                }
                sent_ += static_cast<uint64_t>(n);
                moved = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                childOutOpen = false;
            }
        }
        // The port is read only after the previous chunk has all gone to the program, so at most
        // one buffer of received data waits here.
        if (toChild.empty()) {
            uint32_t got = 0;
            Check(t_, t_.port->readSome(buf.data(), static_cast<uint32_t>(buf.size()), &got), "reading");
            toChild.assign(buf.begin(), buf.begin() + got);
            in_ += got;
        }
        if (!toChild.empty()) {
            // MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE; a short send keeps the rest
            // for the next pass.
            ssize_t n = send(sv[0], toChild.data(), toChild.size(), MSG_NOSIGNAL);
            if (n > 0) {
                toChild.erase(toChild.begin(), toChild.begin() + n);
                moved = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                toChild.clear();  // it closed its input: what comes now is not for it
            }
        }
        // Reaped without blocking; status is read after the loop, once exited has been set.
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
        // When nothing moved this pass, waits up to 1 ms for the socket or a key before trying
        // again.
        if (!moved) {
            pollfd pfd[2] = {{sv[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            poll(pfd, 2, 1);
        }
    }
    close(sv[0]);
    // Any status that is not a normal exit is reported as the signal that ended the program.
    if (WIFEXITED(status)) {
        say(fmt::format("{} ended with exit status {}", command, WEXITSTATUS(status)));
    } else {
        say(fmt::format("{} was stopped by signal {}", command, WTERMSIG(status)));
    }
}

// Does nothing without --status-line on a terminal; otherwise draws at most once per 250 ms unless
// forced, never on a screen under three rows, and only when the text or the height changed.
void Session::drawStatusLine(bool force) {
    if (!statusLine_) return;
    auto now = Clock::now();
    if (!force && now - lastStatus_ < std::chrono::milliseconds(250)) return;
    lastStatus_ = now;
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row < 3) return;
    std::string text = statusText();
    if (!force && ws.ws_row == rows_ && text == lastStatusText_) return;
    std::string seq;
    if (ws.ws_row != rows_) {
        // Keep the last row for the status: everything else scrolls above it.
        seq += fmt::format("\x1b" "7\x1b[1;{}r\x1b" "8", ws.ws_row - 1);
        // Remembered so the region is set again only when the height changes, e.g. 40 rows give a
        // scroll region of rows 1 to 39 and the status on row 40.
        rows_ = ws.ws_row;
    }
    // Cut to the window's width so the line never wraps into the scrolling area.
    if (text.size() > ws.ws_col) text.resize(ws.ws_col);
    // Saves the cursor, moves to the last row, draws in reverse video, clears the rest of the row,
    // resets attributes and restores the cursor, so other output is not disturbed.
    seq += fmt::format("\x1b" "7\x1b[{};1H\x1b[7m{}\x1b[K\x1b[0m\x1b" "8", rows_, text);
    lastStatusText_ = text;
    ssize_t w = write(STDOUT_FILENO, seq.data(), seq.size());
    (void)w;
}

// Resets the scroll region to the whole screen and blanks the status row; needed only once a
// region was set, which rows_ non-zero shows.
void Session::clearStatusLine() {
    if (!statusLine_ || !rows_) return;
    std::string seq = fmt::format("\x1b" "7\x1b[r\x1b[{};1H\x1b[K\x1b" "8", rows_);
    ssize_t w = write(STDOUT_FILENO, seq.data(), seq.size());
    (void)w;
}

// Writes the typed bytes with a 2 s limit; on a timeout the count not written is reported, and
// those bytes are dropped because out_ is cleared either way; only what was written counts in
// sent_.
void Session::flushOut() {
    if (out_.empty()) return;
    size_t written = 0;
    qm::Status s = t_.port->writeAll(out_.data(), out_.size(), 2000, &written, nullptr,
                                     qm::Port::Drain::NoWait);
    if (s == qm::Status::Timeout) {
        say(fmt::format("{} typed bytes not sent: {}", out_.size() - written, t_.port->holdReason()));
    } else {
        Check(t_, s, "writing");
    }
    sent_ += written;
    out_.clear();
}

// Reads up to 8192 bytes through readSome and shows them; true when anything came, which tells run
// to skip its sleep.
bool Session::pollPort() {
    uint8_t buf[8192];
    uint32_t got = 0;
    Check(t_, t_.port->readSome(buf, sizeof buf, &got), "reading");
    if (!got) return false;
    in_ += got;
    showReceived(buf, got);
    return true;
}

// The key after the escape key is a command and the escape key only arms that; any other key is
// mapped with omap into out_ and, with echo on, mapped with emap and shown, and so logged.
Session::Leave Session::key(int k) {
    uint8_t c = static_cast<uint8_t>(k);
    if (pendingEscape_) {
        pendingEscape_ = false;
        return command(c);
    }
    if (escape_ && c == escape_) {
        pendingEscape_ = true;
        return Leave::No;
    }
    std::string mapped;
    ApplyTermMap(c, omap_, &mapped);
    out_.insert(out_.end(), mapped.begin(), mapped.end());
    if (echo_) {
        std::string echoed;
        ApplyTermMap(c, emap_, &echoed);
        show(echoed);
    }
    return Leave::No;
}

Session::Leave Session::command(int k) {
    // The escape key pressed twice sends it once, so the escape letter's own command cannot be
    // reached, e.g. with -e b, C-b C-b sends C-b instead of asking for a rate.
    if (k == escape_) {
        out_.push_back(escape_);
        return Leave::No;
    }
    const TermKey* key = FindTermKey(k);
    if (!key) {
        say(fmt::format("no command on that key: C-{} C-h lists them", static_cast<char>(escape_ + 'a' - 1)));
        drawStatusLine(true);
        return Leave::No;
    }
    switch (key->action) {
        // C-x lowers DTR and RTS on the way out unless --noreset makes it act like C-q.
        case KeyAction::Leave: return o_.noreset ? Leave::Quit : Leave::Reset;
        case KeyAction::Quit: return Leave::Quit;
        case KeyAction::SetRate: {
            auto text = prompt("rate in bit/s");
            if (!text) break;
            char* end = nullptr;
            // The whole text must be a positive decimal that fits in an int: "115200" passes,
            // while "115200x", "0" and "" do not.
            long rate = std::strtol(text->c_str(), &end, 10);
            if (text->empty() || *end || rate <= 0 || rate > 0x7FFFFFFF) {
                say(fmt::format("'{}' is not a rate: give bit/s, e.g. 115200", *text));
                break;
            }
            // Works with the settings unknown: the other fields take LineSettings' defaults.
            qm::LineSettings next = line_.value_or(qm::LineSettings{});
            next.baudRate = static_cast<int>(rate);
            apply(next);
            break;
        }
        case KeyAction::RateUp: stepRate(+1); break;
        case KeyAction::RateDown: stepRate(-1); break;
        case KeyAction::DataBits:
            if (lineKnown()) {
                qm::LineSettings next = *line_;
                // Cycles 5, 6, 7, 8, 5; stop bits 3 is the 1.5 that start stores for "1.5", meant
                // for 5 data bits, so 2 becomes 3 on the way to 5 and 3 becomes 2 on the way to 6.
                next.dataBits = static_cast<uint8_t>(next.dataBits == 8 ? 5 : next.dataBits + 1);
                if (next.dataBits == 5 && next.stopBits == 2) next.stopBits = 3;
                if (next.dataBits == 6 && next.stopBits == 3) next.stopBits = 2;
                apply(next);
            }
            break;
        case KeyAction::StopBits:
            if (lineKnown()) {
                qm::LineSettings next = *line_;
                // 1 becomes 1.5 (stored as 3) with 5 data bits and 2 otherwise; any other value
                // goes back to 1.
                next.stopBits = next.stopBits != 1 ? 1 : next.dataBits == 5 ? 3 : 2;
                apply(next);
            }
            break;
        case KeyAction::Parity:
            if (lineKnown()) {
                qm::LineSettings next = *line_;
                // Steps to the next row of kParityRows, wrapping at the end; a parity not found
                // there starts again at the first row.
                size_t count = std::size(kParityRows), i = 0;
                while (i < count && kParityRows[i].letter != next.parity) ++i;
                next.parity = kParityRows[i < count ? (i + 1) % count : 0].letter;
                apply(next);
            }
            break;
        case KeyAction::Flow:
            if (lineKnown()) {
                qm::LineSettings next = *line_;
                // Cycles none, RTS/CTS, XON/XOFF, none.
                next.setFlow(next.flow() == qm::Flow::None       ? qm::Flow::Hardware
                             : next.flow() == qm::Flow::Hardware ? qm::Flow::XonXoff
                                                                 : qm::Flow::None);
                apply(next);
            }
            break;
        case KeyAction::ToggleDtr:
            setDtr(!dtr_);
            say(fmt::format("DTR {}", dtr_ ? "on" : "off"));
            break;
        case KeyAction::ToggleRts:
            setRts(!rts_);
            say(fmt::format("RTS {}", rts_ ? "on" : "off"));
            break;
        case KeyAction::PulseDtr:
            // Lowers DTR for 1 s and raises it again; the whole loop, port reading included, waits
            // out that second.
            setDtr(false);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            setDtr(true);
            say("DTR pulsed");
            break;
        case KeyAction::Break:
            // Waiting typed bytes go out first so the break lands after them; the break lasts 250
            // ms.
            flushOut();
            Check(t_, t_.port->setBreak(true), "setting break");
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            Check(t_, t_.port->setBreak(false), "clearing break");
            say("break sent");
            break;
        case KeyAction::Echo:
            echo_ = !echo_;
            say(fmt::format("local echo {}", echo_ ? "on" : "off"));
            break;
        case KeyAction::SendHex: sendHex(); break;
        case KeyAction::SendFiles: {
            auto files = prompt("files to send");
            if (files && !files->empty()) transfer(o_.sendCmd + " " + *files);
            break;
        }
        case KeyAction::Receive: {
            auto args = prompt(fmt::format("arguments for {} (Enter for none)", o_.receiveCmd));
            if (args) transfer(args->empty() ? o_.receiveCmd : o_.receiveCmd + " " + *args);
            break;
        }
        case KeyAction::Status: showStatus(); break;
        case KeyAction::Help: showHelp(); break;
    }
    // Redrawn at once, since the command may have changed what the line shows or scrolled it away.
    drawStatusLine(true);
    return Leave::No;
}

// Attaches the port and learns its clock and, where the machine info describes it, its current
// settings; then either sets the line from the options, opening the port, or keeps it as it is and
// reads DTR and RTS; last it sends the init string.
void Session::start() {
    t_ = AttachPort(o_.port);
    // -l, as picocom's: neither takes the port's lock nor looks at it.
    if (!o_.nolock) TakePort(t_);
    auto infos = qm::ReadMachineInfo(g_namespace);
    if (const qm::PortInfo* info = FindInfo(infos, t_.port->device())) {
        clockHz_ = info->clockHz;
        std::string why;
        if (!info->uart.empty()) line_ = qm::ParseDescribedSettings(info->uart, &why);
    }
    // Any line option asks for the port to be set, unless --noinit says to leave it.
    bool init = !o_.noinit && (o_.baud || o_.databits || !o_.parity.empty() ||
                               !o_.stopbits.empty() || !o_.flow.empty());
    if (init) {
        // As picocom does: the options given, its defaults for the rest.
        qm::LineSettings want;
        if (o_.baud) want.baudRate = o_.baud;
        if (o_.databits) want.dataBits = static_cast<uint8_t>(o_.databits);
        if (!o_.parity.empty()) want.parity = o_.parity[0];
        // Stop bits are stored as 1, 2, or 3 for 1.5; after CLI11's Transformer, --flow is h, x,
        // or none.
        if (!o_.stopbits.empty()) want.stopBits = o_.stopbits == "1.5" ? 3 : o_.stopbits == "2" ? 2 : 1;
        if (!o_.flow.empty()) {
            want.setFlow(o_.flow == "h" ? qm::Flow::Hardware : o_.flow == "x" ? qm::Flow::XonXoff : qm::Flow::None);
        }
        std::string why;
        // The settings pass the same text parser as other settings, and the rate the clock check
        // when the clock is known, all before the port is opened.
        if (!qm::ParseLineSettings(want.text(), &why)) Fail(why);
        if (clockHz_ && !qm::CheckRate(clockHz_, want.baudRate, &why)) Fail(why);
        Check(t_, t_.port->open(), "opening the port");
        // Up as opening a Linux serial port puts them, unless asked not to.
        dtr_ = !o_.lowerDtr;
        rts_ = !o_.lowerRts;
        // Cleared before apply, so if the driver refuses, the described settings read earlier are
        // not kept as if in force.
        line_.reset();
        bool ok = apply(want, false);  // the banner says it
        if (!ok) Fail(fmt::format("{}: the driver refused {}", o_.port, want.text()));
    } else {
        // Reading the line errors is only a probe: a port never configured answers NotConfigured,
        // which becomes a hint to give a rate or configure it.
        uint8_t probe = 0;
        qm::Status s = t_.port->lineErrors(&probe);
        if (s == qm::Status::NotConfigured) {
            Fail(fmt::format("{} is not configured: give a rate (quillmar term {} -b 115200) or run "
                             "quillmar config {}",
                             o_.port, o_.port, o_.port));
        }
        Check(t_, s, "checking the port");
        uint8_t mcr = 0;
        Check(t_, t_.port->modemControl(&mcr), "reading DTR and RTS");
        // Starts from the port's actual outputs; --lower-* and --raise-* then change only the line
        // they name.
        dtr_ = mcr & kMcrDtr;
        rts_ = mcr & kMcrRts;
        if (o_.lowerDtr || o_.raiseDtr) setDtr(o_.raiseDtr);
        if (o_.lowerRts || o_.raiseRts) setRts(o_.raiseRts);
    }
    if (!o_.initString.empty()) {
        // Sent like typed text, through out_ and flushOut, and counted in sent_.
        out_.assign(o_.initString.begin(), o_.initString.end());
        flushOut();
    }
}

// The port is set up before the signal handlers and raw mode, so --exit returns having changed
// neither.
int Session::run() {
    std::string why;
    if (o_.escape == "none" || o_.noEscape) {
        escape_ = 0;
    } else if (o_.escape.size() == 1 && isalpha(static_cast<unsigned char>(o_.escape[0]))) {
        // "a" or "A" gives 1, Ctrl-A, and "x" gives 0x18; only a single letter is taken.
        escape_ = static_cast<uint8_t>(toupper(o_.escape[0]) & 0x1F);
    } else {
        Fail(fmt::format("--escape '{}': give one letter (the key is Ctrl and that letter) or none",
                         o_.escape));
    }
    if (!ParseTermMap(o_.imap, &imap_, &why)) Fail("--imap: " + why);
    if (!ParseTermMap(o_.omap, &omap_, &why)) Fail("--omap: " + why);
    if (!ParseTermMap(o_.emap, &emap_, &why)) Fail("--emap: " + why);
    echo_ = o_.echo;
    if (!o_.logfile.empty()) {
        // Opened for appending through OpenOutputFile, then wrapped in a stdio stream so show can
        // fwrite and flush it.
        int fd = qm::OpenOutputFile(o_.logfile, true, &why);
        if (fd < 0) Fail(why);
        log_ = fdopen(fd, "ab");
        if (!log_) Fail(fmt::format("cannot write {}: {}", o_.logfile, std::strerror(errno)));
    }
    // Closes the log on every way out of run, the early return for --exit included; it holds a
    // reference, so it sees log_ as it is at that moment.
    struct LogCloser {
        FILE*& f;
        ~LogCloser() {
            if (f) fclose(f);
        }
    } closer{log_};
    start();
    if (o_.exitNow) {
        std::string drainWhy;
        // With --exit it waits up to 5 s for the init string to leave the port, then returns
        // without entering the loop.
        Check(t_, t_.port->drain(5000, &drainWhy), "waiting for the init string to leave");
        return 0;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaction(sig, &sa, nullptr);
    // A write to a closed pipe or socket then fails with an error instead of ending the program.
    signal(SIGPIPE, SIG_IGN);

    // Raw mode lasts until run returns; it starts after start, so start's messages print in normal
    // mode.
    RawTerminal raw;
    // The status line stays off when stdout is not a terminal.
    statusLine_ = o_.statusLine && isatty(STDOUT_FILENO);
    if (!o_.quiet) {
        if (escape_) {
            // escape_ + '@' gives the uppercase letter, e.g. 1 gives 'A'.
            char e = static_cast<char>(escape_ + '@');
            fmt::print(stderr, "Terminal on {}{}: Ctrl-{} Ctrl-X leaves, Ctrl-{} Ctrl-H lists the keys\r\n",
                       t_.port->device(), line_ ? ", " + line_->text() + " flow " + qm::FlowName(line_->flow()) : "",
                       e, e);
        } else {
            fmt::print(stderr, "Terminal on {}: no escape key, the session ends with its input\r\n",
                       t_.port->device());
        }
    }
    drawStatusLine(true);
    Leave leave = Leave::No;
    // The idle sleep, doubled on each quiet pass from 200 µs up to 50 ms and reset by any
    // activity.
    auto pause = std::chrono::microseconds(200);
    // Asleep until a key or the driver's next event on the port: what the
    // far end answers shows at once.
    qm::EventWatch portEvents(*t_.port);
    while (leave == Leave::No) {
        if (g_signal) {
            leave = Leave::Quit;
            break;
        }
        int k;
        bool active = false;
        // All keys already read are handled before the flush, so a paste goes to the port in one
        // write; a key asking to leave stops the rest.
        while (leave == Leave::No && (k = keys_.next(0)) >= 0) {
            leave = key(k);
            active = true;
        }
        flushOut();
        if (leave != Leave::No) break;
        // Without a terminal, input may end long before the answers come:
        // with --exit-after the quiet ends the session, not the input.
        if (keys_.ended() && o_.exitAfterMs <= 0) {
            leave = Leave::Quit;
            break;
        }
        if (pollPort()) active = true;
        drawStatusLine(false);
        auto now = Clock::now();
        if (active) {
            lastActivity_ = now;
            pause = std::chrono::microseconds(200);
            continue;
        }
        // Counts from the last key or received byte: -x 500 leaves after 500 ms with nothing
        // either way.
        if (o_.exitAfterMs > 0 && now - lastActivity_ >= std::chrono::milliseconds(o_.exitAfterMs)) {
            leave = Leave::Quit;
            break;
        }
        // Nothing either way: sleep until a key or a port event, at most
        // 50 ms (the status line, --exit-after), never spin.
        pollfd idle[2] = {{keys_.ended() ? -1 : STDIN_FILENO, POLLIN, 0}, {portEvents.fd(), POLLIN, 0}};
        // The timeout is pause in whole ms, at least 1: 200 µs to 1.6 ms all give 1 ms, then 3, 6,
        // 12, 25 and at last 50 ms; a -1 fd makes poll skip stdin once input has ended.
        poll(idle, 2, static_cast<int>(std::max<long>(1, pause.count() / 1000)));
        // Clears the event so the next poll waits for a new one.
        if (idle[1].revents & POLLIN) portEvents.clear();
        pause = std::min(pause * 2, std::chrono::microseconds(50000));
    }
    // The scroll region is reset before the last messages, so they print on the full screen.
    clearStatusLine();
    if (leave == Leave::Reset || o_.hangup) {
        // As closing a Linux tty with HUPCL: the far end sees us hang up.
        setDtr(false);
        setRts(false);
    }
    if (!o_.quiet) {
        fmt::print(stderr, "\r\nLeaving {}{}\r\n", t_.port->device(),
                   leave == Leave::Reset || o_.hangup ? " (DTR and RTS lowered)" : "");
    }
    return 0;
}

}  // namespace

// The options live in a shared_ptr kept by the returned closure, so CLI11 fills them during
// parsing and Term reads them afterwards.
std::function<int()> AddTerm(CLI::App* term) {
    auto o = std::make_shared<TermOptions>();
    term->add_option("PORT", o->port, "port")->required();
    term->add_option("-b,--baud", o->baud, "rate in bit/s (opens the port and sets it)")
        ->check(CLI::Validator(
            [](std::string& v) {
                // Digits only and not all zeros: "115200" and "0115200" pass, while "0", "" and
                // "-5" do not.
                return v.find_first_not_of("0123456789") == std::string::npos && v.find_first_not_of('0') != std::string::npos
                           ? std::string()
                           : "a rate is a number of bit/s, 1 or more (e.g. -b 115200)";
            },
            "RATE"));
    term->add_option("-d,--databits", o->databits, "data bits, 5 to 8")->check(CLI::Range(5, 8));
    // Long names become the single letter that start reads as parity[0].
    term->add_option("-y,--parity", o->parity, "parity: n (none), e (even), o (odd), m (mark), s (space)")
        ->transform(CLI::Transformer(std::map<std::string, std::string>{
            {"n", "n"}, {"none", "n"}, {"e", "e"}, {"even", "e"}, {"o", "o"}, {"odd", "o"},
            {"m", "m"}, {"mark", "m"}, {"s", "s"}, {"space", "s"}}));
    term->add_option("-p,--stopbits", o->stopbits, "stop bits: 1, 2 (1.5 with 5 data bits)")
        ->check(CLI::IsMember({"1", "2", "1.5"}));
    term->add_option("-f,--flow", o->flow, "flow control: n (none), h (hard, RTS/CTS), x (soft, XON/XOFF)")
        ->transform(CLI::Transformer(std::map<std::string, std::string>{
            {"n", "n"}, {"none", "n"}, {"h", "h"}, {"hard", "h"}, {"x", "x"}, {"soft", "x"},
            {"xon/xoff", "x"}}));
    term->add_flag("-i,--noinit", o->noinit, "leave the port's settings as they are");
    term->add_flag("-r,--noreset", o->noreset, "C-x leaves DTR and RTS as they are");
    term->add_flag("-u,--hangup", o->hangup, "lower DTR and RTS on every way out, C-q too");
    term->add_flag("-l,--nolock", o->nolock, "do not lock the port (as --share does)");
    term->add_flag("--lower-dtr", o->lowerDtr, "start with DTR off");
    term->add_flag("--lower-rts", o->lowerRts, "start with RTS off");
    // Matters only when start keeps the line as it is; when it sets the line, DTR and RTS start on
    // unless lowered.
    term->add_flag("--raise-dtr", o->raiseDtr, "start with DTR on")->excludes("--lower-dtr");
    term->add_flag("--raise-rts", o->raiseRts, "start with RTS on")->excludes("--lower-rts");
    term->add_option("-e,--escape", o->escape, "escape key: a letter (Ctrl and it), or none")
        ->capture_default_str();
    term->add_flag("-n,--no-escape", o->noEscape, "no escape key (same as --escape none)");
    term->add_flag("-c,--echo", o->echo, "local echo of what is typed");
    term->add_option("--imap", o->imap, "maps for what the port sends (crlf,crcrlf,igncr,lfcr,lfcrlf,"
                                        "ignlf,bsdel,delbs,spchex,tabhex,crhex,lfhex,8bithex,nrmhex)");
    term->add_option("--omap", o->omap, "maps for what is typed, before it is sent");
    term->add_option("--emap", o->emap, "maps for the local echo")->capture_default_str();
    term->add_flag("--hex", o->hex, "show what the port sends as hex bytes, 16 a line");
    term->add_flag("--timestamps", o->timestamps, "stamp each line shown (and logged) with the time");
    term->add_flag("--status-line", o->statusLine,
                   "keep the settings, the lines, errors and byte counts on the bottom row");
    term->add_option("-g,--logfile", o->logfile, "append what is shown to this file");
    term->add_option("-t,--initstring", o->initString, "send this once the port is set up");
    // 1 ms up to 86400000 ms, that is 24 hours.
    term->add_option("-x,--exit-after", o->exitAfterMs, "leave after this many ms with nothing either way")
        ->check(CLI::Range(1, 86400000));
    term->add_flag("-X,--exit", o->exitNow, "leave once the port is set up and the init string sent");
    term->add_flag("-q,--quiet", o->quiet, "no banner and no messages on settings changes");
    term->add_option("-s,--send-cmd", o->sendCmd, "program for C-s (the files are added)")->capture_default_str();
    term->add_option("-v,--receive-cmd", o->receiveCmd, "program for C-r")->capture_default_str();
    // Built when AddTerm runs, before parsing, so it names the default send and receive programs,
    // not ones given with -s or -v.
    term->footer("\nKeys, after the escape key (Ctrl-A unless -e says another):\n" +
                 TermKeyLines("  ", o->sendCmd, o->receiveCmd, "\n", 1) +
                 "Examples:\n  quillmar term 6 -b 115200\n  quillmar term 0 -b 9600 -y e -d 7 "
                 "--imap crcrlf -g session.log\n  quillmar term 6 --noinit --status-line --timestamps");
    return [o] { return Term(*o); };
}

// Runs one session on these options and returns its exit status.
int Term(const TermOptions& o) {
    Session session(o);
    return session.run();
}

}  // namespace qmcli
