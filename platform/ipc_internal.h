// What the named objects' files share inside the platform layer: the
// payloads of the objects that are waited on, the robust mutex's lock, and
// the guard that keeps a mapping whose file someone cut short from ending
// the process.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ipc {

// A semaphore is its count and nothing else a waiter or poster must lock:
// whatever a client writes here, the server's post and wait return.
struct SemaphorePayload {
    std::atomic<uint32_t> count;
    int32_t maximum;  // for openers; the creator keeps its own copy
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

struct MutexPayload {
    pthread_mutex_t mutex;
};

// Locks a robust mutex; an owner that died leaves it consistent again.
int LockRobust(pthread_mutex_t* m, const timespec* deadline);

// Watches a mapping of `size` bytes at `start` (the file at `path`): a
// SIGBUS inside it replaces it with zeroed memory and marks it damaged.
// The slot's index, or -1 when none is free (then it is unwatched).
int Guard(void* start, size_t size, const std::string& path);
// Unmaps a guarded mapping (any index, -1 too).
void UnmapGuarded(int index, void* mapping, size_t size);
// Whether the guarded mapping at `index` was replaced.
bool GuardDamaged(int index);

}  // namespace ipc
