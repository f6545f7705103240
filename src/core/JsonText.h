// The service's one JSON text form: "{ " members ", " " }", name " : " value,
// "[a, b]", "{}" and "[]"; member order kept; "/" and non-ASCII bytes as they
// are.  Every JSON text the service writes goes through here.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tavrel {

using Json = nlohmann::ordered_json;

std::string JsonText(const Json& value);
// Appends the quoted, escaped form of a string.
void AppendJsonString(std::string& out, const std::string& s);

}  // namespace tavrel
