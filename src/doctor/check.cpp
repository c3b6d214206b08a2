#include "doctor/check.h"

namespace trelm::doctor {

std::string Phrase::English() const {
  std::string out;
  for (std::size_t i = 0; i < Key.size(); ++i) {
    if (Key[i] == '{') {
      const std::size_t close = Key.find('}', i);
      if (close != std::string::npos && close > i + 1) {
        const std::string index = Key.substr(i + 1, close - i - 1);
        if (index.find_first_not_of("0123456789") == std::string::npos && index.size() < 4) {
          const std::size_t n = std::stoul(index);
          if (n < Args.size()) {
            out += Args[n];
            i = close;
            continue;
          }
        }
      }
    }
    out += Key[i];
  }
  return out;
}

Check Line(std::string name, std::string_view status, std::optional<Phrase> detail, std::optional<Phrase> hint) {
  Check check{.Name = std::move(name), .Status = std::string(status), .Detail = {}, .Hint = {},
              .DetailPhrase = std::move(detail), .HintPhrase = std::move(hint)};
  if (check.DetailPhrase) check.Detail = check.DetailPhrase->English();
  if (check.HintPhrase) check.Hint = check.HintPhrase->English();
  return check;
}

base::json::Object ToJson(const Phrase& phrase) {
  base::json::Array args;
  for (const std::string& arg : phrase.Args) args.emplace_back(arg);
  base::json::Object object;
  object.Add("key", phrase.Key);
  object.AddOmitEmpty("args", base::json::Value(std::move(args)));
  return object;
}

base::json::Object ToJson(const Check& check) {
  base::json::Object object;
  object.Add("name", check.Name);
  object.Add("status", check.Status);
  object.AddOmitEmpty("detail", check.Detail);
  object.AddOmitEmpty("hint", check.Hint);
  if (check.DetailPhrase) object.Add("detail_phrase", ToJson(*check.DetailPhrase));
  if (check.HintPhrase) object.Add("hint_phrase", ToJson(*check.HintPhrase));
  return object;
}

}  // namespace trelm::doctor
