// The JSON record layer: a record lists its fields once and that list drives both directions.
//
//   struct Rec {
//     std::string name;
//     uint64_t id = 0;
//     VANDREL_JSON_FIELDS(Rec, name, id)
//   };
//
// Encoding writes the keys in field order. Decoding matches keys without regard to ASCII case
// (the last matching key wins), ignores unknown keys, leaves fields of missing keys (and of
// null values) untouched, and refuses a value of the wrong type. Integers stay exact over the
// whole 64-bit range. std::optional<std::vector<T>> is written as null when empty-handed
// (nullopt) and as an array otherwise; a plain std::vector is always an array.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/result.h"
#include "util/text.h"

namespace vandrel::util {

using Json = nlohmann::ordered_json;

// A JSON value carried through as text: decoded from any value (null as "null"), encoded as it
// stands; text that is not JSON, the empty text included, fails the encoding.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// A record without fields: decodes from any object, encodes as {}.
struct EmptyRecord {
  template <class Self, class Visitor>
  requires std::is_same_v<std::remove_const_t<Self>, EmptyRecord>
  friend void JsonVisit(Self&, Visitor&&) {}
};

// Parses text as JSON; the parser's message on failure.
Result<Json> ParseJson(std::string_view text);

// Writes a value compactly; invalid UTF-8 is replaced rather than failing.
std::string DumpJson(const Json& value);

namespace json_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
concept Record = requires(T& t) {
  JsonVisit(t, [](const char*, auto&) {});
};

const char* KindName(const Json& j);
Error TypeError(const Json& j, std::string_view key, std::string_view want);

template <class T>
Status Decode(const Json& j, T& out, std::string_view key);
template <class T>
Result<Json> Encode(const T& v);

template <class T>
Status DecodeInteger(const Json& j, T& out, std::string_view key) {
  constexpr std::string_view want = std::is_signed_v<T> ? "integer" : "unsigned integer";
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return TypeError(j, key, want);
    }
    out = static_cast<T>(v);
    return Ok();
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 &&
         static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return TypeError(j, key, want);
    }
    out = static_cast<T>(v);
    return Ok();
  }
  return TypeError(j, key, want);
}

template <class T>
Status DecodeRecord(const Json& j, T& out) {
  Status status;
  JsonVisit(out, [&](const char* name, auto& field) {
    if (!status) return;
    const Json* match = nullptr;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (EqualFoldAscii(it.key(), name)) match = &it.value();
    }
    if (match != nullptr) status = Decode(*match, field, name);
  });
  return status;
}

template <class T>
Status Decode(const Json& j, T& out, std::string_view key) {
  if constexpr (std::is_same_v<T, RawJson>) {
    out.text = DumpJson(j);  // null included: it is a value, unlike a missing key
    return Ok();
  }
  if (j.is_null()) return Ok();  // null leaves the zero value, as a missing key does
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return TypeError(j, key, "boolean");
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return DecodeInteger(j, out, key);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return TypeError(j, key, "number");
    out = j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return TypeError(j, key, "string");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    // taken before the null check
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    VANDREL_TRY(Decode(j, inner, key));
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return TypeError(j, key, "array");
    T list;
    list.reserve(j.size());
    for (const auto& item : j) {
      typename T::value_type v{};
      VANDREL_TRY(Decode(item, v, key));
      list.push_back(std::move(v));
    }
    out = std::move(list);
  } else if constexpr (IsStringMap<T>::value) {
    // Maps merge: keys present in the input are added or replaced, the others stay.
    if (!j.is_object()) return TypeError(j, key, "object");
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      VANDREL_TRY(Decode(it.value(), v, it.key()));
      out[it.key()] = std::move(v);
    }
  } else if constexpr (Record<T>) {
    if (!j.is_object()) return TypeError(j, key, "object");
    return DecodeRecord(j, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
  return Ok();
}

template <class T>
Result<Json> Encode(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                std::is_same_v<T, std::string>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return ParseJson(v.text);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return Json(nullptr);
    return Encode(*v);
  } else if constexpr (IsVector<T>::value) {
    Json arr = Json::array();
    for (const auto& item : v) {
      VANDREL_ASSIGN_OR_RETURN(Json e, Encode(item));
      arr.push_back(std::move(e));
    }
    return arr;
  } else if constexpr (IsStringMap<T>::value) {
    Json obj = Json::object();
    for (const auto& [k, item] : v) {
      VANDREL_ASSIGN_OR_RETURN(obj[k], Encode(item));
    }
    return obj;
  } else if constexpr (Record<T>) {
    Json obj = Json::object();
    Status status;
    JsonVisit(v, [&](const char* name, const auto& field) {
      if (!status) return;
      auto e = Encode(field);
      if (!e) {
        status = e.error();
        return;
      }
      obj[name] = std::move(*e);
    });
    if (!status) return status.error();
    return obj;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

}  // namespace json_detail

// Decodes a parsed value into out, which keeps its values for keys that are missing.
template <class T>
Status FromJson(const Json& j, T& out) {
  return json_detail::Decode(j, out, "");
}

// Parses text and decodes it into out.
template <class T>
Status DecodeJson(std::string_view text, T& out) {
  VANDREL_ASSIGN_OR_RETURN(Json j, ParseJson(text));
  return FromJson(j, out);
}

template <class T>
Result<Json> ToJson(const T& v) {
  return json_detail::Encode(v);
}

// Encodes v as compact JSON text.
template <class T>
Result<std::string> EncodeJson(const T& v) {
  VANDREL_ASSIGN_OR_RETURN(Json j, ToJson(v));
  return DumpJson(j);
}

}  // namespace vandrel::util

// Lists a record's fields, in JSON key order; each field is named as its JSON key.
#define VANDREL_JSON_FIELDS(Type, ...)                       \
  template <class Self, class Visitor>                       \
  requires std::is_same_v<std::remove_const_t<Self>, Type>   \
  friend void JsonVisit(Self& self, Visitor&& visit) {       \
    (void)self;                                              \
    (void)visit;                                             \
    VANDREL_JSON_FOR_EACH_(VANDREL_JSON_VISIT_, __VA_ARGS__) \
  }
#define VANDREL_JSON_VISIT_(field) visit(#field, self.field);

#define VANDREL_JSON_PARENS_ ()
#define VANDREL_JSON_EXPAND_(...) \
  VANDREL_JSON_EXPAND3_(          \
      VANDREL_JSON_EXPAND3_(VANDREL_JSON_EXPAND3_(VANDREL_JSON_EXPAND3_(__VA_ARGS__))))
#define VANDREL_JSON_EXPAND3_(...) \
  VANDREL_JSON_EXPAND2_(           \
      VANDREL_JSON_EXPAND2_(VANDREL_JSON_EXPAND2_(VANDREL_JSON_EXPAND2_(__VA_ARGS__))))
#define VANDREL_JSON_EXPAND2_(...) \
  VANDREL_JSON_EXPAND1_(           \
      VANDREL_JSON_EXPAND1_(VANDREL_JSON_EXPAND1_(VANDREL_JSON_EXPAND1_(__VA_ARGS__))))
#define VANDREL_JSON_EXPAND1_(...) __VA_ARGS__
#define VANDREL_JSON_FOR_EACH_(macro, ...) \
  __VA_OPT__(VANDREL_JSON_EXPAND_(VANDREL_JSON_FOR_EACH_HELPER_(macro, __VA_ARGS__)))
#define VANDREL_JSON_FOR_EACH_HELPER_(macro, a1, ...) \
  macro(a1) __VA_OPT__(VANDREL_JSON_FOR_EACH_AGAIN_ VANDREL_JSON_PARENS_(macro, __VA_ARGS__))
#define VANDREL_JSON_FOR_EACH_AGAIN_() VANDREL_JSON_FOR_EACH_HELPER_
