#include "core/PageJson.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

#include "core/Limits.h"

namespace tavrel {

namespace {

// Objects up to this many members are searched member by member; larger
// ones get a hash index while they are being filled.
constexpr size_t kIndexFrom = 16;

// Builds the value from the parser's events.  Open arrays and objects stay
// where they are while their members arrive (nothing is appended to their
// parent until they close), so the pointers on the stack stay good.
class TPageJsonBuilder {
public:
    explicit TPageJsonBuilder(Json& root) : root_(root) {}

    bool null() { return Put(Json(nullptr)); }
    bool boolean(bool v) { return Put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return Put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return Put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return Put(Json(v)); }
    bool string(Json::string_t& v) { return Put(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return false; }  // never produced from text

    bool start_object(std::size_t) { return Open(Json::object()); }
    bool start_array(std::size_t) { return Open(Json::array()); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }

    bool key(Json::string_t& name) {
        Level& level = stack_.back();
        // The members as the vector they are (the map's own [] looks keys up).
        Json::object_t::Container& members = *level.value->get_ptr<Json::object_t*>();
        const size_t hash = std::hash<std::string_view>()(name);
        if (members.size() >= kIndexFrom && level.index.empty()) {
            for (size_t i = 0; i < members.size(); ++i)
                level.index.emplace(std::hash<std::string_view>()(members[i].first), i);
        }
        if (!level.index.empty() || members.size() >= kIndexFrom) {
            auto [from, to] = level.index.equal_range(hash);
            for (auto it = from; it != to; ++it) {
                if (members[it->second].first == name) {
                    member_ = &members[it->second].second;
                    return true;
                }
            }
            level.index.emplace(hash, members.size());
        } else {
            for (auto& m : members) {
                if (m.first == name) {
                    member_ = &m.second;
                    return true;
                }
            }
        }
        members.emplace_back(std::move(name), Json());
        member_ = &members.back().second;
        return true;
    }

    // The parser reports bad text as a parse error and a number too large for
    // a double as out of range, as Json::parse throws them.
    [[noreturn]] bool parse_error(std::size_t, const std::string&, const Json::exception& ex) {
        if (const auto* e = dynamic_cast<const Json::parse_error*>(&ex)) throw *e;
        if (const auto* e = dynamic_cast<const Json::out_of_range*>(&ex)) throw *e;
        throw Json::parse_error::create(101, 0, ex.what(), nullptr);
    }

private:
    struct Level {
        Json* value;
        // Hash of a member's name -> its place; filled from kIndexFrom members on.
        std::unordered_multimap<size_t, size_t> index;
    };

    Json* Place(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json* top = stack_.back().value;
        if (top->is_array()) {
            auto& elements = *top->get_ptr<Json::array_t*>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    bool Put(Json&& v) {
        Place(std::move(v));
        return true;
    }
    bool Open(Json&& container) {
        if (stack_.size() >= limits::kMaxJsonDepth)
            throw Json::parse_error::create(101, 0,
                                            "nested deeper than " + std::to_string(limits::kMaxJsonDepth) + " levels",
                                            nullptr);
        stack_.push_back(Level{Place(std::move(container)), {}});
        return true;
    }
    bool Close() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Level> stack_;
    Json* member_ = nullptr;
};

// The fast road: one pass straight into the value, strings copied in runs.
// It accepts only what the library's parser accepts, and gives up (false) at
// the first thing it is not sure about: an error, a byte-order mark, a
// number the library would read otherwise, a deep or wide value.  Then the
// library's parser reads the text from its start and decides alone, so every
// answer and every error text stay as they were.
class TFastPageJson {
public:
    TFastPageJson(const char* begin, const char* end) : p_(begin), end_(end) {}

    bool Parse(Json& out) {
        SkipSpace();
        if (!Value(out, 0)) return false;
        SkipSpace();
        return p_ == end_;
    }

private:
    // Members up to which duplicate names are looked for one by one; a
    // wider object goes to the library's parser, which indexes them.
    static constexpr size_t kMaxMembers = 64;

    void SkipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool Literal(const char* word, size_t size) {
        if (static_cast<size_t>(end_ - p_) < size || std::memcmp(p_, word, size) != 0) return false;
        p_ += size;
        return true;
    }

    bool Value(Json& out, size_t depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{':
                return Object(out, depth + 1);
            case '[':
                return Array(out, depth + 1);
            case '"': {
                std::string text;
                if (!String(text)) return false;
                out = Json(std::move(text));
                return true;
            }
            case 't':
                if (!Literal("true", 4)) return false;
                out = Json(true);
                return true;
            case 'f':
                if (!Literal("false", 5)) return false;
                out = Json(false);
                return true;
            case 'n':
                if (!Literal("null", 4)) return false;
                out = Json(nullptr);
                return true;
            default:
                return Number(out);
        }
    }

    // After a member or an element: a comma (more follow) or the closing bracket.
    bool Next(char close, bool& more) {
        SkipSpace();
        if (p_ == end_) return false;
        more = *p_ == ',';
        if (!more && *p_ != close) return false;
        ++p_;
        SkipSpace();
        return true;
    }

    bool Object(Json& out, size_t depth) {
        if (depth > limits::kMaxJsonDepth) return false;
        ++p_;
        out = Json::object();
        Json::object_t::Container& members = *out.get_ptr<Json::object_t*>();
        SkipSpace();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"') return false;
            std::string name;
            if (!String(name)) return false;
            SkipSpace();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            SkipSpace();
            // A name given twice keeps its first place and takes its last value.
            Json* slot = nullptr;
            for (auto& m : members) {
                if (m.first == name) {
                    slot = &m.second;
                    break;
                }
            }
            if (!slot) {
                if (members.size() >= kMaxMembers) return false;
                members.emplace_back(std::move(name), Json());
                slot = &members.back().second;
            }
            bool more = false;
            if (!Value(*slot, depth) || !Next('}', more)) return false;
            if (!more) return true;
        }
    }

    bool Array(Json& out, size_t depth) {
        if (depth > limits::kMaxJsonDepth) return false;
        ++p_;
        out = Json::array();
        Json::array_t& elements = *out.get_ptr<Json::array_t*>();
        SkipSpace();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            elements.emplace_back();
            bool more = false;
            if (!Value(elements.back(), depth) || !Next(']', more)) return false;
            if (!more) return true;
        }
    }

    static int Hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool Hex4(unsigned& value) {
        if (end_ - p_ < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = Hex(p_[i]);
            if (h < 0) return false;
            value = value * 16 + static_cast<unsigned>(h);
        }
        p_ += 4;
        return true;
    }
    static void PutUtf8(std::string& out, unsigned c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // One well-formed UTF-8 sequence of two or more bytes at p_ (Unicode's
    // table of well-formed sequences, as the library checks them).
    bool Utf8Sequence() {
        const auto byte = [&](ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
        const unsigned char b0 = byte(0);
        unsigned char lo = 0x80, hi = 0xBF;
        ptrdiff_t size;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            size = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            size = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            size = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (end_ - p_ < size) return false;
        if (byte(1) < lo || byte(1) > hi) return false;
        for (ptrdiff_t i = 2; i < size; ++i)
            if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
        p_ += size;
        return true;
    }

    // Eight bytes that stand for themselves in a string: ASCII, no control
    // character, no quote, no backslash.  (The tests may flag a plain byte
    // next to a special one; that only sends the word to the byte loop.)
    static bool PlainAscii8(const char* at) {
        constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
        uint64_t w;
        std::memcpy(&w, at, 8);
        const auto zeroByte = [&](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
        const uint64_t special = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | zeroByte(w ^ (kOnes * '"')) |
                                 zeroByte(w ^ (kOnes * '\\'));
        return special == 0;
    }

    bool String(std::string& out) {
        ++p_;  // the opening quote
        for (;;) {
            // A run of bytes that stand for themselves is copied at once.
            const char* run = p_;
            while (p_ != end_) {
                while (end_ - p_ >= 8 && PlainAscii8(p_)) p_ += 8;
                if (p_ == end_) break;
                const unsigned char c = static_cast<unsigned char>(*p_);
                if (c < 0x20 || c == '"' || c == '\\') break;
                if (c < 0x80) {
                    ++p_;
                } else if (!Utf8Sequence()) {
                    return false;
                }
            }
            out.append(run, p_);
            if (p_ == end_) return false;
            const char c = *p_++;
            if (c == '"') return true;
            if (c != '\\' || p_ == end_) return false;  // a control character, or a cut escape
            switch (*p_++) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned code;
                    if (!Hex4(code)) return false;
                    if (code >= 0xDC00 && code <= 0xDFFF) return false;
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        unsigned low;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    PutUtf8(out, code);
                    break;
                }
                default:
                    return false;
            }
        }
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?  Integers that fit are
    // integers (unsigned unless negative), everything else a double.
    bool Number(Json& out) {
        const char* start = p_;
        const auto digits = [&] {
            const char* from = p_;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            return p_ != from;
        };
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        bool integer = true;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return false;
            integer = false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
            integer = false;
        }
        if (integer) {
            if (*start == '-') {
                Json::number_integer_t v;
                const auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc() && r.ptr == p_) {
                    out = Json(v);
                    return true;
                }
            } else {
                Json::number_unsigned_t v;
                const auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc() && r.ptr == p_) {
                    out = Json(v);
                    return true;
                }
            }
        }
        // Too large for an integer, or a fraction: a double, unless it leaves
        // the double's range (the library's own reading decides those).
        Json::number_float_t v;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec != std::errc() || r.ptr != p_) return false;
        out = Json(v);
        return true;
    }

    const char* p_;
    const char* end_;
};

}  // namespace

bool ParsePageJsonFast(std::string_view text, Json& out) {
    return TFastPageJson(text.data(), text.data() + text.size()).Parse(out);
}

Json ParsePageJsonWithLibrary(std::string_view text) {
    Json root;
    TPageJsonBuilder builder(root);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return root;
}

Json ParsePageJson(std::string_view text) {
    Json root;
    if (ParsePageJsonFast(text, root)) return root;
    return ParsePageJsonWithLibrary(text);
}

}  // namespace tavrel
