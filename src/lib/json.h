#pragma once
// Events and command results keep their members in insertion order (the record's JSON order).

#include <nlohmann/json.hpp>

namespace dv {
using Json = nlohmann::ordered_json;
}  // namespace dv
