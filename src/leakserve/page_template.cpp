/*
 * Cuts a text with placeholders into pieces once and then fills it with values as often as needed.
 * Parse checks each name against kFields and notes whether its place lies inside a script; Execute
 * walks the pieces in order and lets that note and the field's kind choose between raw, quoted and
 * HTML-escaped output. Refusals happen in Parse, so Execute has no way to report a failure.
 */
#include "leakserve/page_template.h"

#include <array>

#include "base/json_writer.h"

namespace trelm::leakserve {
namespace {

// A scriptValue goes into the page unescaped, so whoever fills it must supply finished JavaScript.
struct field {
  std::string_view name;
  bool scriptValue;
};

// A name added here needs its line in valueOf too, which returns Lang for a name it does not list.
constexpr std::array<field, 8> kFields{{
    {".Token", false},
    {".Endpoints.EchoV4", false},
    {".Endpoints.EchoV6", false},
    {".Endpoints.STUN", false},
    {".Endpoints.Trace", false},
    {".ChecksJSON", true},
    {".TitlesJSON", true},
    {".Lang", false},
}};

const field* find(std::string_view name) {
  for (const auto& f : kFields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Inside a script element when the last "<script" before `at` has no "</script" after it.
bool inScript(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, at);
  // The match is case-sensitive, so "<SCRIPT" would not count.
  const std::size_t open = before.rfind("<script");
  if (open == std::string_view::npos) return false;
  const std::size_t close = before.rfind("</script");
  return close == std::string_view::npos || close < open;
}

std::string htmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view valueOf(const PageData& d, std::string_view name) {
  if (name == ".Token") return d.Token;
  if (name == ".Endpoints.EchoV4") return d.Endpoints.EchoV4;
  if (name == ".Endpoints.EchoV6") return d.Endpoints.EchoV6;
  if (name == ".Endpoints.STUN") return d.Endpoints.STUN;
  if (name == ".Endpoints.Trace") return d.Endpoints.Trace;
  if (name == ".ChecksJSON") return d.ChecksJSON;
  if (name == ".TitlesJSON") return d.TitlesJSON;
  return d.Lang;
}

}  // namespace

base::Result<PageTemplate> PageTemplate::Parse(std::string_view text) {
  PageTemplate t;
  std::size_t from = 0;
  for (std::size_t open = text.find("{{"); open != std::string_view::npos; open = text.find("{{", from)) {
    const std::size_t close = text.find("}}", open);
    if (close == std::string_view::npos) return base::Fail(base::Errorf("unclosed placeholder at byte {}", open));
    // Leaves out both pairs of braces: with "{{.Lang}}" at 0 the closing pair is at 7, which gives
    // the five characters ".Lang".
    const std::string_view name = text.substr(open + 2, close - open - 2);
    const field* f = find(name);
    if (f == nullptr) return base::Fail(base::Errorf("unknown placeholder {{{{{}}}}}", name));
    const bool script = inScript(text, open);
    if (f->scriptValue && !script) return base::Fail(base::Errorf("{} outside a script", name));
    t.pieces_.push_back({std::string(text.substr(from, open - from)), std::string(name), script});
    from = close + 2;
  }
  // The tail is stored even when it is empty; its empty name tells Execute to write the literal
  // and nothing else.
  t.pieces_.push_back({std::string(text.substr(from)), "", false});
  return t;
}

std::string PageTemplate::Execute(const PageData& data) const {
  std::string out;
  for (const auto& piece : pieces_) {
    out += piece.literal;
    if (piece.name.empty()) continue;
    const std::string_view value = valueOf(data, piece.name);
    if (find(piece.name)->scriptValue) {
      out += value;
    } else if (piece.inScript) {
      // The quotes come with the value, so the page must not put its own around the placeholder.
      out += base::json::QuoteString(value, true);
    } else {
      out += htmlEscaped(value);
    }
  }
  return out;
}

}  // namespace trelm::leakserve
