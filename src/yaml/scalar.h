// How scalars read: the core-schema resolution of plain scalars (null, booleans,
// integers, floats, strings), and how a text must be written to read back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "yaml/node.h"

namespace trelm::yaml {

// Short tags as messages print them.
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kSeqTag = "!!seq";
inline constexpr std::string_view kMapTag = "!!map";

// "tag:yaml.org,2002:str" -> "!!str"; other tags unchanged.
std::string ShortTag(std::string_view tag);

// The tag a plain scalar's text resolves to: "!!null" for "", "~", "null", "Null",
// "NULL"; "!!bool" for true/True/TRUE/false/False/FALSE; "!!int" for decimal, 0x, 0o,
// 0b and legacy 0777 octal integers with optional sign and "_" separators; "!!float"
// for decimal floats and .inf/.nan forms; "!!str" otherwise.
std::string_view ResolvePlain(std::string_view text);

// The tag a node reads as: its explicit tag, "!!str" for quoted and block scalars, the
// plain resolution otherwise, "!!seq" / "!!map" for collections.
std::string ResolvedTag(const Node& node);

// Booleans as a bool target accepts them: the core forms above plus, for YAML 1.1
// compatibility, y/Y/yes/Yes/YES/on/On/ON and n/N/no/No/NO/off/Off/OFF.
std::optional<bool> ParseBool(std::string_view text);
std::optional<std::int64_t> ParseInt(std::string_view text);
std::optional<std::uint64_t> ParseUint(std::string_view text);
std::optional<double> ParseFloat(std::string_view text);

// True when text written plain would not read back as the same string (in a flow
// collection when in_flow): empty, surrounding blanks, another type ("123", "yes",
// "null"), an indicator first ("*.x", "&", "!", "-", "#", "'"...), ": " or " #" inside,
// a line break or control character.
bool NeedsQuotes(std::string_view text, bool in_flow = false);
// 'text' with quotes doubled; double-quoted instead when text holds a line break or
// a control character.
std::string SingleQuote(std::string_view text);
// "text" with \\, \", \n, \t, \r and \xNN / \uNNNN escapes for control characters.
std::string DoubleQuote(std::string_view text);
// text as a scalar that reads back as the string text: plain when possible, else quoted.
std::string ScalarText(std::string_view text, bool in_flow = false);

}  // namespace trelm::yaml
