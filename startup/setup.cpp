// Port set-up: a context, a UART window, the model row, a device name and
// a registered request channel for each port of the found board.
#include <cstdio>
#include <new>

#include "channel/channel.h"
#include "serial/port.h"
#include "startup/startup.h"

PortContext* g_Ports[8];
DeviceChannel* g_Channels[8];

namespace {
// Bit n: port n's UART window was translated and granted.
uint8_t g_PortWindowReady;
}  // namespace

bool PortUsable(uint8_t portIndex) {
    return portIndex < 8 && g_Ports[portIndex] && ((g_PortWindowReady >> portIndex) & 1);
}

int32_t SetupPorts(uint8_t portCount, uint32_t bus, const uint8_t* header) {
    const BoardModelRow& row = BoardCaps();
    // The family's UARTs are in BAR1; a generic board's in BAR0.
    uint32_t uartBar = CfgLe32(header, row.boardRegisters ? kCfgBar1 : kCfgBar0);
    BoardModel model = row.boardRegisters ? CfgLe16(header, kCfgSubsystemId) : 0;
    uint32_t addressSpace = 1;  // I/O space, handed to every port's translation
    for (uint8_t n = 0; n < portCount; ++n) {
        void* memory = RtAllocateLockedMemory(sizeof(PortContext));
        if (!memory) return 0;
        // Constructed in place: the record holds atomics.
        auto* ctx = new (memory) PortContext{};
        g_Ports[n] = ctx;

        BusAddress address = {uartBar + 8u * n - 1u, 0};
        BusAddress translated = {0, 0};
        if (!RtTranslateBusAddress(kRtInterfacePci, bus, address, &addressSpace, &translated)) {
            return 0;
        }
        ctx->ioBase = translated.lowPart;
        if (!RtEnablePortIo(ctx->ioBase, 8)) {
            RtPrintf("RtEnablePortIo failed for UART\n");
            return 0;
        }
        g_PortWindowReady = static_cast<uint8_t>(g_PortWindowReady | (1u << n));

        ctx->boardOptions = row.boardRegisters ? UartIn(g_Ports[0], kBoardOptions) : 0;
        ApplyBoardRow(&row, model, n, ctx);
        ApplyFifoFigures(ctx);

        PortNameEntry* entry = &g_PortNames[n];
        snprintf(entry->path, sizeof entry->path, "\\RtDevice\\Quillmar\\Serial%d",
                 n + g_PortNameBase);
        entry->portNumber = n;

        g_Channels[n] = RegisterDevice(entry->path, DispatchRequest, 0, 121, kChannelDataCapacity);
        if (!g_Channels[n]) {
            uint32_t error = GetLastError();
            RtPrintf("Failed to register Quillmar driver (error=%d).\n", static_cast<int>(error));
            if (error == kErrorAlreadyExists) RtPrintf("Driver by this name is already loaded.\n");
            return -1;
        }
        // Without its event block a port still serves; its clients poll.
        if (!CreatePortEvents(ctx, entry->path)) {
            RtPrintf("%s: no event block; its clients will poll\n", entry->path);
        }
        RtPrintf("%s driver loaded\n", entry->path);
    }
    return 1;
}

void ResetDriverState() {
    for (uint8_t n = 0; n < 8; ++n) {
        if (g_Ports[n]) {
            ClosePortEvents(g_Ports[n]);
            g_Ports[n]->~PortContext();
            RtFreeLockedMemory(g_Ports[n]);
        }
        g_Ports[n] = nullptr;
        g_Channels[n] = nullptr;
        g_PortNames[n] = PortNameEntry{};
    }
    g_PortWindowReady = 0;
    g_IrqLine = g_PortNameBase = g_IrqShared = 0;
    g_PortCount = 0;
    g_IntStatusPort = g_BridgeIoBase = g_LocalIoBase = 0;
    g_BoardWindows = 0;
    g_UartKind = 0;
    g_UartClock = 0;
    SetBoardRow(nullptr);
    g_InterruptHandle = nullptr;
}
