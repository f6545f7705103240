#include "core/PageJson.h"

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
            throw Json::parse_error::create(
                101, 0, "nested deeper than " + std::to_string(limits::kMaxJsonDepth) + " levels", nullptr);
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

}  // namespace

Json ParsePageJson(std::string_view text) {
    Json root;
    TPageJsonBuilder builder(root);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return root;
}

}  // namespace tavrel
