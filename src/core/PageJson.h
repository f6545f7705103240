// JSON that a page or a print package supplies.  Parsed in linear time (an
// object of many keys does not cost a scan of its members per key) and
// refused while parsing once it nests deeper than limits::kMaxJsonDepth, so a
// few bytes of brackets cannot make a value whose copy or destruction runs
// out of stack.  Members keep the order of the text, as Json::parse keeps it.
#pragma once

#include <string_view>

#include "core/JsonText.h"

namespace tavrel {

// Throws Json::parse_error for text that is not JSON and for text nested too
// deeply, so callers handle both as one failure.  A duplicate key keeps its
// first place and takes its last value.
// Most texts (page messages, link data) take a single fast pass; whatever
// that pass is not sure about goes to the library's parser, which decides.
Json ParsePageJson(std::string_view text);

// The two roads, for the tests and fuzz targets that hold them to the same
// answers: the fast pass (false wherever it is not sure, out then
// unspecified), and the library's parser.
bool ParsePageJsonFast(std::string_view text, Json& out);
Json ParsePageJsonWithLibrary(std::string_view text);

}  // namespace tavrel
