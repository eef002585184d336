// A serial side for RFC 2217 sessions under test: a line that takes rates
// from `lowest` to `highest` and framings a UART can make, and records
// what it is asked.
#pragma once

#include <string>
#include <vector>

#include "net/rfc2217.h"

struct FakeSide : rfc2217::SerialSide {
    uint32_t lowest = 1, highest = 115200;
    rfc2217::Setup s;
    rfc2217::Flow f = rfc2217::Flow::None;
    bool d = true, r = true, b = false;
    std::vector<std::string> calls;
    rfc2217::Setup setup() override { return s; }
    rfc2217::Setup apply(const rfc2217::Setup& want) override {
        calls.push_back("apply");
        bool ok = want.baud >= lowest && want.baud <= highest && want.dataBits >= 5 && want.dataBits <= 8 &&
                  want.parity >= 1 && want.parity <= 5 && want.stopSize >= 1 && want.stopSize <= 3;
        if (ok) s = want;
        return s;
    }
    rfc2217::Flow flow() override { return f; }
    rfc2217::Flow setFlow(rfc2217::Flow x) override {
        calls.push_back("flow");
        return f = x;
    }
    bool dtr() override { return d; }
    bool rts() override { return r; }
    bool breakOn() override { return b; }
    void setDtr(bool on) override { d = on; }
    void setRts(bool on) override { r = on; }
    void setBreak(bool on) override { b = on; }
    void purge(bool rx, bool tx) override { calls.push_back(std::string("purge") + (rx ? "R" : "") + (tx ? "T" : "")); }
};
