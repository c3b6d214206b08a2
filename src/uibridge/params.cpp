/*
 * Turns the raw JSON texts of a call's parameters into typed values. ParseMembers cuts one object
 * into a map from name to raw value text, and a Params holding that map decodes a value only when
 * an accessor asks for it. Accessors look names up through present; on a value they cannot take
 * they note the name through fail and return a default, so a builder must ask err before it acts
 * on what it read.
 */
#include "uibridge/params.h"

#include <charconv>

#include "base/json_reader.h"
#include "base/json_spans.h"
#include "base/strings.h"
#include "uibridge/bridge_error.h"

namespace trelm::uibridge {

namespace {

// A page's parameters are a few names and texts; a diagnostic report's traffic record is the
// largest thing a call carries, and it is far below this.
constexpr std::size_t kMaxParamsBytes = 1 << 20;

// Takes off one sign at most: "+-5" leaves "-5" and is refused, and a lone "-" leaves nothing and
// is refused.
bool IsDecimal(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  if (!IsDecimal(text)) return std::nullopt;
  // from_chars accepts a leading minus but no plus, so "+7" has to reach it as "7".
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits are already checked, so what fails here is range: 9223372036854775808 is one over
  // the largest value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> DecodeString(std::string_view raw) {
  raw = base::TrimSpace(raw);
  if (!raw.starts_with('"')) return std::nullopt;
  auto tree = base::json::Parse(raw);
  if (!tree || !tree->is_string()) return std::nullopt;
  return tree->get<std::string>();
}

base::Result<RawMembers> ParseMembers(std::string_view object_text) {
  if (object_text.size() > kMaxParamsBytes) {
    return base::Fail(base::Errorf("parameters of {} bytes are over the limit of {} bytes", object_text.size(),
                                   kMaxParamsBytes));
  }
  auto spans = base::json::ObjectMemberSpans(object_text);
  if (!spans) return base::Fail(spans.error());
  RawMembers members;
  // Spans are taken in order and a later one replaces an earlier one; the copies let the map
  // outlive object_text.
  for (const auto& span : *spans) members.insert_or_assign(span.key, std::string(span.value));
  return members;
}

std::optional<std::string_view> Params::present(std::string_view name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) return std::nullopt;
  // The view points into values_, so it must not be used after this Params is gone.
  const std::string_view raw = base::TrimSpace(found->second);
  if (raw == "null") return std::nullopt;
  return raw;
}

void Params::fail(std::string_view name) {
  if (bad_.empty()) bad_ = name;
}

std::string Params::str(std::string_view name) {
  const auto raw = present(name);
  auto text = raw ? DecodeString(*raw) : std::nullopt;
  if (!text) {
    fail(name);
    return {};
  }
  return std::move(*text);
}

std::optional<std::string> Params::optStrGiven(std::string_view name) {
  // Only absence and null end here; a value of another type goes through str and comes back as an
  // empty text with the failure noted.
  if (!present(name)) return std::nullopt;
  return str(name);
}

bool Params::boolean(std::string_view name) {
  const auto raw = present(name);
  // An absent value equals neither literal, so it falls through to fail like any wrong text.
  if (raw == "true") return true;
  if (raw != "false") fail(name);
  return false;
}

bool Params::optBool(std::string_view name) { return present(name) ? boolean(name) : false; }

std::int64_t Params::optInt(std::string_view name, std::int64_t fallback) {
  const auto raw = present(name);
  if (!raw) return fallback;
  const auto value = ParseDecimal(*raw);
  if (!value) {
    fail(name);
    return fallback;
  }
  return *value;
}

std::optional<RawMembers> Params::optObject(std::string_view name) {
  const auto raw = present(name);
  if (!raw) return std::nullopt;
  if (raw->starts_with('{')) {
    // ParseMembers' own error is dropped; the caller learns only the parameter's name.
    if (auto members = ParseMembers(*raw)) return std::move(*members);
  }
  fail(name);
  return RawMembers{};
}

base::Status Params::err() const {
  if (bad_.empty()) return base::Ok();
  return base::Fail(BadParams(bad_));
}

}  // namespace trelm::uibridge
