/*
 * Turns a finding's sentences into text, English first and Chinese on request. Say and Also edit
 * the sentence list and store its English rendering at once; Localize later renders the same list
 * through the Chinese table, so no finished English text has to be parsed back. Lookups that miss
 * return their input, which leaves that sentence, title or argument in English.
 */
#include "leakcheck/texts.h"

#include <unordered_map>

#include "base/strings.h"

namespace trelm::leakcheck {

namespace {

constexpr std::string_view kZhHans = "zh-Hans";

const std::unordered_map<std::string, std::string>& ZhHans() {
  // Built on the first call and shared by later ones. Rows are assigned in order, so with a
  // repeated English key the last row would win.
  static const auto table = [] {
    std::unordered_map<std::string, std::string> map;
    for (const auto& [en, zh] : ZhHansRows()) map[en] = zh;
    return map;
  }();
  return table;
}

// Arguments that are themselves fixed English phrases with their own translation.
const std::unordered_map<std::string, std::string>& ZhHansFragments() {
  static const std::unordered_map<std::string, std::string> table{
      {"the exit country was not observed", "没有观测到出口所在国家"},
  };
  return table;
}

std::string Translated(const std::unordered_map<std::string, std::string>& table, const std::string& text) {
  auto found = table.find(text);
  return found == table.end() ? text : found->second;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

namespace detail {
namespace {

std::string RenderChinese(const Sentence& s) {
  std::vector<std::string> args;
  args.reserve(s.args.size());
  // Arguments go through the fragment table alone; an interface name or address has no entry there
  // and passes unchanged.
  for (const auto& arg : s.args) args.push_back(Translated(ZhHansFragments(), arg));
  return Render(Translated(ZhHans(), s.key), args);
}

}  // namespace
}  // namespace detail

Lang ParseLang(std::string_view tag) {
  const std::string t = base::ToLower(base::TrimSpace(tag));
  if (t != "zh" && !t.starts_with("zh-")) return "en";
  // Matched anywhere in the tag, so "zh-hant-cn" is traditional although its region suffix is not
  // in the list below.
  if (t.find("hant") != std::string::npos) return "en";
  for (std::string_view region : {"-tw", "-hk", "-mo"}) {
    if (EndsWith(t, region)) return "en";
  }
  return std::string(kZhHans);
}

namespace detail {

std::string Render(std::string_view key, const std::vector<std::string>& args) {
  if (args.empty()) return std::string(key);
  std::string out;
  size_t size = key.size();
  for (const auto& arg : args) size += arg.size();
  out.reserve(size);
  size_t next_arg = 0;
  size_t from = 0;
  // The search resumes in the key behind the last placeholder, so a "%s" inside an inserted
  // argument stays as text. Surplus placeholders stay in the output and surplus arguments are
  // dropped: "%s of %s" with {"3"} gives "3 of %s".
  for (size_t at = key.find("%s"); at != std::string_view::npos && next_arg < args.size(); at = key.find("%s", from)) {
    out.append(key.substr(from, at - from)).append(args[next_arg++]);
    from = at + 2;
  }
  out.append(key.substr(from));
  return out;
}

std::string RenderSentences(const std::vector<Sentence>& sentences, const Lang& lang) {
  const bool chinese = lang == kZhHans;
  std::string out;
  for (size_t i = 0; i < sentences.size(); ++i) {
    std::string rendered = chinese ? RenderChinese(sentences[i]) : Render(sentences[i].key, sentences[i].args);
    if (i == 0) {
      out = std::move(rendered);  // a one-sentence summary is not copied again
    } else {
      out.append(" ").append(rendered);
    }
  }
  return out;
}

void Say(Finding& f, std::string key, std::vector<std::string> args) {
  f.sentences.clear();
  Also(f, std::move(key), std::move(args));
}

void Also(Finding& f, std::string key, std::vector<std::string> args) {
  f.sentences.push_back({std::move(key), std::move(args)});
  f.Summary = RenderSentences(f.sentences, "en");
}

}  // namespace detail

Report Localize(Report report, const Lang& lang) {
  if (lang != kZhHans) return report;
  for (auto& f : report.Findings) {
    f.Title = Translated(ZhHans(), f.Title);
    // Without this check a finding that has only its summary would get an empty one.
    if (!f.sentences.empty()) f.Summary = detail::RenderSentences(f.sentences, lang);
  }
  return report;
}

std::map<std::string, std::string> TitleTranslations(const Lang& lang) {
  std::map<std::string, std::string> titles;
  if (lang != kZhHans) return titles;
  for (const auto& row : Outline()) {
    if (auto found = ZhHans().find(row.Title); found != ZhHans().end()) titles[row.Title] = found->second;
  }
  return titles;
}

}  // namespace trelm::leakcheck
