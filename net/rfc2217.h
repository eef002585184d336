// The server side of RFC 2217 (Telnet COM-PORT-OPTION) over libtelnet:
// a serial port reached through a TCP connection by pyserial's
// rfc2217:// URLs, ser2net's clients and the like.
//
// The session is transport-free: the owner feeds it what came from the
// network and ships what it produces, and a SerialSide carries out what the
// client asks of the line. `quillmar serve` puts a driver port behind it;
// quillmard's rfc2217-listen line puts the far end of a simulated cable
// behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "common/line_settings.h"

struct telnet_t;
union telnet_event_t;

namespace rfc2217 {

constexpr unsigned char kComPortOption = 44;

// Client-to-server command codes; the server answers with the code + 100.
enum Command : uint8_t {
    kSignature = 0,
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
};
constexpr uint8_t kServerOffset = 100;

// SET-PARITY and SET-STOPSIZE values, the Setup they make and the flow
// kinds are the line settings' (common/line_settings.h).
// SET-CONTROL values.
enum Control : uint8_t {
    kFlowRequest = 0, kFlowNone = 1, kFlowXonXoff = 2, kFlowHardware = 3,
    kBreakRequest = 4, kBreakOn = 5, kBreakOff = 6,
    kDtrRequest = 7, kDtrOn = 8, kDtrOff = 9,
    kRtsRequest = 10, kRtsOn = 11, kRtsOff = 12,
    kInboundFlowRequest = 13, kInboundFlowNone = 14, kInboundFlowXonXoff = 15,
    kInboundFlowHardware = 16,
};
// PURGE-DATA values.
enum Purge : uint8_t { kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3 };

// NOTIFY-MODEMSTATE bits (the 16550 MSR's layout) and NOTIFY-LINESTATE
// bits (the LSR's, with bit 7 for a time-out error).
enum : uint8_t {
    kModemDeltaCts = kMsrDeltaCts, kModemDeltaDsr = kMsrDeltaDsr, kModemTrailingRi = kMsrTrailingRi,
    kModemDeltaDcd = kMsrDeltaDcd, kModemCts = kMsrCts, kModemDsr = kMsrDsr, kModemRi = kMsrRi, kModemDcd = kMsrDcd,
};
enum : uint8_t {
    kLineDataReady = kLsrDataReady, kLineOverrun = kLsrOverrun, kLineParity = kLsrParity,
    kLineFraming = kLsrFraming, kLineBreak = kLsrBreak,
};

// What the client's requests do to the line. Each setter returns or
// leaves what is really in force, which is what the client is answered.
class SerialSide {
public:
    virtual ~SerialSide() = default;
    virtual Setup setup() = 0;
    // `want` differs from setup() in one field; returns the setup in force
    // afterwards (the old one when the line cannot take it).
    virtual Setup apply(const Setup& want) = 0;
    virtual Flow flow() = 0;
    virtual Flow setFlow(Flow f) = 0;
    virtual bool dtr() = 0;
    virtual bool rts() = 0;
    virtual bool breakOn() = 0;
    virtual void setDtr(bool on) = 0;
    virtual void setRts(bool on) = 0;
    virtual void setBreak(bool on) = 0;
    // Drops data not yet delivered: received from the line for the client,
    // and/or from the client for the line.
    virtual void purge(bool received, bool toLine) = 0;
};

class Session {
public:
    using Output = std::function<void(const char*, size_t)>;
    using Data = std::function<void(const uint8_t*, size_t)>;
    // `toNetwork` gets every byte for the client; `toLine` the client's data.
    Session(SerialSide* side, Output toNetwork, Data toLine);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Offers the options; call once the connection is up.
    void start();
    // Bytes from the client. What the SerialSide throws comes out here.
    void received(const char* data, size_t size);
    // Data for the client (IAC doubled).
    void send(const uint8_t* data, size_t size);
    // A Telnet NOP: costs the client nothing, and a client that died
    // answers it with a reset, so a quiet connection shows it is gone.
    void nop();
    // The line's modem inputs as MSR bits 4-7; a notification goes out
    // when a bit in the client's mask changed (deltas worked out here).
    void modemState(uint8_t lines);
    // Line errors seen (LSR bits 1-4); notified when in the client's mask.
    void lineErrors(uint8_t bits);
    // The client asked for a pause in data to it (FLOWCONTROL-SUSPEND).
    bool suspended() const { return suspended_; }
    // COM-PORT-OPTION agreed: the client is an RFC 2217 client.
    bool comPort() const { return comPort_; }
    // A protocol error the Telnet layer could not recover from.
    bool failed() const { return failed_; }
    const std::string& clientSignature() const { return signature_; }

private:
    static void OnEvent(telnet_t* t, telnet_event_t* ev, void* self);
    void event(telnet_event_t* ev);
    void subnegotiation(const uint8_t* data, size_t size);
    void reply(uint8_t command, const uint8_t* value, size_t size);
    void reply(uint8_t command, uint8_t value) { reply(command, &value, 1); }
    uint8_t flowCode(bool inbound);
    void setByte(uint8_t command, const uint8_t* value, size_t n, uint8_t lo, uint8_t hi,
                 uint8_t Setup::*field);
    void notifyModem(bool force);

    SerialSide* side_;
    Output toNetwork_;
    Data toLine_;
    telnet_t* telnet_ = nullptr;
    bool comPort_ = false, suspended_ = false, failed_ = false;
    // A subnegotiation longer than the Telnet library holds: the library
    // gives up on it and hands the rest over as data. All of it is dropped,
    // up to the IAC SE that ends it.
    bool skippingOversized_ = false;
    uint8_t modemMask_ = 0xFF, lineMask_ = 0;
    int lastModem_ = -1;  // none sent yet
    uint8_t modem_ = 0;
    std::string signature_;
    std::exception_ptr pending_;
};

}  // namespace rfc2217
