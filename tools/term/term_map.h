// The character maps of the terminal, under the names picocom users know:
// what the port sends is mapped before it is shown (--imap), what is typed
// before it is sent (--omap) and before it is echoed (--emap).
#pragma once

#include <cstdint>
#include <string>

namespace qmcli {

enum TermMap : uint32_t {
    kMapCrLf = 1u << 0,      // crlf: CR becomes LF
    kMapCrCrLf = 1u << 1,    // crcrlf: CR becomes CR LF
    kMapIgnCr = 1u << 2,     // igncr: CR dropped
    kMapLfCr = 1u << 3,      // lfcr: LF becomes CR
    kMapLfCrLf = 1u << 4,    // lfcrlf: LF becomes CR LF
    kMapIgnLf = 1u << 5,     // ignlf: LF dropped
    kMapBsDel = 1u << 6,     // bsdel: BS becomes DEL
    kMapDelBs = 1u << 7,     // delbs: DEL becomes BS
    kMapSpcHex = 1u << 8,    // spchex: control characters but CR, LF and TAB as [xx]
    kMapTabHex = 1u << 9, // tabhex: TAB as [xx]
    kMapCrHex = 1u << 10,    // crhex: CR as [xx]
    kMapLfHex = 1u << 11,    // lfhex: LF as [xx]
    kMap8BitHex = 1u << 12,     // 8bithex: bytes from 0x80 up as [xx]
    kMapNrmHex = 1u << 13,   // nrmhex: printable ASCII as [xx]
};

// "crlf,delbs" into the bits; false with a message naming the bad word
// and the valid ones. "" is no map.
bool ParseTermMap(const std::string& text, uint32_t* map, std::string* why);
// The map's words again ("none" for 0).
std::string TermMapText(uint32_t map);
// Appends what `c` becomes under `map` to `out` (maybe nothing).
void ApplyTermMap(uint8_t c, uint32_t map, std::string* out);

}  // namespace qmcli
