// The deep test's texts rendered in a language: findings and closings again from their
// sentences, the offer reasons and the running steps from their codes.
#include "leakcheck/deep.h"

namespace trelm::leakcheck {
namespace {

// The English text is all the renderer is given besides the language, so rewording one can affect
// its translation.
struct codeText {
  std::string_view code;
  std::string_view text;
};

constexpr codeText kOfferReasons[] = {
    {"no_vpn",
     "The deep test checks whether your VPN leaks when it drops. No VPN is on right now, so there is nothing to "
     "test."},
    {"unknown_route", "trelm could not tell whether a VPN is carrying your traffic, so the deep test is off."},
    {"unsupported_os", "The deep test is only on macOS for now."},
    {"untrusted_binary",
     "The deep test needs trelm installed in a system location (for example by the installer); this copy could be "
     "changed by other programs."},
};

// Keyed by the same constants that name a window's test.
constexpr codeText kSteps[] = {
    {kDeepBaseline, "Looking at your normal traffic…"},
    {kDeepTunnelDrop, "Simulating a VPN dropout…"},
    {kDeepNetworkChange, "Simulating a network change…"},
};

// The array's size is deduced, so rows can be added to either table without keeping a count.
template <std::size_t N>
std::string lookUp(const codeText (&table)[N], std::string_view code, const Lang& lang) {
  for (const auto& row : table) {
    if (row.code == code) return detail::RenderSentences({{std::string(row.text), {}}}, lang);
  }
  // An unknown or empty code is no error; the caller gets an empty text.
  return "";
}

}  // namespace

// Works on its own copy and overwrites only the rendered fields. The sentences stay in place, so
// the result can be rendered again in another language.
DeepFinding LocalizeDeep(DeepFinding f, const Lang& lang) {
  f.Happened = detail::RenderSentences(f.happened, lang);
  f.Meaning = detail::RenderSentences(f.meaning, lang);
  f.Fix = detail::RenderSentences(f.fix, lang);
  return f;
}

// The link is left as it is, since it has no sentence to render.
DeepClosing LocalizeClosing(DeepClosing c, const Lang& lang) {
  c.Summary = detail::RenderSentences(c.summary, lang);
  c.Recommend = detail::RenderSentences(c.recommend, lang);
  return c;
}

std::string DeepOfferReason(std::string_view reason, const Lang& lang) { return lookUp(kOfferReasons, reason, lang); }

std::string DeepStepText(std::string_view step, const Lang& lang) { return lookUp(kSteps, step, lang); }

}  // namespace trelm::leakcheck
