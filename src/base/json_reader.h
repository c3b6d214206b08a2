// Strict reading on top of nlohmann::json: one value and nothing after it, duplicate
// and unknown keys refused where asked, and getters that check types and ranges
// (nlohmann keeps the last of duplicate keys and wraps out-of-range integers).
#pragma once

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time_text.h"

namespace trelm::base::json {

// The longest text Parse reads unless told otherwise: the parsed tree takes about five
// times the text's size, so a caller that did not bound what it reads must not be able to
// make it take gigabytes.
inline constexpr std::size_t kMaxParseBytes = 16 << 20;

struct ParseOptions {
  // Refuse an object that names a key twice (json: duplicate key "name").
  bool refuse_duplicate_keys = false;
  // Refuse a longer text ("json: text of N bytes is over the limit of M bytes").
  std::size_t max_bytes = kMaxParseBytes;
};

// One JSON value; only whitespace may follow it ("invalid character 'x' after
// top-level value"). Syntax errors read as the reference decoder's; nesting deeper than
// 10000 levels is refused ("exceeded max depth"), so nothing that walks the value
// afterwards recurses deeper.
Result<nlohmann::json> Parse(std::string_view text, const ParseOptions& options = {});

// A handler of the parser's events, for a reader that decodes as it goes instead of building
// the whole tree first. The parser's own failures are kept, worded as Parse words them.
class EventReader : public nlohmann::json::json_sax_t {
 public:
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::json::exception& failure) final;
  const std::optional<Error>& failure() const { return failure_; }

 private:
  std::optional<Error> failure_;
};

// `text` through `reader`, after the limit and syntax checks of Parse and failing as Parse
// fails. Duplicate keys reach the reader as they are written. A reader that stops the parse
// itself (an event answering false) keeps its own reason.
Status ParseEvents(std::string_view text, EventReader& reader,
                   std::size_t max_bytes = kMaxParseBytes);

// json: unknown field "name" for the first key of object not in allowed; nothing to
// refuse when object is not an object.
Status RefuseUnknownKeys(const nlohmann::json& object,
                         std::initializer_list<std::string_view> allowed);

namespace detail {

// Why a JSON value does not fit a type: what was found ("string", "number 300")
// and the type wanted ("int64").
struct Mismatch {
  std::string found;
  std::string type;
};

std::string KindName(const nlohmann::json& value);
std::string FormatNumber(const nlohmann::json& number);

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <typename T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}int{}", std::is_signed_v<T> ? "" : "u", 8 * sizeof(T));
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else {
    static_assert(std::is_same_v<T, nlohmann::json>, "no JSON decoding for this type");
    return "interface {}";
  }
}

template <typename T>
std::optional<Mismatch> DecodeInteger(const nlohmann::json& value, T& out) {
  const auto mismatch = [&value] {
    return Mismatch{"number " + FormatNumber(value), TypeName<T>()};
  };
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return mismatch();
    out = static_cast<T>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
        return mismatch();
      }
    } else {
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
        return mismatch();
      }
    }
    out = static_cast<T>(n);
    return std::nullopt;
  }
  if (value.is_number_float()) return mismatch();
  return Mismatch{KindName(value), TypeName<T>()};
}

// Decodes value into out as the reference decoder does: null leaves out as it is,
// a wrong kind or an integer out of range is a mismatch.
template <typename T>
std::optional<Mismatch> Decode(const nlohmann::json& value, T& out) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = value;
    return std::nullopt;
  } else if constexpr (IsOptional<T>::value) {
    if (value.is_null()) {
      out.reset();
      return std::nullopt;
    }
    typename T::value_type inner{};
    if (auto mismatch = Decode(value, inner)) return mismatch;
    out = std::move(inner);
    return std::nullopt;
  } else {
    if (value.is_null()) return std::nullopt;
    if constexpr (std::is_same_v<T, bool>) {
      if (!value.is_boolean()) return Mismatch{KindName(value), TypeName<T>()};
      out = value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      return DecodeInteger(value, out);
    } else if constexpr (std::is_same_v<T, double>) {
      if (!value.is_number()) return Mismatch{KindName(value), TypeName<T>()};
      out = value.get<double>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!value.is_string()) return Mismatch{KindName(value), TypeName<T>()};
      out = value.get_ref<const std::string&>();
    } else if constexpr (IsVector<T>::value) {
      if (!value.is_array()) return Mismatch{KindName(value), TypeName<T>()};
      T items(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto mismatch = Decode(value[i], items[i])) return mismatch;
      }
      out = std::move(items);
    } else {
      static_assert(IsStringMap<T>::value, "no JSON decoding for this type");
      if (!value.is_object()) return Mismatch{KindName(value), TypeName<T>()};
      T entries;
      for (const auto& [key, item] : value.items()) {
        if (auto mismatch = Decode(item, entries[key])) return mismatch;
      }
      out = std::move(entries);
    }
    return std::nullopt;
  }
}

Error FieldError(const Mismatch& mismatch, std::string_view path);

}  // namespace detail

// A JSON value decoded as T (bool, integers, double, std::string, std::vector,
// std::optional, std::map<std::string, ...>, nlohmann::json); null gives T{}. A
// mismatch reads "json: cannot unmarshal string into Go value of type int64".
template <typename T>
Result<T> Decode(const nlohmann::json& value) {
  T out{};
  if (auto mismatch = detail::Decode(value, out)) {
    return Fail(Error(fmt::format("json: cannot unmarshal {} into Go value of type {}",
                                  mismatch->found, mismatch->type)));
  }
  return out;
}

// The fields of one JSON object, read as a struct named `path` would be: a missing
// or null field leaves the zero value, a field of the wrong type or out of range
// fails naming the field and the type
// ("json: cannot unmarshal string into Go struct field Request.port of type uint16").
// Refers to the parsed document, which must outlive it.
class Fields {
 public:
  // value must be an object; null reads as an empty object.
  static Result<Fields> Of(const nlohmann::json& value, std::string path);

  Status RefuseUnknown(std::initializer_list<std::string_view> allowed) const;
  // Present and not null.
  bool Has(std::string_view key) const;

  template <typename T>
  Result<T> Get(std::string_view key) const {
    T out{};
    if (const nlohmann::json* value = Find(key)) {
      if (auto mismatch = detail::Decode(*value, out)) {
        return Fail(detail::FieldError(*mismatch, FieldPath(key)));
      }
    }
    return out;
  }
  // Get into an existing variable, for reading a struct field by field.
  template <typename T>
  Status Read(std::string_view key, T& out) const {
    auto value = Get<T>(key);
    if (!value) return Fail(value.error());
    out = std::move(*value);
    return Ok();
  }
  // An RFC 3339 text into a time; missing, null or empty leaves `out` as it is.
  Status ReadTime(std::string_view key, TimePoint& out) const;
  // The same, keeping the zone offset the text was written with.
  Status ReadTime(std::string_view key, ZonedTime& out) const;
  // A nested object as a struct of type `type`; missing or null reads as empty.
  Result<Fields> Object(std::string_view key, std::string_view type) const;
  // An array of objects, each a struct of type `type`; missing or null reads as none.
  Result<std::vector<Fields>> Objects(std::string_view key, std::string_view type) const;

  const nlohmann::json& json() const { return *object_; }
  const std::string& path() const { return path_; }

 private:
  Fields(const nlohmann::json& object, std::string path)
      : object_(&object), path_(std::move(path)) {}
  const nlohmann::json* Find(std::string_view key) const;
  std::string FieldPath(std::string_view key) const { return fmt::format("{}.{}", path_, key); }

  const nlohmann::json* object_;
  std::string path_;
};

// `text` as one JSON object read as a struct named `type`; `tree` keeps the parsed document
// the fields refer to.
Result<Fields> ParseFields(std::string_view text, std::string type, nlohmann::json& tree);

// The first failure among the reads of a struct's fields, in field order.
Status FirstFailure(std::initializer_list<Status> reads);

// The record whose fields `reads` filled, or their first failure:
//   return Finished(FirstFailure({f.Read("a", r.A), ...}), std::move(r));
// (taken by reference, so the record moves only after every read ran).
template <typename T>
Result<T> Finished(const Status& reads, T&& record) {
  if (!reads) return Fail(reads.error());
  return std::move(record);
}

// An array of objects at `key`, each read by `read` (Fields -> Result<T>); missing or null
// reads as none.
template <typename T, typename Reader>
Status ReadRecords(const Fields& fields, std::string_view key, std::string_view type,
                   Reader read, std::vector<T>& out) {
  auto items = fields.Objects(key, type);
  if (!items) return Fail(items.error());
  std::vector<T> records;
  records.reserve(items->size());
  for (const auto& item : *items) {
    auto record = read(item);
    if (!record) return Fail(record.error());
    records.push_back(std::move(*record));
  }
  out = std::move(records);
  return Ok();
}

// An object at `key` read by `read` when present and not null; absent otherwise.
template <typename T, typename Reader>
Status ReadOptionalRecord(const Fields& fields, std::string_view key, std::string_view type,
                          Reader read, std::optional<T>& out) {
  if (!fields.Has(key)) {
    out.reset();
    return Ok();
  }
  auto object = fields.Object(key, type);
  if (!object) return Fail(object.error());
  auto record = read(*object);
  if (!record) return Fail(record.error());
  out = std::move(*record);
  return Ok();
}

}  // namespace trelm::base::json
