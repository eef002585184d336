/*
 * Turns platform object names into host paths under /dev/shm/quillmar.<escaped namespace>/, builds
 * and recognises the port lock files kept beside them, and checks namespaces a user gives. Every
 * path piece goes through EscapeComponent, so the names and paths here depend on its mapping.
 */
#include "platform/names.h"

namespace names {

namespace {
constexpr size_t kNameMax = 255;
const char kPrefix[] = "quillmar.";
}  // namespace

// Each byte not kept becomes '_' and two upper-case hex digits: a space (0x20) becomes "_20", and
// '_' itself becomes "_5F". Escaping '_' keeps the mapping one-to-one. With keepDots false a '.'
// becomes "_2E".
std::string EscapeComponent(const std::string& text, bool keepDots) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 8);
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    (c == '.' && keepDots) || c == '-';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('_');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string NamespaceDirectoryName(const std::string& ns) {
    // An empty namespace is treated as "default", so "" and "default" name the same directory.
    return kPrefix + EscapeComponent(ns.empty() ? std::string("default") : ns, false);
}

const char* ObjectDirectory() { return "/dev/shm"; }

std::string NamespaceDirectory(const std::string& ns) {
    return std::string(ObjectDirectory()) + "/" + NamespaceDirectoryName(ns);
}

std::string HostObjectName(const std::string& name) { return EscapeComponent(name, true); }

std::string PortLockPath(const std::string& ns, const std::string& device) {
    return NamespaceDirectory(ns) + "/port." + EscapeComponent(device, false) + ".lock";
}

bool IsPortLockName(const std::string& fileName) {
    // The name must hold at least one byte between the head and the tail: "port..lock" (10 bytes,
    // not more than 5 + 5) is rejected, while "port.x.lock" (11) is accepted.
    const std::string head = "port.", tail = ".lock";
    return fileName.size() > head.size() + tail.size() && fileName.compare(0, head.size(), head) == 0 &&
           fileName.compare(fileName.size() - tail.size(), tail.size(), tail) == 0;
}

std::string HostObjectPath(const std::string& ns, const std::string& name) {
    return NamespaceDirectory(ns) + "/" + HostObjectName(name);
}

// The limit covers the "quillmar." prefix as well as the escaped namespace.
bool NamespaceFits(const std::string& ns) { return NamespaceDirectoryName(ns).size() <= kNameMax; }

bool ValidNamespace(const std::string& ns, std::string* why) {
    // '_' is accepted here but escaped in the directory name, so each one costs three bytes when
    // NamespaceFits is checked.
    bool ok = !ns.empty() && ns.size() <= 64;
    for (unsigned char c : ns) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-');
    }
    if (!ok && why) {
        // On success *why is left untouched; in the message, a namespace over 40 bytes is cut to
        // its first 40 and "..." is added.
        std::string shown = ns.size() > 40 ? ns.substr(0, 40) + "..." : ns;
        *why = "namespace '" + shown + "' is not valid: use 1 to 64 letters, digits, '.', '_' or '-'";
    }
    return ok;
}

}  // namespace names
