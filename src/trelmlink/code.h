// The trelm:// code: one or several share links packed into one opaque text that
// users pass to each other. The legacy "trelmlink://" prefix is still read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::trelmlink {

inline constexpr std::string_view kScheme = "trelm://";
inline constexpr std::string_view kLegacyScheme = "trelmlink://";

// The code carrying one link with its transport kind; the link is neither trimmed
// nor validated.
std::string Encode(std::string_view link);

// The empty text for no links, Encode for one, one code carrying all of them in order
// for more.
std::string EncodeMulti(const std::vector<std::string>& links);

// The links a code carries, in order (at least one on success). The code is not
// trimmed. Fails for another prefix, bad base64, bad JSON, another version, an
// unknown transport, a multi-server code, an enrollment code, or a carried text that
// is not a client link.
base::Result<std::vector<std::string>> DecodeAll(std::string_view code);

// The first link of DecodeAll.
base::Result<std::string> Decode(std::string_view code);

namespace detail {

// The code's payload bytes: the prefix removed and the rest base64url-decoded.
base::Result<std::string> payload(std::string_view code);

// The trimmed text, or the first link it carries when it is a code.
base::Result<std::string> bare(std::string_view text);

}  // namespace detail
}  // namespace trelm::trelmlink
