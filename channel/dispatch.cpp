// The serial command dispatcher: one request on one port per call.
#include <cstring>

#include "channel/channel.h"
#include "serial/port.h"
#include "startup/startup.h"

PortNameEntry g_PortNames[8];

namespace {

constexpr uint32_t kNameBufferBytes = 100;

// The dispatch routine is handed the address of the block's namePtr
// field; this is the one place that turns it back into the block, so
// every field below is named by its block offset, as on the client side.
// Each is read once (volatile) into a local before it is checked and used.
uint8_t* BlockOf(uint8_t* request) { return request - kBlockNamePtr; }
uint32_t LoadU32(uint8_t* request, uint32_t blockOffset) {
    return BlockLoad32(BlockOf(request), blockOffset);
}
void StoreU32(uint8_t* request, uint32_t blockOffset, uint32_t value) {
    BlockStore32(BlockOf(request), blockOffset, value);
}
void StoreU8(uint8_t* request, uint32_t blockOffset, uint8_t value) {
    *(volatile uint8_t*)(BlockOf(request) + blockOffset) = value;
}

// A client can repeat a request that fails the name lookup as fast as it
// likes: the console gets the first message, then at most one a second
// with the count of those left out.
void ReportUnknownName(DeviceChannel* channel, const char* name) {
    uint32_t now = GetTickCount();
    if (channel->unknownNameTick != 0 && now - channel->unknownNameTick < 1000) {
        ++channel->unknownNameSuppressed;
        return;
    }
    RtPrintf("Driver name %s does not exist.\n", name);
    if (channel->unknownNameSuppressed) {
        RtPrintf("(%u more requests for that name)\n", channel->unknownNameSuppressed);
    }
    channel->unknownNameTick = now ? now : 1;
    channel->unknownNameSuppressed = 0;
}

// An open leaves the port at 9600 8N1 without flow control.
void PublishOpenSettings(uint8_t port) {
    PortContext* ctx = g_Ports[port];
    if (!ctx) return;
    LineSettings s = ctx->settings;
    s.baudRate = 9600;
    s.parity = 'n';
    s.stopBits = 1;
    s.dataBits = 8;
    s.softwareFlow = 0;
    s.handshake = 0;
    PublishSettings(ctx, &s);
}

// Command 1: the device name from the server's own copy, at the server's
// own length (the block's copies are never trusted), looked up in the
// port-name table. An entry matches every name that begins with its whole
// path; empty entries (ports the board lacks) match nothing.
uint32_t OpenByName(uint8_t* request, DeviceChannel* channel) {
    if (!channel || channel->nameLength >= kNameBufferBytes) return kStatusInvalidRequest;
    char name[kNameBufferBytes];
    std::memset(name, 0, sizeof name);
    CopyBytes(name, channel->nameCopy, static_cast<int32_t>(channel->nameLength));
    for (uint8_t entry = 0; entry < 8; ++entry) {
        size_t length = std::strlen(g_PortNames[entry].path);
        if (length == 0) continue;
        if (std::memcmp(name, g_PortNames[entry].path, length) != 0) continue;
        uint8_t port = g_PortNames[entry].portNumber;
        StoreU8(request, kBlockPortNumber, port);
        channel->ownPort = port;
        channel->opened = 1;
        OpenPort(port);
        PublishOpenSettings(port);
        return 0;
    }
    ReportUnknownName(channel, name);
    SetLastError(kErrorInvalidParameter);
    return 0;
}

}  // namespace

uint32_t DispatchRequest(uint8_t* request) {
    uint32_t command = LoadU32(request, kBlockCommand);
    const CommandRow* row = FindCommand(command);
    if (!row) return kStatusUnknownCommand;

    DeviceChannel* channel = CurrentChannel();
    if (!row->needsOpen) return OpenByName(request, channel);

    // Every other command works on the channel's own port, and only after
    // a command 1 bound the channel to it. The block's portNumber is never
    // read: whatever a client writes there, it reaches no other port, and
    // the server puts its own value back with the reply.
    if (!channel || !channel->opened) return kStatusInvalidRequest;
    uint8_t port = channel->ownPort;
    if (port >= 8 || !g_Ports[port]) return kStatusInvalidRequest;
    PortContext* ctx = g_Ports[port];
    // The server's own address of data; the dataPtr field is never trusted.
    uint8_t* data = request + kBlockData - 4;
    uint32_t resultCount = 0;

    switch (command) {
        case CommandClose:
            ClosePort(port);
            return 0;
        case CommandRead:
        case CommandWrite: {
            uint32_t length = LoadU32(request, kBlockLength);
            if (length > channel->dataCapacity) return kStatusInvalidRequest;
            if (command == CommandRead) ReadPort(port, data, length, &resultCount);
            else WritePort(port, data, length, &resultCount);
            StoreU32(request, kBlockResultCount, resultCount);
            return 0;
        }
        case CommandSetLineSettings: {
            uint8_t record[sizeof(LineSettings)];
            CopyBytes(record, data, sizeof record);  // one snapshot of the client's bytes
            uint16_t result = SetLineSettings(port, record);
            if (result == 0) PublishSettings(ctx, &ctx->settings);
            StoreU32(request, kBlockResultCount, result == 0 ? 1 : 0);
            return 0;
        }
        case CommandSetRts: SetRts(ctx); return 0;
        case CommandClearRts: ClearRts(ctx); return 0;
        case CommandSetDtr: SetDtr(ctx); return 0;
        case CommandClearDtr: ClearDtr(ctx); return 0;
        case CommandGetModemStatus:
            data[0] = UartIn(ctx, kUartMsr);
            // Reading it took the change away from the interrupt side.
            if (CountModemChanges(ctx, data[0])) PublishEvents(ctx, kEventKindModem);
            StoreU32(request, kBlockResultCount, 1);
            return 0;
        case CommandGetLineStatus: {
            // Reading LSR clears its error bits before the interrupt side
            // sees them: they are kept where the interrupt side keeps them.
            uint8_t lsr = UartIn(ctx, kUartLsr);
            if (lsr & kLsrErrorBits) {
                ctx->lineErrors.fetch_or(lsr & kLsrErrorBits, std::memory_order_relaxed);
                CountLineErrors(ctx, lsr);
            }
            data[0] = lsr;
            StoreU32(request, kBlockResultCount, 1);
            return 0;
        }
        case CommandGetModemControl:
            data[0] = UartIn(ctx, kUartMcr) & (kMcrDtr | kMcrRts);
            StoreU32(request, kBlockResultCount, 1);
            return 0;
        case CommandSetBreak: SetBreak(ctx); return 0;
        case CommandClearBreak: ClearBreak(ctx); return 0;
        case CommandGetLineErrors:
            data[0] = ctx->lineErrors.load(std::memory_order_relaxed);
            StoreU32(request, kBlockResultCount, 1);
            return 0;
        case CommandGetRxCount: {
            DisableProcessorInterrupts();
            uint32_t count = ctx->rxCount.load(std::memory_order_relaxed);
            EnableProcessorInterrupts();
            for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(count >> (8 * i));
            StoreU32(request, kBlockResultCount, 4);
            return 0;
        }
        case CommandSetInterfaceMode: {
            uint8_t mode = data[0];  // read once
            if (mode != kInterfaceRs232 && mode != kInterfaceRs485 && mode != kInterfaceRs485Echo) {
                return kStatusInvalidRequest;
            }
            if (mode != kInterfaceRs232 && !UartCaps().transceiver) return kStatusNotSupported;
            ctx->interfaceMode = mode;
            StoreU32(request, kBlockResultCount, UartCaps().transceiver ? 1 : 0);
            return 0;
        }
        case CommandPurge:
            StoreU32(request, kBlockResultCount, PurgePort(port, data[0]));
            return 0;
        case CommandGetInterfaceMode:
            data[0] = ctx->interfaceMode;
            StoreU32(request, kBlockResultCount, 1);
            return 0;
        default:
            return kStatusUnknownCommand;
    }
}
