/*
 * Serves the Telnet COM-PORT-OPTION (RFC 2217) for one network connection through libtelnet, in
 * front of a SerialSide that holds the port's settings and lines. Bytes from the network enter
 * through received. libtelnet parses them and calls OnEvent, which sends line data to toLine and
 * protocol output to toNetwork, and passes COM-PORT subnegotiations to subnegotiation. There the
 * client's request is applied to the side, and the reply reports what is actually in force. The
 * owner calls start once, then uses received, send and nop, and pushes line changes through
 * modemState and lineErrors. Exceptions a SerialSide throws inside callbacks are held and rethrown
 * from received.
 */
#include "net/rfc2217.h"

#include <cstring>

#include <libtelnet.h>

#include <algorithm>
#include <utility>

namespace rfc2217 {

namespace {

// BINARY both ways (no CR NUL games with the data), SGA (no GA after
// each line) and COM-PORT-OPTION. Everything else is refused.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {kComPortOption, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

// This name is the answer to a SIGNATURE request that carries no text.
constexpr char kSignatureText[] = "quillmar";

}  // namespace

Session::Session(SerialSide* side, Output toNetwork, Data toLine)
    : side_(side), toNetwork_(std::move(toNetwork)), toLine_(std::move(toLine)) {
    // this is passed as user data so the static OnEvent can find the session. If init fails, every
    // later call does nothing.
    telnet_ = telnet_init(kOptions, &Session::OnEvent, 0, this);
    if (!telnet_) failed_ = true;
}

Session::~Session() {
    if (telnet_) telnet_free(telnet_);
}

void Session::start() {
    if (!telnet_) return;
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
    // COM-PORT is only requested with DO here, but the option table still accepts the client
    // offering it with WILL.
    telnet_negotiate(telnet_, TELNET_DO, kComPortOption);
}

void Session::received(const char* data, size_t size) {
    // libtelnet calls OnEvent synchronously inside telnet_recv. Rethrowing only after it returns
    // keeps the exception from unwinding through C frames, and exchange clears pending_ so the
    // next call starts fresh.
    if (telnet_ && !failed_) telnet_recv(telnet_, data, size);
    // What a SerialSide threw is carried across libtelnet's C frames.
    if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
}

void Session::send(const uint8_t* data, size_t size) {
    // telnet_send escapes IAC bytes in the data and hands the result back through TELNET_EV_SEND
    // to toNetwork_.
    if (telnet_ && !failed_) telnet_send(telnet_, reinterpret_cast<const char*>(data), size);
}

void Session::nop() {
    if (telnet_ && !failed_) telnet_iac(telnet_, TELNET_NOP);
}

void Session::OnEvent(telnet_t*, telnet_event_t* ev, void* self) {
    auto* session = static_cast<Session*>(self);
    // Once one event has thrown, the remaining events of the same telnet_recv call are dropped.
    if (session->pending_) return;  // nothing more once the side has failed
    try {
        session->event(ev);
    } catch (...) {
        session->pending_ = std::current_exception();
    }
}

void Session::event(telnet_event_t* ev) {
    switch (ev->type) {
        case TELNET_EV_DATA:
            // From libtelnet's warning that its subnegotiation buffer overflowed until the IAC SE
            // that ends the subnegotiation, data events are dropped, so the overflowing bytes are
            // not written to the line.
            if (skippingOversized_) break;
            toLine_(reinterpret_cast<const uint8_t*>(ev->data.buffer), ev->data.size);
            break;
        case TELNET_EV_WARNING:
            // The installed library's error code field does not match its
            // header (it reads as garbage): the message names the case.
            if (ev->error.msg && std::strstr(ev->error.msg, "subnegotiation buffer")) {
                skippingOversized_ = true;
            }
            break;
        case TELNET_EV_IAC:
            if (ev->iac.cmd == TELNET_SE) skippingOversized_ = false;
            break;
        case TELNET_EV_SEND: toNetwork_(ev->data.buffer, ev->data.size); break;
        case TELNET_EV_WILL:
        case TELNET_EV_DO:
            // Only the first WILL or DO enables the option. The forced notification sends the
            // current lines even if they have not changed.
            if (ev->neg.telopt == kComPortOption && !comPort_) {
                comPort_ = true;
                notifyModem(true);  // a client asks for the lines at once
            }
            break;
        case TELNET_EV_SUBNEGOTIATION:
            if (ev->sub.telopt == kComPortOption) {
                subnegotiation(reinterpret_cast<const uint8_t*>(ev->sub.buffer), ev->sub.size);
            }
            break;
        // After a protocol error, all further input and output is ignored.
        case TELNET_EV_ERROR: failed_ = true; break;
        default: break;
    }
}

void Session::reply(uint8_t command, const uint8_t* value, size_t size) {
    char buf[64];
    // Each reply carries the client's command plus kServerOffset. The value is cut to 63 bytes so
    // it fits in buf next to the command byte.
    size = std::min(size, sizeof buf - 1);
    buf[0] = static_cast<char>(command + kServerOffset);
    for (size_t i = 0; i < size; ++i) buf[i + 1] = static_cast<char>(value[i]);
    telnet_subnegotiation(telnet_, kComPortOption, buf, size + 1);
}

// SET-DATASIZE, SET-PARITY, SET-STOPSIZE: one byte, 0 asks for the value
// in force, one in [lo, hi] sets it; the answer is what is in force.
void Session::setByte(uint8_t command, const uint8_t* value, size_t n, uint8_t lo, uint8_t hi,
                      uint8_t Setup::*field) {
    // A request of the wrong length is ignored without a reply. apply returns what the side
    // accepted, which may differ from w, and the reply reports that value. For SET-DATASIZE, 0 or
    // 9 changes nothing and both get the current data size back.
    if (n != 1) return;
    Setup s = side_->setup();
    if (value[0] >= lo && value[0] <= hi) {
        Setup w = s;
        w.*field = value[0];
        s = side_->apply(w);
    }
    reply(command, s.*field);
}

uint8_t Session::flowCode(bool inbound) {
    // Any Flow value other than XonXoff or Hardware is reported as no flow control.
    switch (side_->flow()) {
        case Flow::XonXoff: return inbound ? kInboundFlowXonXoff : kFlowXonXoff;
        case Flow::Hardware: return inbound ? kInboundFlowHardware : kFlowHardware;
        default: return inbound ? kInboundFlowNone : kFlowNone;
    }
}

// Every value comes from the client: lengths and ranges are checked here,
// and anything out of range is answered with what is in force.
void Session::subnegotiation(const uint8_t* data, size_t size) {
    if (size < 1) return;
    uint8_t command = data[0];
    const uint8_t* value = data + 1;
    size_t n = size - 1;
    Setup s = side_->setup();
    switch (command) {
        case kSignature:
            // A SIGNATURE without text asks for ours. One with text stores the client's, cut to
            // 256 bytes, and gets no reply.
            if (n == 0) {
                reply(kSignature, reinterpret_cast<const uint8_t*>(kSignatureText), sizeof kSignatureText - 1);
            } else {
                signature_.assign(reinterpret_cast<const char*>(value), std::min<size_t>(n, 256));
            }
            break;
        case kSetBaudRate: {
            if (n != 4) break;
            // The baud rate is big-endian: 00 01 C2 00 is 115200. Zero is a query and values above
            // 0x7FFFFFFF are not applied, but both still get the in-force rate in reply.
            uint32_t want = static_cast<uint32_t>(value[0]) << 24 | static_cast<uint32_t>(value[1]) << 16 |
                            static_cast<uint32_t>(value[2]) << 8 | value[3];
            if (want != 0 && want <= 0x7FFFFFFF) {
                Setup w = s;
                w.baud = want;
                s = side_->apply(w);
            }
            uint8_t out[4] = {static_cast<uint8_t>(s.baud >> 24), static_cast<uint8_t>(s.baud >> 16),
                              static_cast<uint8_t>(s.baud >> 8), static_cast<uint8_t>(s.baud)};
            reply(kSetBaudRate, out, 4);
            break;
        }
        case kSetDataSize: setByte(command, value, n, 5, 8, &Setup::dataBits); break;
        case kSetParity: setByte(command, value, n, kParityNone, kParitySpace, &Setup::parity); break;
        case kSetStopSize: setByte(command, value, n, kStopOne, kStopOneAndHalf, &Setup::stopSize); break;
        case kSetControl: {
            if (n != 1) break;
            uint8_t v = value[0];
            switch (v) {
                case kFlowNone: side_->setFlow(Flow::None); break;
                case kFlowXonXoff: side_->setFlow(Flow::XonXoff); break;
                case kFlowHardware: side_->setFlow(Flow::Hardware); break;
                case kInboundFlowNone: side_->setFlow(Flow::None); break;
                case kInboundFlowXonXoff: side_->setFlow(Flow::XonXoff); break;
                case kInboundFlowHardware: side_->setFlow(Flow::Hardware); break;
                case kBreakOn: case kBreakOff: side_->setBreak(v == kBreakOn); break;
                case kDtrOn: case kDtrOff: side_->setDtr(v == kDtrOn); break;
                case kRtsOn: case kRtsOff: side_->setRts(v == kRtsOn); break;
                default: break;
            }
            uint8_t answer;
            // The answer depends on the constants' numeric order. Codes up to outbound hardware
            // flow, or above inbound hardware flow, get the outbound flow setting; the following
            // ranges get break, then DTR, then RTS; the rest get the inbound flow setting. Query
            // codes fall into these ranges too, so the switch leaves them unchanged and they get
            // the current state.
            if (v <= kFlowHardware || v > kInboundFlowHardware) answer = flowCode(false);
            else if (v <= kBreakOff) answer = side_->breakOn() ? kBreakOn : kBreakOff;
            else if (v <= kDtrOff) answer = side_->dtr() ? kDtrOn : kDtrOff;
            else if (v <= kRtsOff) answer = side_->rts() ? kRtsOn : kRtsOff;
            else answer = flowCode(true);
            reply(kSetControl, answer);
            break;
        }
        // A NOTIFY-MODEMSTATE from the client is treated as a poll, and the lines are sent whether
        // or not they have changed.
        case kNotifyModemState: notifyModem(true); break;  // a poll for the lines
        // The suspend state is only recorded here.
        case kFlowControlSuspend: suspended_ = true; break;
        case kFlowControlResume: suspended_ = false; break;
        case kSetLineStateMask:
            if (n != 1) break;
            lineMask_ = value[0];
            reply(kSetLineStateMask, lineMask_);
            break;
        case kSetModemStateMask:
            if (n != 1) break;
            modemMask_ = value[0];
            reply(kSetModemStateMask, modemMask_);
            break;
        case kPurgeData:
            // Values outside the purge range get no reply. The value's receive and transmit bits
            // are passed to the side separately.
            if (n != 1 || value[0] < kPurgeReceive || value[0] > kPurgeBoth) break;
            side_->purge(value[0] & kPurgeReceive, value[0] & kPurgeTransmit);
            reply(kPurgeData, value[0]);
            break;
        default: break;
    }
}

void Session::modemState(uint8_t lines) {
    // Only the upper four line bits are kept, because the delta bits are worked out in
    // notifyModem.
    modem_ = lines & 0xF0;
    notifyModem(false);
}

void Session::notifyModem(bool force) {
    if (!comPort_ || !telnet_) return;
    uint8_t deltas = 0;
    // Deltas are taken against the last state sent. RI reports only its trailing edge, when it
    // drops. The first notification, while lastModem_ is negative, carries no deltas.
    if (lastModem_ >= 0) {
        uint8_t changed = static_cast<uint8_t>((lastModem_ ^ modem_) & 0xF0);
        if (changed & kModemCts) deltas |= kModemDeltaCts;
        if (changed & kModemDsr) deltas |= kModemDeltaDsr;
        if (changed & kModemDcd) deltas |= kModemDeltaDcd;
        if ((changed & kModemRi) && !(modem_ & kModemRi)) deltas |= kModemTrailingRi;
    }
    if (!force && lastModem_ >= 0) {
        if (modem_ == lastModem_) return;
        // A change that touches only unmasked lines is recorded without sending anything, so it is
        // not reported later alongside an unrelated change.
        if (!(deltas & modemMask_)) {  // only lines the client did not ask about
            lastModem_ = modem_;
            return;
        }
    }
    lastModem_ = modem_;
    reply(kNotifyModemState, static_cast<uint8_t>((modem_ | deltas) & modemMask_));
}

void Session::lineErrors(uint8_t bits) {
    // No state is kept here. Nothing is sent before the client has enabled COM-PORT, or when no
    // masked bit is set.
    uint8_t masked = bits & lineMask_ & 0x1E;
    if (comPort_ && telnet_ && masked) reply(kNotifyLineState, masked);
}

}  // namespace rfc2217
