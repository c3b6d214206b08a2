// Signed management over the LAN API: a phone fetches a single-use nonce, then posts one action
// signed with its key (ECDSA P-256, SHA-256, DER) over a text that binds the router id, the
// nonce, the action and its argument.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "guardian/lan/trust_store.h"

namespace trelm::guardian::lan {

// The body of "/lan/v1/manage".
struct LANManageRequest {
  std::string Action;
  std::string Arg;
  std::string Nonce;
  std::string KeyID;
  std::string Sig;
};

// The first JSON object of the body's first 4096 bytes, unknown keys refused; what follows it
// is ignored.
base::Result<LANManageRequest> DecodeManageRequest(std::string_view body);

// "trelm-lan/1", the router id, the nonce, the action and the argument, one line each, with no
// line feed after the argument.
std::string SignedText(std::string_view router_id, std::string_view nonce, std::string_view action,
                       std::string_view arg);

// Whether sig (standard base64 of a DER signature) is the entry's P-256 key's signature of
// the SHA-256 of text; any failure on the way is a bad signature.
bool VerifyLANSignature(std::string_view text, std::string_view sig, const LanTrustEntry& entry);

}  // namespace trelm::guardian::lan
