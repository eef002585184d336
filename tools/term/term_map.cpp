/*
 * Turns a comma-separated list of map words into flag bits and back, and rewrites one byte at a
 * time under those bits. ParseTermMap and TermMapText both walk kWords, so that table is the only
 * place a word is tied to its bit. ApplyTermMap decides what each byte becomes by checking the
 * bits in a fixed priority.
 */
#include "tools/term/term_map.h"

#include <cstdio>
#include <sstream>

namespace qmcli {

namespace {

struct Word {
    const char* name;
    uint32_t bit;
};
// TermMapText writes the words in this table's order, not the order they were given.
constexpr Word kWords[] = {
    {"crlf", kMapCrLf},         {"crcrlf", kMapCrCrLf}, {"igncr", kMapIgnCr},
    {"lfcr", kMapLfCr},         {"lfcrlf", kMapLfCrLf}, {"ignlf", kMapIgnLf},
    {"bsdel", kMapBsDel},       {"delbs", kMapDelBs},   {"spchex", kMapSpcHex},
    {"tabhex", kMapTabHex}, {"crhex", kMapCrHex}, {"lfhex", kMapLfHex},
    {"8bithex", kMap8BitHex},      {"nrmhex", kMapNrmHex},
};

// The output is always four characters, e.g. 0x0a gives "[0a]", so it fits in b.
void Hex(uint8_t c, std::string* out) {
    char b[8];
    std::snprintf(b, sizeof b, "[%02x]", c);
    *out += b;
}

}  // namespace

// Empty words (",,", a trailing comma) are skipped, and a repeated word sets the same bit again.
// On failure *map is left as it was.
bool ParseTermMap(const std::string& text, uint32_t* map, std::string* why) {
    uint32_t bits = 0;
    std::istringstream in(text);
    std::string word;
    while (std::getline(in, word, ',')) {
        if (word.empty()) continue;
        bool found = false;
        for (const Word& w : kWords) {
            if (word == w.name) {
                bits |= w.bit;
                found = true;
            }
        }
        if (!found) {
            std::string all;
            for (const Word& w : kWords) all += std::string(all.empty() ? "" : ", ") + w.name;
            *why = "unknown map '" + word + "': use a comma-separated list of " + all;
            return false;
        }
    }
    *map = bits;
    return true;
}

std::string TermMapText(uint32_t map) {
    std::string text;
    for (const Word& w : kWords) {
        if (map & w.bit) text += std::string(text.empty() ? "" : ",") + w.name;
    }
    return text.empty() ? "none" : text;
}

void ApplyTermMap(uint8_t c, uint32_t map, std::string* out) {
    switch (c) {
        // For CR or LF the first set bit wins: with igncr and crlf both set, CR is dropped. A byte
        // whose bits match nothing here falls through to the checks below.
        case '\r':
            if (map & kMapIgnCr) return;
            if (map & kMapCrLf) return void(*out += '\n');
            if (map & kMapCrCrLf) return void(*out += "\r\n");
            if (map & kMapCrHex) return Hex(c, out);
            break;
        case '\n':
            if (map & kMapIgnLf) return;
            if (map & kMapLfCr) return void(*out += '\r');
            if (map & kMapLfCrLf) return void(*out += "\r\n");
            if (map & kMapLfHex) return Hex(c, out);
            break;
        case '\b':
            if (map & kMapBsDel) return void(*out += '\x7f');
            break;
        case 0x7f:
            if (map & kMapDelBs) return void(*out += '\b');
            break;
        case '\t':
            if (map & kMapTabHex) return Hex(c, out);
            break;
        default: break;
    }
    // DEL counts as a control character here. CR, LF and TAB are left out so that only crhex,
    // lfhex and tabhex show them as hex.
    bool special = c < 0x20 || c == 0x7f;
    if (special && c != '\r' && c != '\n' && c != '\t' && (map & kMapSpcHex)) {
        return Hex(c, out);
    }
    if (c >= 0x80 && (map & kMap8BitHex)) return Hex(c, out);
    if (c >= 0x20 && c < 0x7f && (map & kMapNrmHex)) return Hex(c, out);
    *out += static_cast<char>(c);
}

}  // namespace qmcli
