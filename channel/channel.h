// The device request channel: a named shared-memory request block, two
// named semaphores and a named mutex per device, a server thread that
// hands each request to a dispatch routine; and the serial command
// dispatcher.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/rtapi.h"

#include "common/protocol.h"

static_assert(static_cast<uint32_t>(kStatusInvalidRequest) == static_cast<uint32_t>(kErrorInvalidParameter));
static_assert(static_cast<uint32_t>(kStatusUnknownCommand) == static_cast<uint32_t>(kErrorInvalidFunction));

// Dispatch routine: the address of the block's namePtr field (block + 4);
// every field lies at its block offset less 4.
typedef uint32_t (*DispatchRoutine)(uint8_t* request);

// Server-side record of one registered device; one allocation of locked
// memory holds it and the trailing name buffer.
struct DeviceChannel {
    RtHandle sharedMemory;
    RtHandle mutex;
    RtHandle requestSemaphore;
    RtHandle replySemaphore;
    DispatchRoutine dispatch;
    uint8_t* block;            // the server's mapping of the RequestBlock
    char* nameBuffer;          // name length + 4 bytes, right after this record
    // Server-private state, out of every client's reach:
    char* nameCopy;            // the device name, exactly nameLength bytes
    uint32_t nameLength;
    uint32_t dataCapacity;
    std::atomic<uint32_t> stopRequested;  // set by UnregisterDevice only
    std::atomic<uint32_t> serverStopped;  // set by the server as its last act
    uint32_t opened;           // a command 1 has bound the channel to its port
    uint8_t ownPort;           // the port that command 1 resolved
    // "Driver name ... does not exist." at most once a second per channel.
    uint32_t unknownNameTick;
    uint32_t unknownNameSuppressed;
};

DeviceChannel* RegisterDevice(const char* name, DispatchRoutine dispatch, uint32_t stackSize,
                              int32_t priority, uint32_t dataSize);
int32_t UnregisterDevice(DeviceChannel* channel);
uint32_t DeviceServerThread(void* channel);
void CopyBytes(void* destination, const void* source, int32_t count);

// The channel whose server thread is running the current dispatch.
DeviceChannel* CurrentChannel();
// Binds the calling thread to a channel (the server thread does it first).
void SetCurrentChannel(DeviceChannel* channel);

// How often a waiting server thread looks at its stop flag by itself.
constexpr uint32_t kServerWakeMs = 100;
// How long UnregisterDevice waits for its server thread to stop: a
// dispatch and a periodic wake-up, many times over.
constexpr uint32_t kServerStopWaitMs = 2000;

// ---- dispatcher ---------------------------------------------------------------
struct PortNameEntry {
    char path[100];
    uint8_t portNumber;
};
extern PortNameEntry g_PortNames[8];

uint32_t DispatchRequest(uint8_t* request);
