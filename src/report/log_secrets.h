// The one redaction of log text, used by every reader that shows or stores it (the Guardian's
// logs route, `trelm logs` in all its forms, the diagnostics archives, the agents' logs tool and
// problem reports): share links and codes are cut to their scheme, the user part of any other
// URL goes, a value after a secret-looking key word goes in every syntax a log holds (key=v,
// key: v, "key":"v", 'key': 'v'), so do authorisation headers and bearer or basic credentials,
// and the configured links' own passwords and keys go as literal texts wherever they stand;
// the user's home folder and login name become placeholders. Every pattern is linear in the
// line's length, so a hostile line costs what it weighs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace trelm::report {

inline constexpr std::string_view kRedacted = "<redacted>";
inline constexpr std::string_view kHomePlaceholder = "<home>";
inline constexpr std::string_view kUserPlaceholder = "<user>";
// Shorter literal secrets would hide ordinary words; more are not kept.
inline constexpr std::size_t kMinLiteralSecret = 4;
inline constexpr std::size_t kMaxLiteralSecrets = 256;
inline constexpr std::size_t kMaxLiteralSecretBytes = 4096;

class LogRedaction {
 public:
  // A text replaced wherever it appears; a blank, short or overlong one, or one past the
  // bound, is ignored.
  void AddSecret(std::string_view literal);
  // A person's home folder (not "/" or a system placeholder folder) and login name.
  void AddPerson(std::string_view home, std::string_view login);

  std::string Line(std::string_view line) const;
  // Line by line; the line breaks stay where they were.
  std::string Text(std::string_view text) const;

  std::size_t SecretCount() const;

 private:
  std::string Literals(std::string_view line) const;
  std::string People(std::string_view line) const;

  std::vector<std::string> secrets_;
  // One alternation of every literal, longest first, rebuilt when one is added.
  std::shared_ptr<const re2::RE2> literal_re_;
  std::vector<std::string> homes_;
  std::vector<std::string> logins_;
};

// The redaction without any machine's own texts.
std::string RedactSecrets(std::string_view line);

}  // namespace trelm::report
