// The project's one JSON writer configuration.
//
// Objects are std::map-backed, so keys come out sorted at every level; output is
// compact; forward slashes are escaped; invalid UTF-8 in a text is replaced rather
// than thrown.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vek::base {

using JSON = nlohmann::json;

std::string writeJSON(const JSON& value);

}  // namespace vek::base
