/*
 * Turns parsed nodes into C++ values and gathers what goes wrong instead of stopping at the first
 * bad field. Decoder::Decode brackets a node with Enter and Leave, and Record and the scalar
 * decoders work in between; Record hands each known key's value back through its Field, so nesting
 * is plain recursion. Refused values go through TypeError to Fail, while a spent alias budget is
 * kept apart and stops the decoding. Finish turns this state into one status after the walk.
 */
#include "yaml/decode.h"

#include <cmath>

#include <fmt/format.h>

#include "yaml/scalar.h"

namespace trelm::yaml {
namespace {

// The value part of a type error: " `text`" for scalars, shortened past ten bytes.
std::string ShownValue(const Node& node) {
  if (!node.IsScalar()) return "";
  std::string text = node.value;
  if (text.size() > 10) text = text.substr(0, 7) + "...";
  return " `" + text + "`";
}

bool IsStringTag(std::string_view tag) { return tag == kStrTag || tag == "!"; }

}  // namespace

void Decoder::Fail(const Node& node, std::string_view message) {
  if (errors_.size() == kMaxDecodeErrors) {
    ++dropped_errors_;
    return;
  }
  errors_.push_back(fmt::format("line {}, column {}: {}", node.start.line, node.start.column, message));
}

bool Decoder::Enter(const Node& raw) {
  if (budget_error_) return false;
  const bool alias = raw.kind == Kind::kAlias;
  if (alias_depth_ == 0 && !alias) return true;
  const Node& node = raw.Resolved();
  // The budget error points at the outermost alias, the use in the text, and not at the node
  // inside the anchor where the count ran out.
  const Node& use = alias_depth_ == 0 ? raw : *outer_alias_;
  if (++alias_nodes_ > kMaxAliasNodes) {
    SpendBudget(use, fmt::format("{} nodes", kMaxAliasNodes));
    return false;
  }
  if (node.IsScalar()) alias_bytes_ += node.value.size();
  if (alias_bytes_ > kMaxAliasBytes) {
    SpendBudget(use, fmt::format("{} bytes of text", kMaxAliasBytes));
    return false;
  }
  // The depth rises only after both budget checks, so a refused node leaves it unchanged and needs
  // no Leave. outer_alias_ is set only on the step from 0 to 1 and holds for everything nested
  // below.
  if (alias && alias_depth_++ == 0) outer_alias_ = &raw;
  return true;
}

void Decoder::Leave(const Node& raw) {
  if (raw.kind == Kind::kAlias) --alias_depth_;
}

void Decoder::SpendBudget(const Node& at, std::string_view what) {
  std::string message = fmt::format("line {}, column {}: the aliases expand to more than {}; the document is refused",
                                    at.start.line, at.start.column, what);
  if (!source_.empty()) message = source_ + ": " + message;
  budget_error_ = base::Error(std::move(message)).WithSentinel(ErrAliasBudget);
}

void Decoder::TypeError(const Node& node, std::string_view type_name) {
  Fail(node, fmt::format("cannot unmarshal {}{} into {}", ResolvedTag(node), ShownValue(node), type_name));
}

base::Status Decoder::Finish() const {
  if (budget_error_) return base::Fail(*budget_error_);
  if (errors_.empty()) return base::Ok();
  std::string message = "unmarshal errors:";
  for (const std::string& err : errors_) message += "\n  " + err;
  if (dropped_errors_ > 0) message += fmt::format("\n  and {} more errors", dropped_errors_);
  return base::Fail(base::Error(message));
}

void Decoder::Record(const Node& raw, std::string_view type_name, std::initializer_list<Field> fields) {
  const Node& node = raw.Resolved();
  if (node.IsNull()) return;
  if (!node.IsMapping()) return TypeError(node, type_name);
  for (const Pair& pair : node.pairs) {
    // A key reached through an alias counts against the alias budget like any node.
    if (!Enter(pair.key)) return;
    // Nothing is decoded below a key, so its Enter is closed at once; the value gets its own when
    // the field decodes it.
    Leave(pair.key);
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (pair.key.IsScalar() && f.key() == pair.key.value) field = &f;
    }
    if (field == nullptr) {
      Fail(pair.key, fmt::format("field {} not found in type {}", pair.key.value, type_name));
      continue;
    }
    field->Decode(*this, pair.value);
  }
}

void Decoder::DecodeString(const Node& node, std::string& out) {
  if (node.IsNull()) return;
  if (!node.IsScalar()) return TypeError(node, "string");
  out = node.value;
}

void Decoder::DecodeBool(const Node& node, bool& out) {
  if (node.IsNull()) return;
  std::string tag = ResolvedTag(node);
  // String tags also reach ParseBool, so quoting a boolean word does not stop it from being read.
  // The numeric decoders differ: they refuse a string tag.
  if (node.IsScalar() && (tag == kBoolTag || IsStringTag(tag))) {
    if (auto value = ParseBool(node.value)) {
      out = *value;
      return;
    }
  }
  TypeError(node, "bool");
}

void Decoder::DecodeFloat(const Node& node, double& out, std::string_view type_name) {
  if (node.IsNull()) return;
  std::string tag = ResolvedTag(node);
  if (node.IsScalar() && (tag == kFloatTag || tag == kIntTag)) {
    if (auto value = ParseFloat(node.value)) {
      out = *value;
      return;
    }
    // Number text that ParseFloat does not take is tried as signed and then as unsigned, which
    // leaves room for integers above the int64 range.
    if (auto value = ParseInt(node.value)) {
      out = static_cast<double>(*value);
      return;
    }
    if (auto value = ParseUint(node.value)) {
      out = static_cast<double>(*value);
      return;
    }
  }
  TypeError(node, type_name);
}

void Decoder::DecodeSigned(const Node& node, std::int64_t& out, std::int64_t min, std::int64_t max,
                           std::string_view type_name) {
  if (node.IsNull()) return;
  std::string tag = ResolvedTag(node);
  std::optional<std::int64_t> value;
  if (node.IsScalar() && tag == kIntTag) {
    value = ParseInt(node.value);
  } else if (node.IsScalar() && tag == kFloatTag) {
    auto f = ParseFloat(node.value);
    // The cast is undefined for a value outside int64, so the bounds stay a little inside its
    // limits of about 9.22e18. 5.0 passes as 5, while 1.5 fails the trunc test and infinities fail
    // isfinite.
    if (f && std::isfinite(*f) && std::trunc(*f) == *f && *f >= -9.2e18 && *f <= 9.2e18) {
      value = static_cast<std::int64_t>(*f);
    }
  }
  if (!value || *value < min || *value > max) return TypeError(node, type_name);
  out = *value;
}

void Decoder::DecodeUnsigned(const Node& node, std::uint64_t& out, std::uint64_t max,
                             std::string_view type_name) {
  if (node.IsNull()) return;
  std::string tag = ResolvedTag(node);
  std::optional<std::uint64_t> value;
  if (node.IsScalar() && tag == kIntTag) {
    value = ParseUint(node.value);
  } else if (node.IsScalar() && tag == kFloatTag) {
    auto f = ParseFloat(node.value);
    if (f && std::isfinite(*f) && std::trunc(*f) == *f && *f >= 0 && *f <= 1.8e19) {
      value = static_cast<std::uint64_t>(*f);
    }
  }
  // The caller passes the limit of its own type: 70000 parses, but it exceeds the 65535 of a
  // uint16 and is refused with out unchanged.
  if (!value || *value > max) return TypeError(node, type_name);
  out = *value;
}

}  // namespace trelm::yaml
