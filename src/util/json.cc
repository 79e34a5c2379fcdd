/*
 * Turns parse exceptions into Error results, writes compact text, and words the type mismatches
 * that the header's decoding templates report.
 */
#include "util/json.h"

#include <fmt/format.h>

namespace vandrel::util {

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("invalid JSON: {}", e.what()));
  }
}

std::string DumpJson(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace json_detail {

const char* KindName(const Json& j) {
  if (j.is_number_float()) return "float number";
  // Also true for floats, hence the float test first: 1.5 gives "float number", 7 gives "number".
  if (j.is_number()) return "number";
  return j.type_name();
}

Error TypeError(const Json& j, std::string_view key, std::string_view want) {
  // FromJson passes an empty key for the outermost value, which has no field to name.
  if (key.empty()) return Error(fmt::format("json: cannot decode {} into {}", KindName(j), want));
  return Error(
      fmt::format("json: cannot decode {} into field '{}' of type {}", KindName(j), key, want));
}

}  // namespace json_detail
}  // namespace vandrel::util
