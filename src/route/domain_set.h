// A set of domain suffixes: a name matches when it or one of its parent domains is in
// the set. A lookup costs one hash probe per label of the queried name, whatever the
// size of the set.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trelm::route {

class DomainSet {
 public:
  DomainSet() = default;

  // The name (one trailing dot dropped, case folded) or a parent suffix is stored.
  // An empty name never matches.
  bool Match(std::string_view domain) const;
  // The rule text that produced the longest matching suffix, as written (trimmed,
  // letter case and any "*." kept).
  std::optional<std::string> MatchRule(std::string_view domain) const;

  size_t Size() const { return rules_.size(); }

 private:
  friend DomainSet NewDomainSet(const std::vector<std::string>& patterns);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // The stored suffix matching the name, with its rule text.
  const std::string* Find(std::string_view domain) const;

  // suffix -> first rule text that produced it
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> rules_;
};

// Each pattern is trimmed and lower-cased and loses a leading "*."; blank patterns and
// those beginning with "#" are skipped. "*.example.com" and "example.com" store the
// same suffix, which matches the bare name and every subdomain. A trailing dot stays
// part of the suffix (so such a pattern matches nothing).
DomainSet NewDomainSet(const std::vector<std::string>& patterns);

}  // namespace trelm::route
