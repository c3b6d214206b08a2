// Report texts in English or Simplified Chinese. A finding keeps its summary as
// sentences (an English format text and its arguments), so a finished report can
// be rendered again in the other language; a text without a translation stays English.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "leakcheck/report.h"

namespace trelm::leakcheck {

// "en" or "zh-Hans".
using Lang = std::string;

// "zh-Hans" for Chinese tags of the simplified script; "en" for everything else,
// traditional script and regions included (there is no traditional table).
Lang ParseLang(std::string_view tag);

// The report with titles and summaries in `lang`; evidence, counts and endpoints
// stay English. A finding read back without its sentences keeps its summary.
Report Localize(Report report, const Lang& lang);

// English check title to translated title, one per outline row; empty for "en".
std::map<std::string, std::string> TitleTranslations(const Lang& lang);

// The translation table in its order: (English key, Simplified Chinese text).
const std::vector<std::pair<std::string, std::string>>& ZhHansRows();

namespace detail {

// Replaces the finding's sentences by one; the summary is rendered again in English.
void Say(Finding& f, std::string key, std::vector<std::string> args = {});
// Appends one sentence; the summary is rendered again in English.
void Also(Finding& f, std::string key, std::vector<std::string> args = {});

// The key with each "%s" taken by the next argument; without arguments the key as
// it is, so a percent sign in a plain sentence survives.
std::string Render(std::string_view key, const std::vector<std::string>& args);
std::string RenderSentences(const std::vector<Sentence>& sentences, const Lang& lang);

}  // namespace detail

}  // namespace trelm::leakcheck
