// Start-up: the option scan, argument narrowing, the PCI scan, the
// bring-up's failure paths, the port gate and the port I/O it makes.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "rig.h"

namespace {

// One command line and what the option scan must leave behind: the IRQ line, the port-name base,
// the share flag, the scan's return value (1 to go on, 0 to stop) and the exact console text.
struct ScanCase {
    std::vector<std::string> args;  // after the program name
    uint8_t irq, nameBase, shared;
    int32_t result;
    const char* console;
};

// Each row runs ScanOptions on a fresh argument vector and checks the three globals, the return
// value and the console together, so a row also shows which values survive an early stop (e.g.
// "-Q5h" keeps IRQ 5 yet returns 0 with the usage text).
TEST(OptionScan, TableOfCommandLines) {
    const char* usage =
        "Usage: \n-Q IRQ of the Quillmar Board\n-S Sharable IRQ in RTX, 1 for TRUE, 0 for "
        "FALSE\n-P Port index for naming, read ReadMe.txt for multi-board naming scheme.\n-h help";
    const char* sMessage = "IrqShare wrong value, should be 0 or 1\n";
    // Values are narrowed to one byte: "-Q300" gives 300 - 256 = 44 and "-P-1" gives 255; "-S 256"
    // narrows to 0 and passes the 0-or-1 check, while "-S -1" narrows to 255 and fails it; " +7x"
    // skips the blank and sign and stops at x, giving 7.
    const ScanCase cases[] = {
        {{}, 0, 0, 0, 1, ""},
        {{"-Q", "5"}, 5, 0, 0, 1, ""},
        {{"-Q5"}, 5, 0, 0, 1, ""},
        {{"-Q", "5", "-S", "1", "-P", "8"}, 5, 8, 1, 1, ""},
        {{"-Q", "-P", "3"}, 0, 0, 0, 1, ""},        // -P is the IRQ's value; 3 is skipped
        {{"-Q5S1P8"}, 5, 8, 1, 1, ""},              // attached values are walked too
        {{"-Qh"}, 0, 0, 0, 0, usage},
        {{"-Q5h"}, 5, 0, 0, 0, usage},
        {{"-h", "-Q", "5"}, 0, 0, 0, 0, usage},     // nothing after h is read
        {{"-S", "2"}, 0, 0, 2, 0, sMessage},
        {{"-S", "-1"}, 0, 0, 255, 0, sMessage},
        {{"-S", "256"}, 0, 0, 0, 1, ""},
        {{"Q5", "-x", "-"}, 0, 0, 0, 1, ""},
        {{"-Q300", "-P-1"}, 44, 255, 0, 1, ""},
        {{"-Q", " +7x"}, 7, 0, 0, 1, ""},
        {{"-Q5", "-Q"}, 5, 0, 0, 1, ""},            // nothing follows: the value stays
        {{"-P", "3", "-P", "4"}, 0, 4, 0, 1, ""},   // the later value wins
        {{"-qps"}, 0, 0, 0, 1, ""},                 // letters are case-sensitive
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        // A new rig for each row: every row expects the globals as if no earlier row had set them,
        // e.g. "-Q -P 3" expects IRQ 0 right after a row that set 5.
        rig::Rig r;
        std::vector<std::string> storage = {"driver"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // The strings in storage own the characters; argv points into them and ends with a null
        // pointer, and argc counts the program name, so "-Q 5" is passed as argc 3.
        for (auto& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        EXPECT_EQ(ScanOptions(static_cast<int32_t>(storage.size()), argv.data()), c.result);
        EXPECT_EQ(g_IrqLine, c.irq);
        EXPECT_EQ(g_PortNameBase, c.nameBase);
        EXPECT_EQ(g_IrqShared, c.shared);
        EXPECT_EQ(host::TakeConsole(), c.console);
    }
}

TEST(OptionScan, WideArgumentsKeepTheirLowBytes) {
    rig::Rig r;
    // U+0135 keeps its low byte '5'; U+0100 ends the argument at once.
    host::SetArguments({"quillmard", "-Q\xC4\xB5", "-P8\xC4\x80" "9", "-h"});
    // The split literal ends the hex escape at 80, so the 9 is a separate character; after
    // narrowing, "-P8" ends at the zero low byte of U+0100, so the 9 is never read and the name
    // base stays 8, and the closing -h gives 0 and the usage text.
    EXPECT_EQ(ImageEntry(0, nullptr), 0u);
    EXPECT_EQ(g_IrqLine, 5);
    EXPECT_EQ(g_PortNameBase, 8);
    EXPECT_NE(host::TakeConsole().find("Usage: \n"), std::string::npos);
}

// For every model the port count, the UART kind and clock it sets as globals, the FIFO figures
// derived from the kind, and the per-port flag, which only model 5 makes depend on the options
// byte.
TEST(BoardModels, RowsAndFifoFigures) {
    struct Row {
        BoardModel model;
        uint8_t ports;
        UartKind kind;
        uint32_t clock;
        // Ports whose per-port flag is 1, bit n for port n, with the board
        // options byte 1 and with any other value.
        uint8_t flagsOptions1, flagsOtherOptions;
    };
    const Row rows[] = {
        {1, 8, 3, 22118400, 0x00, 0x00},  {2, 4, 3, 22118400, 0x00, 0x00},
        {3, 2, 3, 22118400, 0x00, 0x00},  {4, 8, 4, 14745600, 0xFF, 0xFF},
        {5, 8, 4, 14745600, 0xC0, 0xF0},  {6, 4, 4, 14745600, 0x0F, 0x0F},
        {7, 4, 4, 14745600, 0x0C, 0x0C},  {8, 2, 5, 14745600, 0x03, 0x03},
        {9, 8, 4, 14745600, 0xFC, 0xFC},  {10, 8, 4, 14745600, 0xFF, 0xFF},
        {11, 8, 4, 14745600, 0xFF, 0xFF}, {12, 2, 4, 20000000, 0x03, 0x03},
        {13, 2, 5, 14745600, 0x00, 0x00}, {14, 8, 4, 14745600, 0xFF, 0xFF},
        {15, 8, 4, 19692800, 0xFF, 0xFF}, {16, 8, 4, 16240000, 0xFF, 0xFF},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model);
        // ApplyBoardModel writes the kind and clock into globals, so each row starts from reset
        // state and cannot pass on the previous row's values.
        ResetDriverState();
        EXPECT_EQ(PortCountOfModel(row.model), row.ports);
        // 0x5A stands in the table's last column for any options value other than 1.
        for (uint8_t options : {1, 0x5A}) {
            for (uint8_t n = 0; n < row.ports; ++n) {
                PortContext ctx{};
                ctx.boardOptions = options;
                ApplyBoardModel(row.model, n, &ctx);
                ApplyFifoFigures(&ctx);
                EXPECT_EQ(g_UartKind, row.kind);
                EXPECT_EQ(g_UartClock, row.clock);
                EXPECT_EQ(ctx.boardModel, row.model);
                // The kind's FIFO figures: 64-byte FIFOs interrupt at 56
                // and take 56; 128-byte FIFOs at 124, taking 112.
                EXPECT_EQ(ctx.rxTriggerLevel, row.kind == 3 ? 56u : 124u);
                EXPECT_EQ(ctx.txBurst, row.kind == 3 ? 56u : 112u);
                uint8_t flags = options == 1 ? row.flagsOptions1 : row.flagsOtherOptions;
                // Bit n of the row's flags is port n's expected flag: model 5 with options 1 has
                // flags 0xC0, so (0xC0 >> 6) & 1 = 1 for port 6 and 0 for port 5; with 0x5A the
                // flags are 0xF0 and port 4 is flagged too.
                EXPECT_EQ(ctx.portFlag, (flags >> n) & 1) << "port " << int(n) << ", options " << int(options);
            }
        }
    }
    // Unknown models, including one beyond any small range, give no ports and leave kind and clock
    // at their reset value of zero.
    for (BoardModel unknown : {0, 17, 0xFFFF}) {
        ResetDriverState();
        PortContext ctx{};
        ApplyBoardModel(unknown, 0, &ctx);
        EXPECT_EQ(PortCountOfModel(unknown), 0);
        EXPECT_EQ(g_UartKind, 0);
        EXPECT_EQ(g_UartClock, 0u);
    }
    // Leaves the globals cleared for the tests that follow in the same process.
    ResetDriverState();
}

// A PCI layout and the board (by number) the scan must take, or the message.
struct ScanLayout {
    const char* what;
    // Adds PCI functions to the machine before bring-up; an empty build leaves no board at all.
    std::function<void(sim::Machine&)> build;
    // An index into the machine's boards in the order build added them, not a slot number.
    int taken;  // board number expected to be brought up, -1 for none
    const char* message;
};

TEST(PciScan, FindsTheRightBoardInOrder) {
    const char* none = "There is no Quillmar board in the system.\n";
    const char* other = "Supplied IRQ is not attached to any Quillmar board.\n";
    // A model 3 board at the given bus, device, function and IRQ; its device ID changes with the
    // slot, so a match can't rest on one fixed ID.
    auto board = [](sim::Machine& m, uint32_t bus, uint32_t dev, uint32_t fn, uint32_t irq) {
        sim::BoardConfig c;
        c.model = 3;
        c.bus = bus;
        c.device = dev;
        c.function = fn;
        c.irq = irq;
        c.deviceId = static_cast<uint16_t>(0x1000 + dev);  // any device ID will do
        return m.addBoard(c);
    };
    const ScanLayout layouts[] = {
        {"empty machine", [](sim::Machine&) {}, -1, none},
        {"one board on the line", [&](sim::Machine& m) { board(m, 0, 4, 0, 5); }, 0, ""},
        {"board on another line", [&](sim::Machine& m) { board(m, 0, 4, 0, 9); }, -1, other},
        {"empty function 0 hides the device",
         [&](sim::Machine& m) { board(m, 0, 4, 1, 5); }, -1, none},
        {"empty function 3 hides functions 4 to 7",
         [&](sim::Machine& m) {
             m.addFunction(0, 4, 0, 0x8086, 1, 0x8086, 1, 11);
             board(m, 0, 4, 4, 5);
         }, -1, none},
        {"multi-function device with the board at function 2",
         [&](sim::Machine& m) {
             m.addFunction(0, 4, 0, 0x8086, 1, 0x8086, 1, 11);
             m.addFunction(0, 4, 1, 0x11B0, 1, 0x1234, 1, 5);  // the bridge chip on another card
             board(m, 0, 4, 2, 5);
         }, 0, ""},
        {"bridge vendor with a foreign subsystem vendor is no board",
         [&](sim::Machine& m) { m.addFunction(0, 2, 0, 0x11B0, 0x9050, 0x10B5, 1, 5); }, -1, none},
        {"two boards on the line: the lower slot wins",
         [&](sim::Machine& m) {
             // Added first, so this is board 0; the expected taken board is 1, at slot 3, which
             // shows the scan goes by slot order rather than by the order boards were added.
             board(m, 0, 9, 0, 5);
             board(m, 0, 3, 0, 5);
         }, 1, ""},
        {"a board on another line before ours",
         [&](sim::Machine& m) {
             // On IRQ 7 and so passed by; the IRQ 5 board at slot 6, board 1, is the one taken.
             board(m, 0, 1, 0, 7);
             board(m, 0, 6, 0, 5);
         }, 1, ""},
        {"board on a later bus",
         [&](sim::Machine& m) {
             m.addBuses(3);
             board(m, 2, 0, 0, 5);
         }, 0, ""},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.what);
        rig::Rig r;
        l.build(*r.machine);
        // IRQ 5 is the line every board meant to be taken sits on.
        r.bringUp(5);
        std::string console = host::TakeConsole();
        if (l.taken < 0) {
            EXPECT_EQ(console, l.message);
            // With no board taken the interrupt status port stays 0; once a board is taken it is
            // that board's UART window plus 0x4C.
            EXPECT_EQ(g_IntStatusPort, 0u);
        } else {
            // Both failure messages contain "Quillmar board", so a taken board must print neither.
            EXPECT_EQ(console.find("Quillmar board"), std::string::npos) << console;
            EXPECT_EQ(g_IntStatusPort, r.machine->board(l.taken).uartBase + 0x4C);
            EXPECT_NE(g_InterruptHandle, nullptr);
        }
    }
}

// The generic PCI 16550 boards are found by vendor and device ID, their
// UARTs at BAR0 eight registers apart; one whose window is in memory space
// is refused with a line, as port I/O cannot reach it.
TEST(PciScan, GenericBoardsByVendorAndDevice) {
    const char* memory = "The board on IRQ 5 has a window in memory space; its UARTs are reached by port I/O only.\n";
    struct Case {
        const char* what;
        std::function<void(sim::Machine&)> build;
        int ports;  // -1: not taken
        const char* message;
    };
    // Returns a build step that fits a generic board with the given number of UARTs on the given
    // IRQ.
    auto generic = [](int ports, uint32_t irq) {
        return [=](sim::Machine& m) {
            sim::BoardConfig c;
            c.genericPorts = ports;
            c.irq = irq;
            m.addBoard(c);
        };
    };
    const Case cases[] = {
        {"one port", generic(1, 5), 1, ""},
        {"two ports", generic(2, 5), 2, ""},
        {"four ports", generic(4, 5), 4, ""},
        {"on another line", generic(4, 9), -1, "Supplied IRQ is not attached to any Quillmar board.\n"},
        {"its window in memory space",
         [](sim::Machine& m) { m.addFunction(0, 4, 0, 0x1B36, 0x0004, 0x1AF4, 0x1100, 5); }, 0, memory},
        {"an unknown device of the same vendor",
         [](sim::Machine& m) { m.addFunction(0, 4, 0, 0x1B36, 0x0005, 0x1AF4, 0x1100, 5); }, -1,
         "There is no Quillmar board in the system.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig::Rig r;
        c.build(*r.machine);
        r.bringUp(5);
        EXPECT_EQ(host::TakeConsole().find(c.message) != std::string::npos, true) << c.message;
        if (c.ports < 0) continue;
        // The memory-space case has ports 0: the board is reached on the bus but gets no ports, so
        // only the empty port table is checked for it.
        EXPECT_EQ(g_PortCount, c.ports);
        if (c.ports == 0) {
            EXPECT_EQ(g_Ports[0], nullptr);
            continue;
        }
        EXPECT_EQ(g_Ports[0]->ioBase, r.machine->board(0).uartBase);
        // Ports sit eight registers apart, so the fourth port of a four-port board is at the
        // window base plus 24.
        EXPECT_EQ(g_Ports[c.ports - 1]->ioBase, r.machine->board(0).uartBase + 8u * (c.ports - 1));
        EXPECT_EQ(g_UartKind, 1);
        // The generic kind runs on 1843200 Hz, which divided by 16 gives at most 115200 bit/s.
        EXPECT_EQ(g_UartClock, 1843200u);
        EXPECT_NE(g_InterruptHandle, nullptr);
    }
}

TEST(BringUp, OpensEveryGateKeepingOtherBitsAndTouchesOnlyGrantedPorts) {
    sim::MachineOptions o = rig::Rig::manual();
    // With bus and translated addresses 0x4000 apart, any access through an untranslated address
    // lands on a port the driver was not granted and is listed as stray.
    o.translationOffset = 0x4000;  // the driver must use translated addresses only
    rig::Rig r(o);
    sim::BoardConfig c;
    c.model = 6;  // 4 ports
    c.options = 0x5A;
    r.machine->addBoard(c);
    // Port 2's gate was left open with its interrupts on (an earlier
    // instance): the bring-up still turns them off.
    r.machine->board(0).gate = 0xA4;
    // Offset 1 of port 2's register block is its interrupt enable register; 0x0F turns all four
    // sources on, which the bring-up must undo.
    r.machine->ioWrite8(r.machine->board(0).uartBase + 8 * 2 + 1, 0x0F);
    ASSERT_EQ(r.machine->uart(0, 2).ier(), 0x0F);
    r.bringUp(5);
    // The low four bits open the four ports' gates and the upper bits the test set are kept: 0xA4
    // | 0x0F = 0xAF, and the mirror must show the same value.
    EXPECT_EQ(r.machine->board(0).gate, 0xAF);
    EXPECT_EQ(r.machine->board(0).mirror, 0xAF);
    EXPECT_EQ(g_LocalIoBase, r.machine->board(0).localBase);
    for (uint8_t n = 0; n < 4; ++n) {
        ASSERT_NE(g_Ports[n], nullptr);
        EXPECT_EQ(g_Ports[n]->ioBase, r.machine->board(0).uartBase + 8u * n);
        EXPECT_EQ(g_Ports[n]->boardOptions, 0x5A);
        EXPECT_EQ(r.machine->uart(0, n).ier(), 0);
    }
    // Open and configure a port: kind 4 also drives the transceiver bits.
    OpenPort(1);
    LineSettings s{115200, 'n', 1, 8, 0, 0, 0x13, 0x11, 0x07, 0};
    EXPECT_EQ(SetLineSettings(1, reinterpret_cast<const uint8_t*>(&s)), 0);
    ClosePort(1);
    std::set<uint32_t> allowed = {r.machine->board(0).uartBase + 0x74,
                                  r.machine->board(0).localBase + 0x6C,
                                  r.machine->board(0).localBase + 0x70};
    // The only ungranted ports allowed are the transceiver registers of this model, the local
    // window's 0x6C and 0x70 and the UART window's 0x74.
    for (const auto& a : host::StrayPortAccesses()) {
        EXPECT_TRUE(allowed.count(a.port)) << std::hex << "stray access at 0x" << a.port;
    }
    std::string console = host::TakeConsole();
    // With name base 0, the fourth and last port is named Serial3.
    EXPECT_NE(console.find("\\RtDevice\\Quillmar\\Serial3 driver loaded\n"), std::string::npos);
}

// The gate bit comes from the ordinal, not from the context's address: ordinal 1 is bit 0 and
// ordinal 8 is bit 7, e.g. 0x7E with ordinal 1 on gives 0x7F, 0xFF with ordinal 8 off gives 0x7F.
TEST(BringUp, GateBitForFirstAndLastOrdinalKeepsTheOthers) {
    rig::Rig r;
    sim::BoardConfig c;
    c.model = 1;
    r.machine->addBoard(c);
    // No bring-up runs here, so the bridge window base is set directly for the gate writes.
    g_BridgeIoBase = r.machine->board(0).bridgeBase;
    PortContext ctx{};
    ctx.ioBase = r.machine->board(0).uartBase + 8;
    struct GateCase {
        uint8_t before, ordinal, enable, after;
    };
    const GateCase cases[] = {
        {0x00, 1, 1, 0x01}, {0x7E, 1, 1, 0x7F}, {0xFF, 1, 0, 0xFE},
        {0x00, 8, 1, 0x80}, {0x7F, 8, 1, 0xFF}, {0xFF, 8, 0, 0x7F},
    };
    for (const auto& g : cases) {
        r.machine->board(0).gate = g.before;
        SetPortInterruptGate(&ctx, g.ordinal, g.enable);
        EXPECT_EQ(r.machine->board(0).gate, g.after);
        EXPECT_EQ(r.machine->board(0).mirror, g.after);
    }
}

struct FaultCase {
    const char* what;
    // The service to fail, and which of its calls fails: 1 is the first call.
    host::Service service;
    int nth;
    const char* message;
    // Counted from the four low gate bits of the model 6 board.
    int portsReady;  // ports whose gate the bring-up opened
    bool attached;
};

TEST(BringUp, EveryFailurePrintsItsMessage) {
    using S = host::Service;
    // The call counts trace the bring-up order: translation 1 is BAR1, 2 is BAR0, 3 and 4 the
    // first two UARTs; port I/O 1 is the status register, 2 the bridge, 3 to 6 the UARTs, so
    // failing call 5, the third UART, leaves two gates open.
    const FaultCase cases[] = {
        {"BAR1 translation", S::TranslateBusAddress, 1, "RtTranslateBusAddress failed for BAR1\n", 0, false},
        {"status register window", S::EnablePortIo, 1, "RtEnablePortIo failed for InterruptStatus\n", 0, false},
        {"BAR0 translation", S::TranslateBusAddress, 2, "RtTranslateBusAddress failed for BAR0\n", 0, false},
        {"bridge window", S::EnablePortIo, 2, "RtEnablePortIo failed for V3Base\n", 0, false},
        {"first UART window", S::EnablePortIo, 3, "RtEnablePortIo failed for UART\n", 0, true},
        {"third UART window", S::EnablePortIo, 5, "RtEnablePortIo failed for UART\n", 2, true},
        {"second context", S::AllocateLockedMemory, 4, "", 1, true},  // context, channel, name copy, context
        {"second UART translation", S::TranslateBusAddress, 4, "", 1, true},
        {"first section", S::CreateSharedMemory, 1,
         "Failed to register Quillmar driver (error=183).\nDriver by this name is already loaded.\n", 1, true},
        // A port whose registration failed keeps its usable window: its gate opens too.
        {"a semaphore", S::CreateSemaphore, 2, "Failed to register Quillmar driver (error=3).\n", 1, true},
        {"the server thread", S::CreateThread, 1, "Failed to register Quillmar driver (error=3).\n", 1, true},
        {"the attachment", S::AttachInterrupt, 1, "RtAttachInterruptVectorEx failed 57\n", 4, false},
    };
    for (const auto& f : cases) {
        SCOPED_TRACE(f.what);
        rig::Rig r;
        sim::BoardConfig c;
        c.model = 6;
        r.machine->addBoard(c);
        host::FailCall(f.service, f.nth);
        r.bringUp(5);
        std::string console = host::TakeConsole();
        // Only the failure's own lines, apart from the ports that did load.
        std::string rest;
        // Lines of ports that did load are dropped, so only the failure's own text is compared.
        std::istringstream in(console);
        for (std::string line; std::getline(in, line);) {
            if (line.find("driver loaded") == std::string::npos) rest += line + "\n";
        }
        EXPECT_EQ(rest, f.message);
        int open = 0;
        for (int n = 0; n < 4; ++n) open += (r.machine->board(0).gate >> n) & 1;
        EXPECT_EQ(open, f.portsReady);
        EXPECT_EQ(g_InterruptHandle != nullptr, f.attached);
    }
}

// Model 17 is unknown: the board is still taken and its interrupt attached, with no ports and no
// message.
TEST(BringUp, UnknownModelTakesTheBoardWithoutPorts) {
    rig::Rig r;
    sim::BoardConfig c;
    c.model = 17;
    r.machine->addBoard(c);
    r.bringUp(5);
    EXPECT_EQ(host::TakeConsole(), "");
    EXPECT_EQ(g_PortCount, 0);
    EXPECT_EQ(g_Ports[0], nullptr);
    EXPECT_NE(g_InterruptHandle, nullptr);
}

TEST(Shutdown, WithoutAnInterruptReleasesTheChannelsAtOnce) {
    rig::Rig r;
    sim::BoardConfig c;
    c.model = 3;
    r.machine->addBoard(c);
    // No interrupt is attached, so the shutdown has nothing to release before freeing the
    // channels.
    host::FailCall(host::Service::AttachInterrupt);
    r.bringUp(5);
    ASSERT_EQ(g_InterruptHandle, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    ShutdownBoard();
    // The two-second bound checks that shutdown does not wait out any release when no interrupt
    // was attached.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(g_Channels[0], nullptr);
    EXPECT_EQ(g_Ports[1], nullptr);
    EXPECT_EQ(r.machine->board(0).gate, 0) << "gates closed at tear-down";
    EXPECT_EQ(host::GrantedPorts(), 0u) << "every window given back, the board's own too";
}

TEST(Shutdown, FailedReleaseEndsTheProcessWithCodeOne) {
    // The threadsafe style runs the block in a fresh process, and the empty pattern accepts any
    // error output; only exit code 1 after a failed interrupt release is required.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            rig::Rig r;
            sim::BoardConfig c;
            c.model = 3;
            r.machine->addBoard(c);
            r.bringUp(5);
            host::CaptureConsole(false);
            host::FailCall(host::Service::ReleaseInterrupt);
            ShutdownBoard();
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace

namespace {

// Every model the machine knows, brought up through the driver: the
// driver's board table and UART figures agree with what the machine has
// fitted (two tables kept apart on purpose, as the driver's comes from
// the board's documentation and the machine's from the UARTs' data sheets),
// and the UART ends up interrupting where the driver expects it to.
TEST(Models, TheDriversTablesAgreeWithTheMachineForEveryModel) {
    // Equal counts mean the loop below covers every row of both tables.
    ASSERT_EQ(static_cast<int>(BoardModelCount()), sim::ModelCount());
    // Every model of the family, then the generic boards (as -1, -2, -4).
    std::vector<int> boards;
    for (int model = 1; model <= sim::ModelCount(); ++model) boards.push_back(model);
    // Generic boards are encoded as negative port counts, e.g. -4 for a four-port board.
    for (int ports : {1, 2, 4}) boards.push_back(-ports);
    for (int model : boards) {
        SCOPED_TRACE(model);
        rig::Rig r;
        sim::BoardConfig c;
        if (model > 0) c.model = model;
        else c.genericPorts = -model;
        r.machine->addBoard(c);
        // The failure table shows that a failed attachment still readies the ports, so the port
        // checks below run with no interrupt service attached.
        host::FailCall(host::Service::AttachInterrupt);
        r.bringUp(5);
        host::TakeConsole();
        const sim::ModelHardware hw = r.machine->board(0).hw;
        const sim::UartKindTraits& traits = sim::TraitsOfKind(hw.kind);
        EXPECT_EQ(g_PortCount, hw.ports);
        EXPECT_EQ(g_UartKind, hw.kind);
        EXPECT_EQ(g_UartClock, hw.clockHz);
        EXPECT_EQ(UartCaps().fifoBytes, static_cast<uint32_t>(traits.fifoBytes));
        EXPECT_EQ(UartCaps().triggerTable, traits.triggerTable);
        EXPECT_EQ(UartCaps().enhancedBank, traits.enhanced);
        OpenPort(0);
        LineSettings s{};
        s.baudRate = 9600;
        s.parity = 'n';
        s.stopBits = 1;
        s.dataBits = 8;
        ASSERT_EQ(SetLineSettings(0, reinterpret_cast<const uint8_t*>(&s)), 0);
        // The UART state is read under the machine's lock.
        auto lock = r.machine->lock();
        const sim::Uart& u = r.machine->uart(0, 0);
        EXPECT_EQ(u.rxTrigger(), static_cast<int>(g_Ports[0]->rxTriggerLevel)) << "receive interrupt where the driver expects";
        EXPECT_LE(g_Ports[0]->txBurst, static_cast<uint32_t>(u.fifoSize())) << "a burst fits the FIFO";
        // Only kinds with a trigger table are held to this: a 128-byte FIFO with a 112-byte burst
        // must interrupt for transmit at 16 bytes left, so 16 + 112 = 128.
        if (traits.triggerTable) {
            EXPECT_EQ(u.txTrigger() + static_cast<int>(g_Ports[0]->txBurst), u.fifoSize())
                << "the transmit interrupt comes while a burst still fits";
        }
    }
}

}  // namespace
