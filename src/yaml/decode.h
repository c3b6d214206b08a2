// Strict decoding of a node tree into C++ records, in the manner of a reader with known
// fields only: a record declares its keys and any other key is refused, at every level.
// Errors are collected (decoding goes on past a bad field) and reported together:
//   unmarshal errors:
//     line 3, column 5: field colour not found in type config.DNS
//     line 4, column 12: cannot unmarshal !!str `abc` into int
//
// Targets: std::string (any scalar keeps its text), bool (true/false in any core case,
// and the YAML 1.1 words yes/no/on/off/y/n), integer types (decimal, 0x, 0o, 0b, legacy
// 0777 octal, "_" separators, range-checked; a float with no fraction is accepted),
// double/float, std::vector<T>, std::map<std::string, T> (keys free), std::optional<T>
// (absent or null stays empty), and records through an overload found by argument-
// dependent lookup:
//   void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, DNS& dns) {
//     d.Record(node, "config.DNS", {{"china", &dns.china}, {"split", &dns.split}});
//   }
// A record type may name itself for messages with `static constexpr std::string_view
// kYamlTypeName = "config.DNS";`.
// Null leaves a scalar or record target unchanged and empties vectors, maps and
// optionals. Quoted scalars are strings: "123" is refused for an int.
//
// Every use of an alias decodes its anchored node again, so a few kilobytes of aliases
// to a large anchor would decode to gigabytes: what aliases add is counted, and past a
// fixed budget the document is refused (ErrAliasBudget). Past a fixed number of errors
// the rest are only counted.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "yaml/document.h"
#include "yaml/node.h"

namespace trelm::yaml {

// The error of decoding an empty document (nothing to decode).
inline const base::Sentinel ErrEmptyDocument{"end of input: the document is empty"};
// The error of a document whose aliases expand past the budget below.
inline const base::Sentinel ErrAliasBudget{"the document's aliases expand too far"};

// What aliases may add to a decoded document, over all their uses: nodes (every mapping
// key, value and sequence item reached through an alias) and bytes of scalar text.
// Configuration documents that use aliases at all stay far below both.
inline constexpr std::size_t kMaxAliasNodes = 100'000;
inline constexpr std::size_t kMaxAliasBytes = std::size_t{16} << 20;
// Errors kept for the message; further ones are only counted.
inline constexpr std::size_t kMaxDecodeErrors = 100;

class Decoder;

template <typename T>
concept YamlRecord = requires(Decoder& d, const Node& n, T& t) { DecodeYaml(d, n, t); };

namespace detail {
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The type name that messages print for T ("int", "[]string", "config.Rule").
template <typename T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_integral_v<T>) {
    std::string base = std::is_signed_v<T> ? "int" : "uint";
    if constexpr (sizeof(T) == sizeof(int) && std::is_signed_v<T>) return base;
    return base + std::to_string(sizeof(T) * 8);
  } else if constexpr (detail::IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (detail::IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (detail::IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (requires { T::kYamlTypeName; }) {
    return std::string(T::kYamlTypeName);
  } else {
    return "struct";
  }
}

// One known key of a record and where its value goes.
class Field {
 public:
  template <typename T>
  Field(std::string_view key, T* target);
  Field(std::string_view key, std::function<void(Decoder&, const Node&)> decode)
      : key_(key), decode_(std::move(decode)) {}

  const std::string& key() const { return key_; }
  void Decode(Decoder& decoder, const Node& node) const { decode_(decoder, node); }

 private:
  std::string key_;
  std::function<void(Decoder&, const Node&)> decode_;
};

class Decoder {
 public:
  // `source` names the document (a file path) in the alias-budget error; may be empty.
  explicit Decoder(std::string source = {}) : source_(std::move(source)) {}

  template <typename T>
  void Decode(const Node& node, T& out);

  // Decodes a mapping into a record with exactly these keys; other keys are refused
  // ("field K not found in type NAME"). Null leaves the record unchanged.
  void Record(const Node& node, std::string_view type_name, std::initializer_list<Field> fields);

  void DecodeString(const Node& node, std::string& out);
  void DecodeBool(const Node& node, bool& out);
  void DecodeFloat(const Node& node, double& out, std::string_view type_name);
  // Range-checked into [min, max].
  void DecodeSigned(const Node& node, std::int64_t& out, std::int64_t min, std::int64_t max,
                    std::string_view type_name);
  void DecodeUnsigned(const Node& node, std::uint64_t& out, std::uint64_t max,
                      std::string_view type_name);

  // "cannot unmarshal !!str `abc` into int" at the node.
  void TypeError(const Node& node, std::string_view type_name);
  // A message at the node's line and column.
  void Fail(const Node& node, std::string_view message);

  bool ok() const { return errors_.empty() && !budget_error_; }
  // All collected errors as one, or success. A spent alias budget is the only error
  // then, since what was decoded after it is not known.
  base::Status Finish() const;

 private:
  template <typename T>
  void DecodeResolved(const Node& node, T& out);
  // Counts raw as decoded and says whether to decode it: false once the alias budget is
  // spent, after which nothing more is decoded. Every true is paired with Leave(raw).
  bool Enter(const Node& raw);
  void Leave(const Node& raw);
  void SpendBudget(const Node& at, std::string_view what);

  std::string source_;
  std::vector<std::string> errors_;
  std::size_t dropped_errors_ = 0;
  // Aliases being expanded around the node being decoded, the outermost one (the use in
  // the text that the budget error names), and what they have added so far.
  int alias_depth_ = 0;
  const Node* outer_alias_ = nullptr;
  std::size_t alias_nodes_ = 0;
  std::size_t alias_bytes_ = 0;
  std::optional<base::Error> budget_error_;
};

// Decodes the document's root into out; an empty document fails with ErrEmptyDocument.
// `source` names the document in the alias-budget error.
template <typename T>
base::Status Decode(const Document& doc, T& out, std::string source = {}) {
  if (!doc.has_content()) return base::Fail(ErrEmptyDocument);
  Decoder decoder(std::move(source));
  decoder.Decode(doc.root(), out);
  return decoder.Finish();
}

// Parse and decode in one step: the strict reader of a configuration's bytes.
template <typename T>
base::Status Unmarshal(std::string text, T& out, std::string source = {}) {
  auto doc = Document::Parse(std::move(text));
  if (!doc) return base::Fail(doc.error());
  return Decode(*doc, out, std::move(source));
}

template <typename T>
Field::Field(std::string_view key, T* target)
    : key_(key), decode_([target](Decoder& d, const Node& n) { d.Decode(n, *target); }) {}

template <typename T>
void Decoder::Decode(const Node& raw, T& out) {
  if (!Enter(raw)) return;
  DecodeResolved(raw.Resolved(), out);
  Leave(raw);
}

template <typename T>
void Decoder::DecodeResolved(const Node& node, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    DecodeString(node, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    DecodeBool(node, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    double value = out;
    DecodeFloat(node, value, TypeName<T>());
    out = static_cast<T>(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t value = out;
    DecodeSigned(node, value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                 TypeName<T>());
    out = static_cast<T>(value);
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t value = out;
    DecodeUnsigned(node, value, std::numeric_limits<T>::max(), TypeName<T>());
    out = static_cast<T>(value);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (node.IsNull()) {
      out.reset();
      return;
    }
    typename T::value_type value{};
    Decode(node, value);
    out = std::move(value);
  } else if constexpr (detail::IsVector<T>::value) {
    if (node.IsNull()) {
      out.clear();
      return;
    }
    if (!node.IsSequence()) return TypeError(node, TypeName<T>());
    out.clear();
    for (const Node& item : node.items) {
      typename T::value_type value{};
      Decode(item, value);
      out.push_back(std::move(value));
    }
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (node.IsNull()) {
      out.clear();
      return;
    }
    if (!node.IsMapping()) return TypeError(node, TypeName<T>());
    out.clear();
    for (const Pair& pair : node.pairs) {
      std::string key;
      Decode(pair.key, key);
      typename T::mapped_type value{};
      Decode(pair.value, value);
      out[key] = std::move(value);
    }
  } else {
    static_assert(YamlRecord<T>, "no DecodeYaml(Decoder&, const Node&, T&) for this type");
    DecodeYaml(*this, node, out);
  }
}

}  // namespace trelm::yaml
