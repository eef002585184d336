// Client library: talks to a Quillmar port served by quillmard from
// another process, through the port's request block, its two semaphores
// and its mutex.
//
//   qm::Status status;
//   std::string why;
//   auto port = qm::Port::Attach("0", "default", &status, &why);  // no command sent
//   if (!port) { /* why says what is wrong */ }
//   port->open();                                                // resets the port to 9600 8N1
//   bool accepted = false;
//   port->setLineSettings(*qm::ParseLineSettings("115200,8N1", &why), &accepted);
//   port->writeAll(data, size, 1000);
//
// Attaching sends nothing: opening (command 1) resets the port, so only a
// program that means to configure the port opens it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/protocol.h"
#include "common/line_settings.h"
#include "platform/ipc.h"

namespace qm {

// The record's handshake bits, the purge kinds and the status registers'
// bits (kMsrCts, kLsrBreak, kMcrDtr, ...) are the protocol's
// (common/protocol.h), in the global namespace.

// "overrun parity framing break fifo" for a line-error byte ("none" for 0).
std::string DescribeLineErrors(uint8_t bits);
// "RS-232", "RS-485 (two-wire, receiver off while sending)", ...
std::string DescribeInterfaceMode(uint8_t mode);

enum class Status {
    Ok,
    NoDriver,          // no quillmard serves this namespace
    NoSuchPort,        // a driver runs, but not this port
    NotConfigured,     // the port was never opened (quillmar config)
    Timeout,           // nothing came (read) or nothing moved (write) in time
    Refused,           // the driver refused the request (status not 0)
    NoReply,           // the driver took the request but did not answer in time
    Busy,              // another client kept the port for the whole wait
    Restarted,         // the driver was restarted since this port was attached
    PermissionDenied,  // the namespace belongs to a user who did not let us in
    Damaged,           // the port's shared objects were cut short or are malformed
    Stopping,          // the driver is stopping: the request was not served
    NotSupported,      // the port's UART cannot do it; nothing was changed
};
const char* StatusText(Status s);

// A namespace is trusted when its directory is a real directory owned by
// this user, by root, or by the one other user named here (quillmar
// --owner USER): a namespace someone else made could take a client's data
// or hand it theirs. USER is a name or a number; false, with a sentence
// in *why, for a user that does not exist.
bool TrustNamespaceOwner(const std::string& user, std::string* why);
// False, with a sentence naming the owner in *why, when the namespace's
// directory exists and is not trusted. An absent one is trusted (nothing
// is read from it).
bool NamespaceTrusted(const std::string& ns, std::string* why);

// False, with "permission denied: ..." in *why, when the namespace exists
// but is not trusted or its owner has not let this user in.
bool CanEnterNamespace(const std::string& ns, std::string* why);

class Port {
public:
    // PORT is a full device path or its number ("3", "Serial3").
    static std::string DevicePath(const std::string& port);
    static std::unique_ptr<Port> Attach(const std::string& port, const std::string& ns,
                                        Status* status, std::string* why);
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    const std::string& device() const { return device_; }

    Status open();
    Status close();
    // *accepted false when the driver rejected the record (it still
    // replaced the port's stored settings and reset its FIFOs).
    Status setLineSettings(const LineSettings& settings, bool* accepted = nullptr);
    Status setRts(bool on);
    Status setDtr(bool on);
    // Clearing waits for the transmitter to empty first (the driver declines
    // a clear while it sends), so the line is never left in break.
    Status setBreak(bool on);
    Status modemStatus(uint8_t* msr);
    Status lineStatus(uint8_t* lsr);  // reading it clears the UART's error bits
    Status modemControl(uint8_t* mcr);
    Status lineErrors(uint8_t* bits);
    Status rxCount(uint32_t* count);
    // The port's transceiver (kInterfaceRs232, kInterfaceRs485: two-wire
    // half duplex, the receiver off while the port sends;
    // kInterfaceRs485Echo: the receiver on, so the port hears its own
    // bytes). The driver keeps it and applies it at the next open or line
    // settings; *applies false when the board's UARTs have no automatic
    // direction control (the mode is kept, but changes nothing).
    Status setInterfaceMode(uint8_t mode, bool* applies = nullptr);
    Status interfaceMode(uint8_t* mode);
    // Discards what waits in the driver and the UART: received bytes
    // (kPurgeReceive), bytes not yet sent (kPurgeTransmit), or both; the
    // ring bytes dropped in *dropped.
    Status purge(uint8_t what, uint32_t* dropped = nullptr);
    // The line settings in force on the port, whoever set them (the last
    // open or accepted record), from its event block; *version moves with
    // every change. False without an event block.
    bool settings(LineSettings* out, uint32_t* version = nullptr) const;

    // What the driver published about the port (its event block); false
    // when it has none (a driver without one, or the block is damaged).
    struct Events {
        uint32_t sequence = 0;       // moves with every event below
        uint32_t received = 0;       // bytes entered the receive ring
        uint32_t transmitEmpty = 0;  // the transmit ring ran empty
        uint32_t modem = 0;          // a modem-status input changed
        uint32_t lineError = 0;      // a line error was recorded
        uint32_t transmitRoom = 0;   // the transmit ring fell below half full
        uint32_t txWaiting = 0;      // bytes in the transmit ring now
        // Changes of each modem input (RI: on to off), as Linux counts them
        // for TIOCGICOUNT.
        uint32_t ctsChanges = 0, dsrChanges = 0, riTrailing = 0, dcdChanges = 0;
    };
    bool events(Events* out) const;
    // What the driver counted on the port since it started (its event
    // block): bytes each way, characters with each kind of line error,
    // bytes lost to a full receive ring, and changes of each modem input.
    // False without an event block. A client's "reset" is a baseline it
    // keeps (since()), never a change of the driver's counts, so monitors
    // never disturb one another.
    struct Counters {
        uint64_t rxBytes = 0, txBytes = 0;
        uint64_t overruns = 0, parityErrors = 0, framingErrors = 0, breaks = 0, ringOverflows = 0;
        uint64_t ctsChanges = 0, dsrChanges = 0, riTrailing = 0, dcdChanges = 0;
        // This minus a baseline taken earlier (the 32-bit modem counts wrap).
        Counters since(const Counters& base) const;
    };
    bool counters(Counters* out) const;
    // Sleeps until the event sequence moves from `seen` (from events()), at
    // most timeoutMs; true once it has. Without an event block it sleeps a
    // millisecond and returns true: the caller looks again, as it would.
    bool waitEvents(uint32_t seen, uint32_t timeoutMs);

    // Waits until one of the modem inputs in `lines` (kMsrCts, kMsrDsr,
    // kMsrRi, kMsrDcd) changes, as TIOCMIWAIT does: a change that came and
    // went before it looks counts too (RI: when it goes off). Ok with the
    // MSR after the change in *msr; Timeout after timeoutMs without one.
    // Without an event block it polls the inputs' levels every millisecond.
    Status waitModemChange(uint8_t lines, uint32_t timeoutMs, uint8_t* msr);

    // One read request: up to `max` bytes that have arrived, maybe none.
    // Paced: it may first wait up to 30 ms while a stream flows (see below),
    // or a millisecond after an empty read unless the driver reported an
    // event since.
    Status readSome(uint8_t* buffer, uint32_t max, uint32_t* got);
    // Waits up to timeoutMs for at least one byte: it returns as soon as
    // the driver reports one arrived (polling with a short back-off when the
    // driver publishes no events); Timeout when nothing came.
    Status read(uint8_t* buffer, uint32_t max, uint32_t timeoutMs, uint32_t* got);
    // One request each, never paced: for callers that sleep on the port's
    // events themselves (a poll loop on an EventWatch) and so never spin.
    Status readAvailable(uint8_t* buffer, uint32_t max, uint32_t* got) { return readNow(buffer, max, got); }
    Status writeAvailable(const uint8_t* data, uint32_t size, uint32_t* taken);
    // One write request: as many bytes as the transmit ring takes. Paced:
    // after the ring was full it may first wait up to 30 ms for room.
    Status writeSome(const uint8_t* data, uint32_t size, uint32_t* taken);
    // All bytes, or Timeout after timeoutMs without progress. `progress`,
    // when given, hears the running total after each accepted chunk. With
    // Drain::Wait (the default) it returns only once the bytes have left
    // the port (see drain()); Drain::NoWait returns once the driver holds
    // them all, for streams that write again at once.
    enum class Drain { Wait, NoWait };
    Status writeAll(const uint8_t* data, size_t size, uint32_t timeoutMs, size_t* written = nullptr,
                    const std::function<void(size_t)>& progress = nullptr,
                    Drain drain = Drain::Wait);
    // Waits until the port's transmitter is empty: nothing in the driver's
    // ring and nothing in the UART (LSR TEMT, seen to stay so). Timeout when
    // the far end held the line (CTS off) for timeoutMs, or after a long
    // cap; *why then says what held it.
    Status drain(uint32_t timeoutMs, std::string* why = nullptr);
    // Why the port is not sending now, in words ("CTS is off: ...").
    std::string holdReason();

    // Takes the port for this process alone, as long as this Port lives (or
    // until releaseExclusive): an advisory lock file beside the port's
    // objects, as the uucp lock files are for a serial device, held with
    // flock so that it goes with the process however it ends. False when
    // another process holds it; *holder then names it ("quillmar tty (pid
    // 42)").
    bool takeExclusive(std::string* holder);
    void releaseExclusive();

    // The driver still serves this port under the name it was attached by
    // (no request is sent): the name is the one attached to, and a driver
    // holds it (one killed outright leaves its names behind, unheld).
    bool alive() const {
        return intact(false) && ipc::StillNamed(&section_) && ipc::IsLive(ns_, device_ + ".sm");
    }

    // Reply wait per request (default 5 s).
    void setRequestTimeout(uint32_t ms) { requestTimeoutMs_ = ms; }
    uint32_t dataCapacity() const { return dataCapacity_; }

private:
    Port() = default;
    Status lost(Status whenStillThere);
    bool intact(bool withSize) const;
    // One request. The command's row says how many data bytes go (`in`,
    // `length` of them for a variable count) and come back into `out` (at
    // most `outCapacity`; for a variable count, the result count).
    Status transact(uint32_t command, const uint8_t* in, uint32_t length, uint8_t* out, size_t outCapacity,
                    uint32_t* resultCount);
    Status simple(uint32_t command);
    Status readNow(uint8_t* buffer, uint32_t max, uint32_t* got);
    uint32_t eventField(uint32_t offset) const;
    Status query(uint32_t command, uint8_t* byte);

    std::string ns_, device_;
    // Pacing, so that a stream costs a few requests per ring, not one per
    // millisecond. Reads: after one that brought nothing or a few bytes,
    // the next waits a millisecond; while a stream flows, the next comes
    // when about a third of the caller's buffer should have arrived at
    // the rate seen (at most 30 ms later).
    // Writes: after one the ring could not take whole, the next comes when
    // about half the ring should have left at the rate it drains.
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    TimePoint lastRead_{};
    Duration readPace_{};
    uint32_t lastReadSequence_ = 0;  // the event sequence before the last read
    TimePoint lastWrite_{};
    TimePoint lastRingFull_{};
    uint64_t takenSinceFull_ = 0;
    Duration writePace_{};
    ipc::Object section_, request_, reply_, mutex_;
    ipc::Object events_;  // closed when the driver publishes none
    uint32_t requestTimeoutMs_ = 5000;
    uint32_t dataCapacity_ = 0;
    int lock_ = -1;
    std::string lockPath_;
};

// For poll() loops: a descriptor that turns readable when the port
// publishes an event (bytes arrived, the transmit ring emptied or fell
// below half, a modem input changed, a line error), so a bridge or a
// terminal sleeps until something happens instead of polling. A thread of
// its own sleeps on the port's event block. Without one (an older driver)
// it turns readable every millisecond.
class EventWatch {
public:
    explicit EventWatch(Port& port);
    ~EventWatch();
    EventWatch(const EventWatch&) = delete;
    EventWatch& operator=(const EventWatch&) = delete;
    int fd() const { return fd_; }
    // Takes the readiness away (after the caller has looked at the port).
    void clear();

private:
    Port& port_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qm
