#pragma once

#include <nlohmann/json.hpp>

namespace tarvelo {

// JSON that is written, sealed or signed keeps its members in insertion order.
using Json = nlohmann::ordered_json;

} // namespace tarvelo
