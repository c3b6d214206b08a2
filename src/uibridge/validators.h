// The checks on texts the web panel hands on to a command line, an SSH target, a bundle
// path and a query string, where a stray dash, control byte or space would change meaning.
#pragma once

#include <string>
#include <string_view>

namespace trelm::uibridge {

// Not empty, not starting with "-", and no control character.
bool argumentOK(std::string_view text);
// Not empty, not starting with "-", at most 255 code points, no white space or control character.
bool sshTargetOK(std::string_view target);
// An absolute path of at most 4096 bytes naming a ".app" bundle (one trailing "/" allowed),
// without control characters.
bool bundlePathOK(std::string_view path);
// Every byte but letters, digits and ".-_:[]" as %XX with upper-case digits.
std::string explainQueryValue(std::string_view target);

}  // namespace trelm::uibridge
