// Small text helpers with the semantics the product's messages and parsers rely on
// (ASCII case folding, Unicode-unaware trimming of ASCII white space).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trelm::base {

// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);

bool IsSpace(char c);

// Removes leading and trailing Unicode white space as well (no-break space U+00A0,
// ideographic space U+3000, ...), for text pasted from chat applications.
std::string_view TrimUnicodeSpace(std::string_view text);

std::string ToLower(std::string_view text);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// Splits at every occurrence of sep; "" gives one empty piece, like Go's strings.Split.
std::vector<std::string_view> Split(std::string_view text, std::string_view sep);

// Splits around runs of white space, dropping empty pieces.
std::vector<std::string_view> Fields(std::string_view text);

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace trelm::base
