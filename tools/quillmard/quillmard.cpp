// quillmard: the driver on a simulated PCI machine.
//
//   quillmard [machine options] [-- driver options]
//
// Builds the machine from its own options, then starts the driver through
// its image entry with the options after "--". Ends on SIGINT or SIGTERM
// after tearing the driver down.
#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/machine_info.h"
#include "common/output_file.h"
#include "platform/host.h"
#include "platform/host_hardware.h"
#include "platform/ipc.h"
#include "platform/names.h"
#include "sim/bus_devices.h"
#include "sim/far_ends.h"
#include "sim/machine.h"
#include "sim/vcd.h"
#include "channel/channel.h"
#include "serial/port.h"
#include "startup/startup.h"
#include "tools/quillmard/machine_options.h"

namespace {

sim::Machine* g_machine = nullptr;

// Waveform captures (--capture), finished when the process ends.
struct Capture {
    int board;
    int port;
    std::unique_ptr<sim::VcdCapture> vcd;
};
std::vector<Capture> g_captures;

// False when a capture could not be written whole (each said so).
bool FinishCaptures() {
    bool ok = true;
    for (auto& c : g_captures) {
        if (!c.vcd) continue;
        if (g_machine) g_machine->setProbe(c.board, c.port, nullptr);
        c.vcd->finish(g_machine ? g_machine->now() : 0);
        ok = ok && !c.vcd->failed();
    }
    return ok;
}

bool SameFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat x, y;
    return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// "64M", "1G", "500000": bytes, with an optional K, M or G (powers of 1024).
bool ParseSize(const std::string& text, uint64_t* out) {
    size_t used = 0;
    unsigned long long n = 0;
    try {
        n = std::stoull(text, &used);
    } catch (...) {
        return false;
    }
    std::string unit = text.substr(used);
    uint64_t scale = 1;
    if (unit == "K" || unit == "k") scale = 1ull << 10;
    else if (unit == "M" || unit == "m") scale = 1ull << 20;
    else if (unit == "G" || unit == "g") scale = 1ull << 30;
    else if (!unit.empty()) return false;
    if (n == 0 || n > (UINT64_MAX >> 30)) return false;
    *out = n * scale;
    return true;
}

const char kFooter[] = R"(
Waveforms (--capture B.P=FILE.vcd, once per port): the port's tx, rx, rts,
cts, dtr, dsr, dcd and ri as a Value Change Dump on the machine's clock, for
GTKWave, PulseView or sigrok-cli. Each file stops at --capture-limit.

Line trouble (--inject B.P=KIND:EVERY_MS): parity, framing or break
arriving at port P of board B every EVERY_MS milliseconds.

Boards: model=1 to 16, the family's models; model=pci-serial, pci-serial-2x or
pci-serial-4x, a generic PCI board with 1, 2 or 4 16550A UARTs (1843200 Hz).

With no --board, --no-board or --line: one 8-port model-4 board (14745600 Hz)
on IRQ 5, ports 0-1, 2-3, 4-5 null-modem pairs, 6 loopback, 7 pty.

Driver options (after --): -Q IRQ, -S 0|1 shared IRQ, -P first device number,
-h usage.

Examples:
  quillmard -- -Q 5
  quillmard --board model=1,irq=5 --line 0.0=null-modem:0.1 -- -Q 5 -P 0
  quillmard --namespace test1 --board model=4,irq=9 --line 0.0=pty:/tmp/ttyQ0 -- -Q 9
  quillmard --capture 0.0=p0.vcd -- -Q 5
)";

// Port n of the board the driver took, as the driver serves it.
qm::PortInfo ServedPort(uint8_t n) {
    qm::PortInfo p;
    p.device = g_PortNames[n].path;
    p.number = n + g_PortNameBase;
    p.index = n;
    p.clockHz = g_UartClock;
    if (g_Ports[n]) p.model = g_Ports[n]->boardModel;  // 0 for a generic board
    return p;
}

// After the bring-up: which board the driver took, and the ports it serves.
qm::MachineInfo DescribeService() {
    qm::MachineInfo info;
    info.pid = getpid();
    if (!g_machine) {
        // On the machine's own bus: its lines are real, nothing to describe.
        for (uint8_t n = 0; n < g_PortCount; ++n) {
            if (!g_Channels[n]) continue;
            qm::PortInfo p = ServedPort(n);
            p.line = "hardware";
            info.ports.push_back(p);
        }
        return info;
    }
    for (size_t b = 0; b < g_machine->boardCount(); ++b) {
        sim::Board& board = g_machine->board(static_cast<int>(b));
        // The served board is the one whose first UART is port 0's.
        if (g_PortCount == 0 || !g_Ports[0] || board.uartBase != g_Ports[0]->ioBase) continue;
        for (uint8_t n = 0; n < g_PortCount && n < board.uarts.size(); ++n) {
            if (!g_Channels[n]) continue;
            qm::PortInfo p = ServedPort(n);
            p.board = static_cast<int>(b);
            p.model = board.config.model;
            p.line = g_machine->describeLine(static_cast<int>(b), n);
            info.ports.push_back(p);
        }
    }
    return info;
}

// The published file, kept current with the line's counts (holds, bytes
// dropped at the far end) and each UART's set-up a few times a second,
// rewritten only when something changed, until the process ends.
std::mutex g_infoMutex;
bool g_infoClosed = false;

void PublishCounts(qm::MachineInfo* info) {
    for (auto& p : info->ports) {
        if (!g_machine) break;  // a real line keeps no such counts
        p.holds = g_machine->inputHolds(p.board, p.index);
        p.dropped = g_machine->droppedAtFarEnd(p.board, p.index);
        // Kept while the driver has a bank open, so readers never see a gap.
        std::string setup = g_machine->uartSetup(p.board, p.index);
        if (!setup.empty()) p.uart = setup;
    }
    static std::string last;
    std::string text = qm::FormatMachineInfo(*info);
    std::lock_guard<std::mutex> lock(g_infoMutex);
    if (g_infoClosed || text == last) return;
    last = text;
    qm::PublishMachineInfo(host::Namespace(), *info);
}

void StartPublishing() {
    auto info = std::make_shared<qm::MachineInfo>(DescribeService());
    PublishCounts(info.get());
    std::thread([info] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            {
                std::lock_guard<std::mutex> lock(g_infoMutex);
                if (g_infoClosed) return;
            }
            PublishCounts(info.get());
        }
    }).detach();
}

void ClosePublishing() {
    std::lock_guard<std::mutex> lock(g_infoMutex);
    g_infoClosed = true;
    qm::RemoveMachineInfo(host::Namespace());
}

// Set once the bring-up has finished (the driver's main thread parked, or
// the driver ended early): only then may the tear-down touch the ports.
std::atomic<bool> g_broughtUp{false};
std::atomic<bool> g_tearingDown{false};

[[noreturn]] void TearDownAndExit(uint32_t code) {
    if (g_tearingDown.exchange(true)) {
        for (;;) pause();  // the first caller ends the process
    }
    ShutdownBoard();
    ExitProcess(code);
}

// The driver's main thread parks after its bring-up. A board served only
// in part (some port names held by a live driver) is worse than none: the
// user would talk to two drivers without knowing, so this one leaves.
void AfterBringUp() {
    bool partial = false;
    for (uint8_t n = 0; n < g_PortCount; ++n) partial = partial || !g_Channels[n];
    g_broughtUp.store(true);
    if (partial) {
        fmt::print(stderr,
                   "quillmard: not every port of the board could be registered (see above), so none "
                   "is served: stop the driver that holds these names, or give this one another -P "
                   "or --namespace\n");
        TearDownAndExit(1);
    }
    // On the machine's own bus, a driver that serves nothing has nothing to
    // wait for (the driver said why): no board on the IRQ, or none usable.
    if (!g_machine && g_PortCount == 0) {
        fmt::print(stderr, "quillmard: no port is served: see the line above\n");
        TearDownAndExit(1);
    }
    StartPublishing();
}

// What the command line asks for: the machine's own options, and the
// driver's (everything after "--").
struct Options {
    std::vector<std::string> driverArgs = {"quillmard"};
    std::vector<std::string> boardSpecs, lineSpecs, injectSpecs, captureSpecs, deviceSpecs;
    bool noBoard = false, realtime = false, noRealtime = false, fast = false, strictTime = false;
    bool hardware = false;  // this machine's own PCI bus, not a simulated one
    std::string ns = "default", access = "user", captureLimit = "64M";
    uint32_t translation = 0;
    int irqCpu = -1;
    unsigned peerIdle = 300;
    uint32_t teardownPause = 0;  // 0: the driver's own
    ipc::AccessPolicy policy;
    uint64_t captureBytes = 0;
};

// Parses and checks the options; -1 to go on, otherwise the exit code.
int Parse(int argc, char** argv, Options* o) {
    int ownArgc = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            ownArgc = i;
            for (int j = i + 1; j < argc; ++j) o->driverArgs.emplace_back(argv[j]);
            break;
        }
    }

    CLI::App app{"quillmard: the Quillmar serial driver on a simulated PCI machine"};
    app.footer("\nLines (--line B.P=WHAT, B the board's number in --board order, P the port):\n" + sim::FarEndHelp() +
               "\nRS-485 (--line B.P=rs485:NAME, any number of ports of any boards on one\n"
               "pair NAME; quillmar config P SETTINGS --rs485 turns the port's transceiver\n"
               "to it): devices join the pair by its name (--device), for example\n"
               "NAME=modbus:17:9600,8N1:5 (slave 17 at 9600 8N1, replies after 5 ms):\n" +
               sim::DeviceHelp() + kFooter);
    app.add_option("--board", o->boardSpecs, "a board: model=M,irq=I[,bus=,slot=,function=,options=,id=]")
        ->type_name("SPEC");
    app.add_flag("--no-board", o->noBoard, "a machine without any board of the family");
    app.add_flag("--hardware", o->hardware,
                 "the driver on this machine's own PCI bus, for boards bound to uio_pci_generic "
                 "(root or CAP_SYS_RAWIO); no simulated machine");
    app.add_option("--line", o->lineSpecs, "wire port P of board B: B.P=WHAT (see below)")
        ->type_name("B.P=WHAT");
    app.add_option("--device", o->deviceSpecs, "a device on the RS-485 pair NAME (see below)")
        ->type_name("NAME=WHAT");
    app.add_option("--inject", o->injectSpecs,
                   "line trouble on a port: B.P=parity|framing|break:EVERY_MS (e.g. 0.1=parity:500)")
        ->type_name("B.P=KIND:MS");
    app.add_option("--capture", o->captureSpecs,
                   "write port P of board B's pins to FILE as a VCD waveform (repeatable)")
        ->type_name("B.P=FILE");
    app.add_option("--capture-limit", o->captureLimit,
                   "size limit of each capture file, in bytes or with K, M or G")
        ->capture_default_str();
    app.add_option("--namespace", o->ns, "keeps the named objects of parallel runs apart")
        ->capture_default_str();
    app.add_option("--access", o->access,
                   "who may open the ports: user (only you), group:NAME, or all (every local user)")
        ->capture_default_str();
    app.add_flag("--realtime", o->realtime,
                 "real-time scheduling for the driver's and the machine's threads (the default "
                 "where the process may: root or CAP_SYS_NICE)");
    app.add_flag("--no-realtime", o->noRealtime, "ordinary scheduling for every thread");
    app.add_flag("--strict-time", o->strictTime,
                 "no line holds: a port whose service is late overruns, as host delays fall "
                 "(for latency studies)");
    app.add_flag("--fast", o->fast, "UARTs move characters without line timing");
    app.add_option("--irq-cpu", o->irqCpu,
                   "run the simulated interrupt source and the interrupt thread on this CPU")
        ->capture_default_str();
    app.add_option("--peer-idle", o->peerIdle,
                   "seconds a network far end's peer may stay silent before it is dropped (0: never)")
        ->capture_default_str();
    app.add_option("--teardown-pause", o->teardownPause,
                   "for tests: cut the tear-down's pause to this many ms")
        ->group("");  // not for users: the driver's pause lets interrupt work in flight end
    app.add_option("--translation-offset", o->translation,
                   "host I/O address = bus address + offset (a multiple of 256)");
    try {
        app.parse(ownArgc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // One line, as every other error: what was wrong, and where help is.
        fmt::print(stderr, "quillmard: {} (--help lists the options)\n", e.what());
        return e.get_exit_code();
    }
    if (o->hardware && (o->noBoard || o->fast || o->strictTime || o->translation || !o->boardSpecs.empty() ||
                        !o->lineSpecs.empty() || !o->deviceSpecs.empty() || !o->injectSpecs.empty() ||
                        !o->captureSpecs.empty())) {
        fmt::print(stderr, "quillmard: --hardware drives the machine's own bus: it takes none of the simulated "
                            "machine's options (--board, --no-board, --line, --device, --inject, --capture, "
                            "--fast, --strict-time, --translation-offset)\n");
        return 2;
    }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (o->irqCpu < -1 || (o->irqCpu >= 0 && cpus > 0 && o->irqCpu >= cpus)) {
        fmt::print(stderr, "quillmard: --irq-cpu {}: this machine has CPUs 0 to {}\n", o->irqCpu, cpus - 1);
        return 2;
    }
    if (o->realtime && o->noRealtime) {
        fmt::print(stderr, "quillmard: --realtime and --no-realtime: give one of them\n");
        return 2;
    }
    if (o->translation % 256 != 0) {
        fmt::print(stderr, "quillmard: --translation-offset {} is not a multiple of 256\n", o->translation);
        return 2;
    }
    std::string why;
    if (!names::ValidNamespace(o->ns, &why)) {
        fmt::print(stderr, "quillmard: --namespace: {}\n", why);
        return 2;
    }
    if (!ipc::ParseAccess(o->access, &o->policy, &why)) {
        fmt::print(stderr, "quillmard: --access {}: {}\n", o->access, why);
        return 2;
    }
    if (!ParseSize(o->captureLimit, &o->captureBytes)) {
        fmt::print(stderr, "quillmard: --capture-limit {}: give a size such as 500000, 256K or 64M\n",
                   o->captureLimit);
        return 2;
    }
    return -1;
}

// The simulated machine the options describe: boards, wiring, injected
// trouble and captures. 0, or the exit code after its message.
int BuildMachine(const Options& o, sim::Machine* machine) {
    std::vector<tools::LineSpec> lines;
    bool defaults = o.boardSpecs.empty() && !o.noBoard && o.lineSpecs.empty();
    if (defaults) {
        machine->addBoard(sim::BoardConfig{});
        lines = tools::DefaultWiring();
    } else if (!o.noBoard) {
        for (const auto& given : o.boardSpecs) {
            sim::BoardConfig c;
            std::string error = tools::ParseBoardSpec(given, &c);
            if (!error.empty()) {
                fmt::print(stderr, "quillmard: --board {}: {}\n", given, error);
                return 2;
            }
            machine->addBoard(c);
        }
    }
    for (const auto& given : o.lineSpecs) {
        tools::LineSpec l;
        std::string error = tools::ParseLineSpec(given, &l);
        if (!error.empty()) {
            fmt::print(stderr, "quillmard: --line {}: {}\n", given, error);
            return 2;
        }
        lines.push_back(l);
    }
    for (const auto& l : lines) {
        std::string error = machine->wire(l.board, l.port, l.what);
        if (!error.empty() && machine->boardCount() == 0) {
            error += " (there is no board: give one with --board model=M,irq=I)";
        }
        if (!error.empty()) {
            fmt::print(stderr, "quillmard: --line {}.{}={}: {}\n", l.board, l.port, l.what, error);
            return 2;
        }
    }
    for (const auto& given : o.deviceSpecs) {
        std::string error = machine->addDevice(given);
        if (!error.empty()) {
            fmt::print(stderr, "quillmard: {}\n", error);
            return 2;
        }
    }
    {
        std::vector<std::string> notes;
        std::string error = machine->checkBuses(&notes);
        if (!error.empty()) {
            fmt::print(stderr, "quillmard: --device: {}\n", error);
            return 2;
        }
        for (const auto& n : notes) fmt::print(stderr, "quillmard: {}\n", n);
    }
    for (const auto& given : o.injectSpecs) {
        tools::LineSpec l;
        std::string error = tools::ParseLineSpec(given, &l);
        auto colon = l.what.find(':');
        if (error.empty() && colon == std::string::npos) error = "expected B.P=KIND:EVERY_MS";
        if (error.empty()) {
            long ms = std::strtol(l.what.c_str() + colon + 1, nullptr, 10);
            error = machine->injectEvery(l.board, l.port, l.what.substr(0, colon),
                                         static_cast<uint32_t>(std::max(0L, ms)));
        }
        if (!error.empty()) {
            fmt::print(stderr, "quillmard: --inject {}: {}\n", given, error);
            return 2;
        }
    }
    for (const auto& given : o.captureSpecs) {
        tools::LineSpec l;
        std::string error = tools::ParseLineSpec(given, &l);
        if (error.empty() && l.what.empty()) error = "expected B.P=FILE.vcd";
        for (const auto& c : g_captures) {
            if (error.empty() && c.board == l.board && c.port == l.port) error = "that port is captured already";
        }
        std::unique_ptr<sim::VcdCapture> vcd;
        if (error.empty() && !machine->hasPort(l.board, l.port)) {
            error = fmt::format("there is no port {}.{}", l.board, l.port);
            if (machine->boardCount() == 0) error += " (there is no board: give one with --board model=M,irq=I)";
        }
        // One file per port: a second scope in one file would be lost.
        for (const auto& c : g_captures) {
            if (error.empty() && c.vcd && SameFile(c.vcd->path(), l.what)) error = "that file holds another port's capture";
        }
        if (error.empty()) {
            int fd = qm::OpenOutputFile(l.what, false, &error);
            std::FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
            if (fd >= 0 && !f) close(fd);
            if (f) vcd = sim::VcdCapture::Adopt(f, l.what, fmt::format("port{}_{}", l.board, l.port), o.captureBytes);
        }
        if (error.empty()) error = machine->setProbe(l.board, l.port, vcd.get());
        if (!error.empty()) {
            fmt::print(stderr, "quillmard: --capture {}: {}\n", given, error);
            FinishCaptures();
            return 2;
        }
        g_captures.push_back({l.board, l.port, std::move(vcd)});
    }
    for (size_t b = 0; b < machine->boardCount(); ++b) {
        for (size_t p = 0; p < machine->board(static_cast<int>(b)).uarts.size(); ++p) {
            std::string d = machine->describeLine(static_cast<int>(b), static_cast<int>(p));
            if (machine->lineAnnounced(static_cast<int>(b), static_cast<int>(p))) {
                fmt::print(stderr, "port {}.{}: {}\n", b, p, d);
            }
        }
    }
    std::fflush(stdout);
    return 0;
}

// The signals that end quillmard (taken by its tear-down).
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Starts the machine and runs the driver on it; returns only when the
// driver ended early (usage text, a rejected option).
int Launch(const Options& o, host::HostMachine* hostMachine, sim::Machine* machine) {
    // Signals are taken on a thread of their own, never in a handler: the
    // tear-down waits, prints and releases named objects. main blocked
    // them before any thread started.
    sigset_t stopSignals = StopSignals();
    signal(SIGPIPE, SIG_IGN);

    // Last of the checks, as it is the first thing made: a namespace held by
    // another user, or by something that is not our directory, ends the
    // start before anything is served.
    std::string why;
    if (!ipc::PrepareNamespace(o.ns, &why)) {
        fmt::print(stderr, "quillmard: {}\n", why);
        FinishCaptures();
        return 1;
    }
    host::SetNamespace(o.ns);
    if (machine) machine->applyAccess();  // ptys and sockets the lines made, for whom the namespace is
    qm::RemoveStaleMachineInfo(o.ns);
    if (o.teardownPause) host::SetLongestSleep(o.teardownPause);
    host::SetRealtime(!o.noRealtime);
    host::SetInterruptCpu(o.irqCpu);
    if (machine) machine->setSchedulerCpu(o.irqCpu);
    host::InstallMachine(hostMachine);
    host::SetExitHook([](uint32_t code) -> uint32_t {
        bool captured = FinishCaptures();
        ClosePublishing();
        if (g_machine) {
            g_machine->stop();
            for (const std::string& line : g_machine->injectionsMade()) fmt::print(stderr, "quillmard: {}\n", line);
        }
        return code == 0 && !captured ? 1 : code;
    });
    host::SetParkHook(AfterBringUp);
    if (machine) machine->start();

    std::thread([stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        // A signal during the bring-up waits for it: the tear-down must not
        // free what the bring-up is still setting up.
        while (!g_broughtUp.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        TearDownAndExit(0);
    }).detach();

    host::SetArguments(o.driverArgs);
    uint32_t record = 0;
    uint32_t code = ImageEntry(1, &record);
    g_broughtUp.store(true);
    if (g_tearingDown.exchange(true)) {
        for (;;) pause();
    }
    return static_cast<int>(code);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (int rc = Parse(argc, argv, &o); rc >= 0) return rc;
    if (o.policy.access == ipc::Access::All) {
        fmt::print(stderr,
                   "quillmard: warning: --access all lets every local user read, write and "
                   "reconfigure these ports\n");
    }
    ipc::SetAccessPolicy(o.policy);

    // Blocked before the machine makes any thread (a bus drop's pty has
    // one), so that every thread inherits the mask and a stop signal
    // always reaches the tear-down, never a thread's default action.
    sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (o.hardware) {
        // The driver on this machine's own PCI bus: boards bound to
        // uio_pci_generic, reached by port I/O.
        host::HardwareMachine hardware;
        hardware.onInterruptLost([](const std::string& text) {
            fmt::print(stderr, "quillmard: {}\n", text);
            // Not on the interrupt thread: the tear-down waits for it.
            std::thread([] { TearDownAndExit(1); }).detach();
        });
        std::string why;
        if (!hardware.takePortIo(&why)) {
            fmt::print(stderr, "quillmard: {}\n", why);
            return 1;
        }
        for (const std::string& line : host::BoardsToBind(hardware.functions(), [](const host::PciFunction& f) {
                 return f.vendor == kBoardVendorId || FindGenericBoard(f.vendor, f.deviceId) != nullptr;
             })) {
            fmt::print(stderr, "quillmard: {}\n", line);
        }
        ExitProcess(static_cast<uint32_t>(Launch(o, &hardware, nullptr)));
    }

    sim::MachineOptions mo;
    mo.fast = o.fast;
    mo.strictTime = o.strictTime;
    mo.realtime = !o.noRealtime;
    mo.translationOffset = o.translation;
    mo.peerIdleSeconds = o.peerIdle;
    auto machine = std::make_unique<sim::Machine>(mo);
    g_machine = machine.get();
    if (int rc = BuildMachine(o, machine.get()); rc != 0) return rc;
    ExitProcess(static_cast<uint32_t>(Launch(o, machine.get(), machine.get())));
}
