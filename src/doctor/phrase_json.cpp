// Reading a phrase back from its JSON form.
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "doctor/phrase.h"

namespace trelm::doctor {
namespace {

// Declared ahead because phrases and arguments read each other recursively.
base::Result<Phrase> PhraseFrom(const nlohmann::json& value);

base::Result<PhraseArg> ArgFrom(const nlohmann::json& value) {
  if (value.is_object()) {
    auto nested = PhraseFrom(value);
    if (!nested) return base::Fail(nested.error());
    return PhraseArg::Of(std::move(*nested));
  }
  // Null still takes up a position, so the arguments after it keep their indexes.
  if (value.is_null()) return PhraseArg::Of(std::string());
  // Numbers are refused too: Say turns them into decimal text, so ToJson writes "7" and never a
  // bare 7.
  if (!value.is_string()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into a phrase argument", base::json::detail::KindName(value)));
  }
  return PhraseArg::Of(value.get<std::string>());
}

// The reader caps nesting, so this recursion is bounded by the text's own depth limit.
base::Result<Phrase> PhraseFrom(const nlohmann::json& value) {
  if (!value.is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into a phrase", base::json::detail::KindName(value)));
  }
  Phrase phrase;
  // A missing or null key is accepted and leaves the key empty, so "{}" reads as the empty phrase.
  if (const auto key = value.find("key"); key != value.end() && !key->is_null()) {
    if (!key->is_string()) return base::Fail(base::Error("json: phrase key is not a string"));
    phrase.Key = key->get<std::string>();
  }
  const auto args = value.find("args");
  if (args == value.end() || args->is_null()) return phrase;
  if (!args->is_array()) return base::Fail(base::Error("json: phrase args is not an array"));
  for (const nlohmann::json& arg : *args) {
    auto read = ArgFrom(arg);
    // The first unreadable argument refuses the whole phrase; dropping it instead would shift the
    // later indexes.
    if (!read) return base::Fail(read.error());
    phrase.Args.push_back(std::move(*read));
  }
  return phrase;
}

}  // namespace

// Malformed text fails in the parser, before any check of the phrase's shape.
base::Result<Phrase> ParsePhrase(std::string_view json_text) {
  auto tree = base::json::Parse(json_text);
  if (!tree) return base::Fail(tree.error());
  return PhraseFrom(*tree);
}

}  // namespace trelm::doctor
