/*
 * Helpers for text, bytes, streams, program details and UTF-8, nearly all of them plain functions
 * that share no state. Stream readers go through ReadBytes, which limits a requested count to what
 * the stream still holds; they move the stream's position. The UTF-8 check and both repairs rest
 * on Utf8SequenceAt, so they agree on what is valid. Bad input mostly yields an empty or neutral
 * result; exceptions are kept for malformed URIs, unreadable files, oversized streams and missing
 * random bytes.
 */
#include "core/CommonUtils.h"

#include <cctype>

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "BuildConfig.h"

namespace tavrel {

// --- Text ------------------------------------------------------------------

namespace {
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for characters outside the standard alphabet, among them '=' and the "-" and "_" of the
// URL variant.
int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string Base64EncodeText(const std::string& text) {
    std::string out;
    // Rounds up to whole groups of three, so this is the exact output length: 4 bytes give (4 + 2)
    // / 3 * 4 = 8 characters.
    out.reserve((text.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= text.size(); i += 3) {
        // The cast to uint8_t comes first because a plain char above 0x7F may be negative and
        // would spill sign bits over its neighbours.
        const uint32_t v = (uint32_t{static_cast<uint8_t>(text[i])} << 16) |
                           (uint32_t{static_cast<uint8_t>(text[i + 1])} << 8) |
                           uint32_t{static_cast<uint8_t>(text[i + 2])};
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    // One or two bytes can be left over, and padding fills the group to four characters: "A" gives
    // "QQ==" and "AB" gives "QUI=".
    const size_t rest = text.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t{static_cast<uint8_t>(text[i])} << 16;
        if (rest == 2) v |= uint32_t{static_cast<uint8_t>(text[i + 1])} << 8;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string Base64DecodeText(const std::string& text, bool* valid) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int nbits = 0;
    if (valid) *valid = true;
    for (unsigned char c : text) {
        // The first '=' ends the input; what follows is neither decoded nor checked.
        if (c == '=') break;
        const int v = Base64Value(c);
        if (v < 0) {
            // Unknown characters are skipped and decoding goes on. White space, such as line
            // breaks in wrapped text, does not count as an error; anything else clears the flag.
            if (valid && !std::isspace(c)) *valid = false;
            continue;
        }
        // Old bits fall off the top of the unsigned value, and only the low nbits still matter.
        // Over four characters nbits runs 6, 12 to 4, 10 to 2, 8 to 0, giving three bytes; bits
        // left at the end are dropped.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out += static_cast<char>((bits >> nbits) & 0xFF);
        }
    }
    return out;
}

// Only the space character is trimmed here and in TrimTrailingBlanks; tabs and line breaks stay.
// TrimControl removes those too.
std::string TrimLeadingBlanks(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string TrimTrailingBlanks(const std::string& text) {
    size_t last = text.find_last_not_of(' ');
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string TrimBlanks(const std::string& text) { return TrimTrailingBlanks(TrimLeadingBlanks(text)); }

// Cuts bytes 0 to 32 from both ends. The unsigned comparison keeps UTF-8 bytes above 0x7F from
// looking negative and being cut.
std::string TrimControl(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
    return s.substr(b, e - b);
}

// Without the separator both this and TextAfter return the whole text. With it the first
// occurrence counts: "a=b=c" at "=" gives "a" here and "b=c" there.
std::string TextBefore(const std::string& text, const std::string& separator) {
    size_t at = text.find(separator);
    return at == std::string::npos ? text : text.substr(0, at);
}

std::string TextAfter(const std::string& text, const std::string& separator) {
    size_t at = text.find(separator);
    return at == std::string::npos ? text : text.substr(at + separator.size());
}

// Takes the first piece off text and leaves the rest in it: "a.b.c" returns "a" and leaves "b.c".
// Both "a" and "a." leave text empty, so the caller cannot tell them apart afterwards.
std::string SplitFirst(std::string& text, const std::string& separator) {
    size_t at = text.find(separator);
    if (at == std::string::npos) {
        std::string first = std::move(text);
        text.clear();
        return first;
    }
    std::string first = text.substr(0, at);
    text.erase(0, at + separator.size());
    return first;
}

std::string SplitFirstTrimmed(std::string& text, const std::string& separator) {
    std::string first = TrimBlanks(SplitFirst(text, separator));
    text = TrimBlanks(text);
    return first;
}

bool IsByteNumber(const std::string& text) {
    if (text.empty()) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing inside the loop stops a long run of digits before value can overflow. Leading
        // zeros are accepted, as in "007".
        if (value > 255) return false;
    }
    return true;
}

bool IsIPv4Address(const std::string& text) {
    // Three pieces are split off and the remainder must be the fourth number. "1.2.3" leaves an
    // empty remainder and "1.2.3.4.5" leaves "4.5"; both fail. Spaces around a part are trimmed,
    // so "10. 0.0.1" passes.
    std::string rest = text;
    for (int i = 0; i < 3; ++i)
        if (!IsByteNumber(SplitFirstTrimmed(rest, "."))) return false;
    return IsByteNumber(rest);
}

bool IsMacAddress(const std::string& text) {
    // Unanchored search for XX:XX:XX:XX:XX:XX with upper-case hexadecimal digits.
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    constexpr size_t len = 17;
    // Adding len to i, rather than subtracting it from the size, avoids unsigned wrap-around for
    // texts shorter than 17 characters.
    for (size_t i = 0; i + len <= text.size(); ++i) {
        bool match = true;
        for (size_t k = 0; k < len && match; ++k) match = (k % 3 == 2) ? text[i + k] == ':' : hex(text[i + k]);
        if (match) return true;
    }
    return false;
}

std::string GetURLPath(const std::string& text) {
    if (!text.empty() && text[0] == '/') return text;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    size_t colon = text.find(':');
    bool schemeOk = colon != std::string::npos && colon > 0 && alpha(text[0]);
    for (size_t i = 1; schemeOk && i < colon; ++i) {
        char c = text[i];
        schemeOk = alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    }
    if (!schemeOk) throw EURIError("Malformed URI: " + text);
    size_t pos = colon + 1;
    if (text.compare(pos, 2, "//") == 0) {
        pos = text.find_first_of("/?#", pos + 2);
        if (pos == std::string::npos) return "";
    }
    size_t end = text.find_first_of("?#", pos);
    return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

std::string BoolToText(bool value) { return value ? "true" : "false"; }

std::string SpacesToUnderscores(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == ' ') c = '_';
    return out;
}

// --- Bytes and streams -----------------------------------------------------

std::string Int64ToBytesLE(int64_t value) {
    std::string out(8, '\0');
    auto u = static_cast<uint64_t>(value);
    // Shifting the value, rather than copying its memory, gives the same order on any host.
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
    return out;
}

int32_t BytesToInt32LE(std::string_view bytes) {
    // Any length but four gives 0, so ReadInt32LE returns 0 at a stream's end just as it does for
    // a stored 0.
    if (bytes.size() != 4) return 0;
    uint32_t u = 0;
    for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
    return static_cast<int32_t>(u);
}

std::string ReadBytes(TStream& stream, int64_t count) {
    if (count <= 0) return {};
    // Never allocate more than the stream can still give: counts come from
    // the data being parsed.
    const int64_t left = stream.Size() - stream.Position();
    if (left <= 0) return {};
    const int64_t wanted = std::min(count, left);
    // A 32-bit size_t would cut the count and read part of the stream as if whole.
    if (static_cast<uint64_t>(wanted) > std::string().max_size())
        throw EStreamError("Stream too large to read into memory: " + std::to_string(wanted) + " bytes");
    std::string out(static_cast<size_t>(wanted), '\0');
    size_t done = 0;
    while (done < out.size()) {
        int64_t n = stream.Read(out.data() + done, static_cast<int64_t>(out.size() - done));
        // Read may deliver less than asked, hence the loop. An early end shortens the result, so a
        // caller that needs an exact count must check the size.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

int32_t ReadInt32LE(TStream& stream) { return BytesToInt32LE(ReadBytes(stream, 4)); }

std::string StreamToBytes(TStream& stream) {
    // Reads from the start wherever the stream stood. The in-memory branch seeks to the end so
    // that the position afterwards matches that of a full read.
    stream.SetPosition(0);
    if (auto mem = stream.Memory()) {
        stream.Seek(0, TSeekOrigin::End);
        return std::string(*mem);
    }
    return ReadBytes(stream, stream.Size());
}

std::string MakeUniqueName(const std::string& prefix) {
    // The system's own generator, which OpenSSL's is seeded from: the scan
    // helper makes names too, and mapping libcrypto for them alone would
    // lengthen every scan's start.
    unsigned char g[16];
    ssize_t got;
    // A signal can interrupt the call before any bytes arrive; only that case is retried. Other
    // failures and short counts throw below, so a name is never built from unset bytes.
    while ((got = ::getrandom(g, sizeof g, 0)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof g)) throw Exception("Cannot make a unique name: no random bytes");
    g[6] = static_cast<unsigned char>((g[6] & 0x0F) | 0x40);  // version 4
    g[8] = static_cast<unsigned char>((g[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char digits[] = "0123456789ABCDEF";
    // The prefix is followed by 32 upper-case hexadecimal digits without dashes.
    std::string out = prefix.empty() ? "tmp" : prefix;
    for (unsigned char b : g) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// --- Program and machine ---------------------------------------------------

namespace {

// A version part the build left empty counts as 0.
constexpr int VersionMajor = TAVREL_VERSION_MAJOR + 0;
constexpr int VersionMinor = TAVREL_VERSION_MINOR + 0;
constexpr int VersionPatch = TAVREL_VERSION_PATCH + 0;
constexpr int VersionTweak = TAVREL_VERSION_TWEAK + 0;

// Names the target the program was compiled for, which can differ from the machine: an i386 build
// on a 64-bit kernel still says "i386".
const char* BuildArchitecture() {
#if defined(__arm__)
    return "arm";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "i386";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__)
    return "ppc64";
#else
    return "unknown";
#endif
}

std::string Demangle(const char* name) {
    int status = 0;
    // The demangler allocates its result with malloc, so std::free has to release it. When it
    // fails, the name is returned as given.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "binary(_ZN6tavrel3FooEv+0x1c) [0x...]" -> "binary(tavrel::Foo()+0x1c) [0x...]"
std::string DemangleFrame(const std::string& frame) {
    size_t open = frame.find('(');
    if (open == std::string::npos) return frame;
    size_t stop = frame.find_first_of("+)", open + 1);
    // A frame without a symbol, such as "binary(+0x1c)", is returned unchanged.
    if (stop == std::string::npos || stop == open + 1) return frame;
    return frame.substr(0, open + 1) + Demangle(frame.substr(open + 1, stop - open - 1).c_str()) + frame.substr(stop);
}

}  // namespace

std::string GetAppVersion() {
    return std::to_string(VersionMajor) + "." + std::to_string(VersionMinor) + "." + std::to_string(VersionPatch) +
           "." + std::to_string(VersionTweak);
}

std::string GetAppShortVersion() { return std::to_string(VersionMajor) + "." + std::to_string(VersionMinor); }

Json GetOSInfoJSON() {
    Json info = Json::object();
    // This is the program's own version, not that of the operating system.
    info["version"] = GetAppVersion();
    info["os"] = "Linux";
    info["arch"] = BuildArchitecture();
    return info;
}

std::string FormatExceptionReport(const std::exception* e) {
    std::string report = "Stacktrace:\n\n";
    if (!e) return report;
    // Only the program's Exception carries a class name and a stack. For other exceptions the name
    // comes from the dynamic type and the report ends after the message.
    const auto* ours = dynamic_cast<const Exception*>(e);
    report += "Exception class: ";
    report += ours ? std::string(ours->ClassName()) : Demangle(typeid(*e).name());
    report += "\nMessage: ";
    report += e->what();
    report += '\n';
    if (ours) {
        bool first = true;
        for (const std::string& frame : ours->Stack()) {
            if (!first) report += '\n';
            first = false;
            report += DemangleFrame(frame);
        }
    }
    return report;
}

std::vector<std::string> LoadLinesFromFile(const std::string& path) {
    // Created without truncating, so a file made meanwhile by someone else is kept.
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw Exception("Cannot open file " + path + ": " + std::strerror(errno));
    // This descriptor served only to make sure the file exists; the stream below opens it anew. A
    // file that was missing therefore yields no lines.
    close(fd);
    TFileStream file(path, TFileStream::Mode::OpenRead);
    std::string text = StreamToBytes(file);
    // A UTF-8 byte order mark is skipped, or it would stick to the first line.
    size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::vector<std::string> lines;
    while (pos < text.size()) {
        size_t eol = text.find_first_of("\r\n", pos);
        if (eol == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, eol - pos));
        // CR LF counts as one break, a lone CR or LF as one each: "a\r\n\nb" gives "a", an empty
        // line and "b". A break at the very end adds no empty line.
        pos = eol + ((text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

// Commas and blanks both separate items, and double quotes protect them: a b,"c ""d""" gives a,
// then b, then c "d". Two commas in a row give an empty item, while a trailing comma adds none. A
// quote left open runs to the end of the text.
std::vector<std::string> SplitCommaText(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0, n = text.size();
    auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (i < n) {
        while (i < n && isBlank(text[i])) ++i;
        if (i >= n) break;
        std::string item;
        if (text[i] == '"') {
            ++i;
            while (i < n) {
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        item += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += text[i++];
            }
        } else {
            while (i < n && text[i] != ',' && !isBlank(text[i])) item += text[i++];
        }
        out.push_back(std::move(item));
        while (i < n && isBlank(text[i])) ++i;
        // An item can be empty without quotes only when it stands at a comma, and that comma is
        // consumed here, so each pass moves forward.
        if (i < n && text[i] == ',') ++i;
    }
    return out;
}

namespace {

// Length of the valid UTF-8 sequence at bytes[i], or 0 when none starts there.
size_t Utf8SequenceAt(std::string_view bytes, size_t i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte's high bits give the length. Continuation bytes and values from 0xF8 up match
    // no pattern and give 0.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > bytes.size()) return 0;
    if (len == 1) return 1;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For C3 A9
    // this starts with 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(bytes[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80, for example, decodes to 0, which is below the two-byte minimum of 0x80, and is
    // refused as overlong.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, eight bytes at a time.
        uint64_t word;
        // memcpy allows reading at an unaligned address. The mask tests the top bit of each byte,
        // so the host's byte order does not matter.
        if (i + 8 <= bytes.size() && (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
            i += 8;
            continue;
        }
        const size_t len = Utf8SequenceAt(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

namespace {

// The bytes with every valid UTF-8 sequence kept and each other byte handed
// to replace, which appends what stands for it.
template <class Replace>
std::string MapInvalidUtf8(std::string_view bytes, Replace replace) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t len = Utf8SequenceAt(bytes, i);
        if (len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            // Moves on by a single byte, so a cut-off E2 82 calls replace twice and a valid
            // sequence right after a bad byte is still found.
            replace(out, static_cast<unsigned char>(bytes[i++]));
        }
    }
    return out;
}

}  // namespace

std::string ToValidUtf8(std::string_view bytes) {
    // Each bad byte becomes the three-byte U+FFFD, so the result can be up to three times as long
    // as the input.
    return MapInvalidUtf8(bytes, [](std::string& out, unsigned char) { out += "\xEF\xBF\xBD"; });
}

std::string Latin1FallbackUtf8(std::string_view bytes) {
    return MapInvalidUtf8(bytes, [](std::string& out, unsigned char c) {
        // ASCII is always valid, so c is at least 0x80 here and needs exactly two bytes: 0xE9
        // becomes C3 A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    });
}

// Tells how many bytes at the end begin a sequence that is not finished, so that they can be
// joined with the data that follows. Text ending in E2 82 gives 2; once the third byte is there
// the answer is 0. A 0 does not mean that the text is valid.
size_t IncompleteUtf8Tail(std::string_view bytes) {
    const size_t n = bytes.size();
    // Three bytes back is enough, because the longest sequence has four and an unfinished one has
    // at most three.
    for (size_t k = 1; k <= 3 && k <= n; ++k) {
        const auto c = static_cast<unsigned char>(bytes[n - k]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        return len > k ? k : 0;
    }
    return 0;
}

}  // namespace tavrel
