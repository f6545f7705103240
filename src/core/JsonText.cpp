/*
 * Turns a JSON value into text by walking it depth first, with every recursive call appending to
 * the one string that JsonText returns. Object keys and string values share one escaping routine,
 * while the other scalars are formatted by the library. Containers write their own brackets and
 * separators, so spacing does not depend on the library's dump.
 */
#include "core/JsonText.h"

#include <cstdio>

namespace tavrel {

void AppendJsonString(std::string& out, const std::string& s) {
    out += '"';
    // Plain bytes (also every byte of a non-ASCII character) go out in runs.
    size_t run = 0;
    // For a"b the quote at index 1 flushes a, moves run to 2 and writes the escape; the append
    // after the loop then adds b.
    for (size_t i = 0; i < s.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up do not compare as negative and fall among the
        // control characters.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            }
        }
    }
    // When the last byte was escaped, run equals the size, which append accepts and adds nothing.
    out.append(s, run, std::string::npos);
    out += '"';
}

namespace {

// Recurses once for each nesting level. An object with member a holding 1 and 2 comes out as { "a"
// : [1, 2] }.
void Write(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += "{ ";
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                AppendJsonString(out, it.key());
                out += " : ";
                Write(out, it.value());
            }
            out += " }";
            return;
        }
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                Write(out, e);
            }
            out += ']';
            return;
        }
        case Json::value_t::string:
            AppendJsonString(out, v.get_ref<const std::string&>());
            return;
        default:
            // Numbers, Booleans and null: the library's own form.
            out += v.dump();
            return;
    }
}

}  // namespace

std::string JsonText(const Json& value) {
    std::string out;
    Write(out, value);
    return out;
}

}  // namespace tavrel
