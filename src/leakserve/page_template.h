// The leak-check page as a template: placeholders "{{.Name}}" filled with escaping that
// follows where they stand. Inside a script element a text becomes a quoted JavaScript
// string and a script value is inserted as it is; elsewhere a text is HTML-escaped and a
// script value is refused when the template is parsed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "leakcheck/records.h"

namespace trelm::leakserve {

struct PageData {
  std::string Token;
  leakcheck::EndpointDisclosure Endpoints;
  std::string ChecksJSON;  // a script value: the check outline
  std::string Lang;        // "en", "zh-Hans" or empty
  std::string TitlesJSON;  // a script value: English title to Chinese title
};

class PageTemplate {
 public:
  // Fails on an unknown placeholder, an unclosed one, or a script value outside a script.
  static base::Result<PageTemplate> Parse(std::string_view text);
  std::string Execute(const PageData& data) const;

 private:
  struct Piece {
    std::string literal;  // text before the placeholder
    std::string name;     // empty for the tail
    bool inScript = false;
  };
  std::vector<Piece> pieces_;
};

// The page's own text, one self-contained HTML document.
std::string_view PageHTML();

}  // namespace trelm::leakserve
