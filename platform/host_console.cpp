// Host platform: the console (or the capture tests read), time, the
// process's end and its command line as the target hands it over.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_internal.h"

using namespace hostimpl;

namespace {

// Guards g_capture and g_captured; ConsoleWrite, CaptureConsole and TakeConsole all take it.
std::mutex g_consoleMutex;
bool g_capture = false;
std::string g_captured;
std::function<uint32_t(uint32_t)> g_exitHook;

std::mutex g_argMutex;
// Each buffer holds one argument as null-terminated UTF-16; g_argVector points into them and ends
// with nullptr, like argv, so the two are rebuilt together.
std::vector<std::vector<char16_t>> g_argBuffers;
std::vector<char16_t*> g_argVector;

// Continuation bytes are masked, not checked. A lead byte with too few bytes after it, or a stray
// continuation byte, gives U+FFFD and moves on one byte. Example: C3 A9 has c >> 5 == 6, so cp =
// (0x03 << 6) | 0x29 = 0xE9.
std::u16string Utf8ToUtf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 6 && i + 1 < s.size()) { cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); n = 2; }
        else if ((c >> 4) == 14 && i + 2 < s.size()) { cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F); n = 3; }
        else if ((c >> 3) == 30 && i + 3 < s.size()) { cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F); n = 4; }
        else { cp = 0xFFFD; n = 1; }
        i += n;
        // Above the BMP a surrogate pair is made: U+1F600 leaves 0xF600, so 0xD800 + 0x3D = 0xD83D
        // and 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Code points are encoded as given; no range check is made.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) { out.push_back(static_cast<char>(0xC0 | (cp >> 6))); out.push_back(static_cast<char>(0x80 | (cp & 0x3F))); }
    else if (cp < 0x10000) { out.push_back(static_cast<char>(0xE0 | (cp >> 12))); out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))); out.push_back(static_cast<char>(0x80 | (cp & 0x3F))); }
    else { out.push_back(static_cast<char>(0xF0 | (cp >> 18))); out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F))); out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))); out.push_back(static_cast<char>(0x80 | (cp & 0x3F))); }
}

}  // namespace

namespace hostimpl {

void ConsoleWrite(const std::string& text, FILE* stream) {
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    // While capturing, stdout and stderr text go into one string in the order written.
    if (g_capture) {
        g_captured += text;
        return;
    }
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
}
}  // namespace hostimpl

namespace host {

void CaptureConsole(bool on) {
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    g_capture = on;
}

std::string TakeConsole() {
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    std::string out;
    // Swapping leaves the capture empty for the next take.
    out.swap(g_captured);
    return out;
}

void SetExitHook(std::function<uint32_t(uint32_t)> hook) { g_exitHook = std::move(hook); }
void SetArguments(const std::vector<std::string>& arguments) {
    std::lock_guard<std::mutex> lock(g_argMutex);
    g_argBuffers.clear();
    g_argVector.clear();
    for (const auto& a : arguments) {
        std::u16string w = Utf8ToUtf16(a);
        std::vector<char16_t> buf(w.begin(), w.end());
        buf.push_back(0);
        g_argBuffers.push_back(std::move(buf));
    }
    // Pointers are taken only once every buffer is in place; the trailing nullptr ends the list.
    for (auto& b : g_argBuffers) g_argVector.push_back(b.data());
    g_argVector.push_back(nullptr);
}

}  // namespace host

// ---- console ----------------------------------------------------------------

void RtPrintf(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole text would need, which can exceed the buffer.
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    // The length is clamped to what was stored: n = 1500 writes 1023 bytes.
    ConsoleWrite(std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1)),
                 stdout);
}

void RtWprintf(const wchar_t* format, ...) {
    // The target's wide %s takes a wide string; the host's takes a narrow
    // one, so every plain %s becomes %ls before formatting.
    std::wstring fmt;
    // Flags, width and precision are copied, then the conversion: "%5s" becomes "%5ls", "%%" stays
    // "%%", and in "%ls" the 'l' is taken as the conversion, so the 's' is copied plainly after
    // it.
    for (const wchar_t* p = format; *p; ++p) {
        fmt.push_back(*p);
        if (*p != L'%') continue;
        ++p;
        while (*p && std::wcschr(L"-+ #0123456789.", *p)) fmt.push_back(*p++);
        if (!*p) break;
        if (*p == L's') fmt += L"ls";
        else fmt.push_back(*p);
    }
    wchar_t buffer[1024];
    va_list args;
    va_start(args, format);
    // vswprintf returns a negative value when the text does not fit, so such output is dropped
    // whole.
    int n = vswprintf(buffer, sizeof buffer / sizeof buffer[0], fmt.c_str(), args);
    va_end(args);
    if (n < 0) return;
    std::string out;
    // Each wchar_t, 32 bits on Linux, is taken as one code point.
    for (int i = 0; i < n; ++i) AppendUtf8(out, static_cast<uint32_t>(buffer[i]));
    ConsoleWrite(out, stdout);
}

void OutputDebugStringA(const char* text) { ConsoleWrite(text ? text : "", stderr); }

namespace {
std::atomic<uint32_t> g_longestSleep{UINT32_MAX};
}  // namespace

namespace host {
void SetLongestSleep(uint32_t milliseconds) { g_longestSleep = milliseconds; }
}  // namespace host

void Sleep(uint32_t milliseconds) {
    // Every sleep is capped by SetLongestSleep, which is unlimited by default.
    milliseconds = std::min(milliseconds, g_longestSleep.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Milliseconds of the steady clock cut to 32 bits; the count wraps after about 49.7 days.
uint32_t GetTickCount() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t RtGetMicroseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void ExitProcess(uint32_t exitCode) {
    // The hook may replace the exit code.
    if (g_exitHook) exitCode = g_exitHook(exitCode);
    // As an operating system closes a process's handles when it ends, the
    // names of the objects it still holds go with it; the mappings stay
    // for whichever thread still runs until the very end.
    UnnameNamedObjects();
    fflush(stdout);
    fflush(stderr);
    // _exit runs no atexit handlers or static destructors, hence the explicit flushes above.
    _exit(static_cast<int>(exitCode));
}

// The start routine runs at once on the calling thread, with both arguments 0.
int32_t _RtssAttachProcessW(uint32_t, void*, RtStartRoutine start) { return start(0, 0); }

void RtGetWideArguments(int32_t* count, char16_t*** vector) {
    std::lock_guard<std::mutex> lock(g_argMutex);
    // Without SetArguments, the command line is the single argument "q".
    if (g_argVector.empty()) {
        g_argBuffers.assign(1, std::vector<char16_t>{u'q', 0});
        g_argVector = {g_argBuffers[0].data(), nullptr};
    }
    *count = static_cast<int32_t>(g_argVector.size() - 1);
    *vector = g_argVector.data();
}
