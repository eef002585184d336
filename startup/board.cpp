// Board discovery on the PCI bus, the board's windows, and the per-port
// interrupt gate.
#include "serial/port.h"
#include "startup/startup.h"

uint8_t g_PortCount;
uint32_t g_IntStatusPort;
uint32_t g_BridgeIoBase;
uint8_t g_BoardWindows;
uint32_t g_LocalIoBase;

namespace {


bool TranslateIo(uint32_t bus, uint32_t busAddress, uint32_t* hostAddress) {
    BusAddress address = {busAddress, 0};
    BusAddress translated = {0, 0};
    uint32_t addressSpace = 1;  // I/O space
    if (!RtTranslateBusAddress(kRtInterfacePci, bus, address, &addressSpace, &translated)) {
        return false;
    }
    *hostAddress = translated.lowPart;
    return true;
}

// An I/O BAR holds its window's address plus one; a memory BAR cannot
// be reached by port I/O.
bool IoWindow(uint32_t bar) { return (bar & 1u) != 0; }

// The family's own windows: the status register and the bridge; false
// (with a message) when one cannot be had.
bool TakeBoardWindows(uint32_t bus, uint32_t bar0, uint32_t bar1) {
    // The status register lies 0x4C into the UART window (BAR1).
    if (!TranslateIo(bus, bar1 - 1 + kIntStatusOffset, &g_IntStatusPort)) {
        RtPrintf("RtTranslateBusAddress failed for BAR1\n");
        return false;
    }
    if (!RtEnablePortIo(g_IntStatusPort, 1)) {
        RtPrintf("RtEnablePortIo failed for InterruptStatus\n");
        return false;
    }
    g_BoardWindows |= kStatusWindow;
    if (!TranslateIo(bus, bar0 - 1, &g_BridgeIoBase)) {
        RtPrintf("RtTranslateBusAddress failed for BAR0\n");
        return false;
    }
    if (!RtEnablePortIo(g_BridgeIoBase, 255)) {
        RtPrintf("RtEnablePortIo failed for V3Base\n");
        return false;
    }
    g_BoardWindows |= kBridgeWindow;
    g_LocalIoBase = RtReadPortUshort(g_BridgeIoBase + kBridgeLocalBase) & 0xFF00u;
    return true;
}

// Steps after the board is found; each failure prints its message and
// ends the bring-up, leaving what was enabled in place.
void BringUpBoard(uint32_t bus, const uint8_t* header, const BoardModelRow* row) {
    SetBoardRow(row);
    uint32_t bar0 = CfgLe32(header, kCfgBar0);
    uint32_t bar1 = CfgLe32(header, kCfgBar1);
    uint32_t uartBar = row->boardRegisters ? bar1 : bar0;
    if (!IoWindow(uartBar) || (row->boardRegisters && !IoWindow(bar0))) {
        RtPrintf("The board on IRQ %u has a window in memory space; its UARTs are reached by port I/O only.\n",
                 static_cast<unsigned>(g_IrqLine));
        return;
    }
    g_PortCount = row->ports;
    if (row->boardRegisters && !TakeBoardWindows(bus, bar0, bar1)) return;

    SetupPorts(g_PortCount, bus, header);

    // Open each port's gate with its UART's interrupts off. Clients can
    // reach the ports already: a port whose gate a client's line settings
    // opened is left as the client set it. A gate found open otherwise (an
    // earlier instance, power-up) still gets its IER written to 0. The gate
    // register is shared with the server threads, so its
    // read-modify-write runs in a section. A board without gates has only
    // the IER.
    for (uint8_t k = 0; k < g_PortCount; ++k) {
        if (!PortUsable(k)) continue;
        PortContext* port = g_Ports[k];
        DisableProcessorInterrupts();
        // (No gate reads as an open one.)
        uint8_t gates = row->boardRegisters ? RtReadPortUchar(g_BridgeIoBase + kBridgePortGate) : 0xFF;
        if (((gates >> k) & 1) == 0 || !port->gateOpenedBySettings) {
            SetPortInterruptGate(port, static_cast<uint8_t>(k + 1), 1);
            UartOut(port, kUartIer, 0);
        }
        EnableProcessorInterrupts();
    }

    AttachBoardInterrupt(header, bus, g_IrqShared);
}

}  // namespace

void FindBoard() {
    uint8_t header[kCfgHeaderBytes];
    bool boardSeen = false;
    for (uint32_t bus = 0;; ++bus) {
        for (uint32_t device = 0; device < 32; ++device) {
            for (uint32_t function = 0; function < 8; ++function) {
                uint32_t slot = device | (function << 5);
                uint32_t got = RtGetBusDataByOffset(kRtPciConfiguration, bus, slot, header,
                                                    kCfgVendorId, kCfgHeaderBytes);
                if (got == 0) goto scanEnd;  // no such bus: the scan is over
                uint16_t vendor = CfgLe16(header, kCfgVendorId);
                if (got == 2 && vendor == 0xFFFF) break;  // empty: next device
                uint8_t subsystem[4] = {0, 0, 0, 0};
                RtGetBusDataByOffset(kRtPciConfiguration, bus, slot, subsystem, kCfgSubsystem, 4);
                const BoardModelRow* row = nullptr;
                if (vendor == kBoardVendorId && CfgLe16(subsystem, 0) == kBoardSubsystemVendorId) {
                    row = &FamilyBoardRow(CfgLe16(subsystem, 2));
                } else {
                    row = FindGenericBoard(vendor, CfgLe16(header, kCfgDeviceId));
                }
                if (row) {
                    boardSeen = true;
                    if (header[kCfgInterruptLine] == g_IrqLine) {
                        BringUpBoard(bus, header, row);
                        return;
                    }
                    break;  // a board on another line: next device
                }
            }
        }
    }
scanEnd:
    if (boardSeen) {
        RtPrintf("Supplied IRQ is not attached to any Quillmar board.\n");
    } else {
        RtPrintf("There is no Quillmar board in the system.\n");
    }
}

void SetPortInterruptGate(PortContext* port, uint8_t portOrdinal, uint8_t enable) {
    if (!BoardCaps().boardRegisters) return;  // no gates: IER alone enables a port
    uint8_t gates = RtReadPortUchar(g_BridgeIoBase + kBridgePortGate);
    uint32_t shift = static_cast<uint32_t>(portOrdinal) - 1u;
    uint8_t mask = shift < 8 ? static_cast<uint8_t>(1u << shift) : 0;  // formed in 8 bits
    if (enable) {
        gates = static_cast<uint8_t>(gates | mask);
    } else {
        gates = static_cast<uint8_t>(gates & ~mask);
    }
    RtWritePortUchar(g_BridgeIoBase + kBridgePortGate, gates);
    RtWritePortUchar((port->ioBase & ~0xFFu) + kEnableMirror, gates);
}
