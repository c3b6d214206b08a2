/*
 * Answers the LAN API's nonce and management requests. ServeManage takes a request through fixed
 * gates: decode, spend the nonce, find the signer, verify the signature, record the nonce under
 * the signer's key, check the role. Only then does ManageAction act, through the callbacks and the
 * trust store in parts_. The nonce book is the state shared between requests, and its three
 * wrappers each hold mu_ for one call.
 */
#include "guardian/lan/management.h"

#include <cstring>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/url.h"
#include "guardian/api/replies.h"
#include "guardian/lan/lan_api.h"

namespace trelm::guardian::lan {
namespace http = base::http;
namespace json = base::json;

namespace {

// A longer body is cut, not refused outright: an object that closes within the limit is still
// accepted, while one that runs past it fails to parse.
constexpr std::size_t kMaxManageBody = 4096;
// Only reported in the add_manager reply. The callback is not passed this number, so the two have
// to be kept in step.
constexpr auto kAddManagerWindowSeconds = 120;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// An elliptic-curve key may be on another curve, so the group name is compared as well; prime256v1
// is OpenSSL's name for P-256.
bool IsP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof(group), &length) != 1) return false;
  return std::strcmp(group, "prime256v1") == 0;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

base::Result<LANManageRequest> DecodeManageRequest(std::string_view body) {
  std::istringstream in{std::string(body.substr(0, kMaxManageBody))};
  nlohmann::json value;
  try {
    // The stream form reads one value and leaves whatever follows it unread.
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
  if (!value.is_object()) return base::Fail(base::Error("not a JSON object"));
  LANManageRequest request;
  const std::pair<const char*, std::string*> fields[] = {{"action", &request.Action}, {"arg", &request.Arg},
                                                         {"nonce", &request.Nonce},   {"key_id", &request.KeyID},
                                                         {"sig", &request.Sig}};
  for (const auto& [key, field] : value.items()) {
    const auto known = std::ranges::find_if(fields, [&](const auto& f) { return key == f.first; });
    if (known == std::end(fields)) return base::Fail(base::Errorf("json: unknown field {}", base::Quote(key)));
    // A null counts like an absent key and leaves the field empty. A missing nonce is thus refused
    // later, by ConsumeNonce, not here.
    if (field.is_null()) continue;
    if (!field.is_string()) return base::Fail(base::Errorf("json: field {} is not a string", key));
    *known->second = field.get<std::string>();
  }
  return request;
}

std::string SignedText(std::string_view router_id, std::string_view nonce, std::string_view action,
                       std::string_view arg) {
  return fmt::format("trelm-lan/1\n{}\n{}\n{}\n{}", router_id, nonce, action, arg);
}

bool VerifyLANSignature(std::string_view text, std::string_view sig, const LanTrustEntry& entry) {
  auto spki = base::kBase64Std.Decode(entry.Key);
  auto der = base::kBase64Std.Decode(sig);
  if (!spki || !der) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(spki->data());
  std::unique_ptr<EVP_PKEY, PKeyFree> key(d2i_PUBKEY(nullptr, &bytes, static_cast<long>(spki->size())));
  // d2i_PUBKEY moves bytes past what it read, so comparing it with the end refuses a key followed
  // by extra data.
  if (!key || bytes != reinterpret_cast<const unsigned char*>(spki->data()) + spki->size() || !IsP256(key.get())) {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> md(EVP_MD_CTX_new());
  // EVP_DigestVerify hashes the text itself and returns 1 for a match, 0 or a negative number
  // otherwise. Comparing with 1 keeps an error from passing as true.
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

std::string LanAPI::IssueNonce(const std::string& key_id) {
  const auto now = clock().SteadyNow();
  std::lock_guard lock(mu_);
  return nonces_.Issue(key_id, now);
}

bool LanAPI::ConsumeNonce(const std::string& key_id, const std::string& nonce) {
  const auto now = clock().SteadyNow();
  std::lock_guard lock(mu_);
  return nonces_.Spend(key_id, nonce, now);
}

bool LanAPI::ProveNonce(const std::string& key_id, const std::string& nonce) {
  const auto now = clock().SteadyNow();
  std::lock_guard lock(mu_);
  return nonces_.Prove(key_id, nonce, now);
}

http::Response LanAPI::ServeNonce(const http::Request& request) {
  // A signer that names itself gets a nonce only it can spend; without a name, any signer can.
  const std::string key_id = base::ParseQueryLenient(request.raw_query).Get("key_id");
  // A name without a trust entry is refused before a nonce is made.
  if (!key_id.empty() && !parts_.trust->Find(key_id).second) return CodeReply(403, "lan_not_trusted");
  return GuardianJSON(200, json::Object().Add("nonce", IssueNonce(key_id)));
}

http::Response LanAPI::ServeManage(const base::Context& ctx, const http::Request& request) {
  auto decoded = DecodeManageRequest(request.body);
  if (!decoded) return CodeReply(400, "lan_bad_request");
  const LANManageRequest& req = *decoded;
  // SignedText separates its parts by line feeds. Without this check, action "a\nb" with argument
  // "c" and action "a" with argument "b\nc" would give the same signed text, and one signature
  // would fit both.
  if (HasLineBreak(req.Action) || HasLineBreak(req.Arg) || HasLineBreak(req.Nonce) || HasLineBreak(req.KeyID)) {
    return CodeReply(400, "lan_bad_request");
  }
  // Spent before the signer is looked up, so a request refused further down has used up its nonce
  // and a retry needs a new one. The lock is not held during the signature check; a second request
  // with the same nonce already fails here.
  if (!ConsumeNonce(req.KeyID, req.Nonce)) return CodeReply(403, "lan_nonce_invalid");
  auto [signer, trusted] = parts_.trust->Find(req.KeyID);
  if (!trusted) {
    base::Log("guardian_lan_manage_rejected reason=not_trusted key={} action={}", base::Quote(req.KeyID),
              base::Quote(req.Action));
    return CodeReply(403, "lan_not_trusted");
  }
  if (!VerifyLANSignature(SignedText(RouterID(), req.Nonce, req.Action, req.Arg), req.Sig, signer)) {
    base::Log("guardian_lan_manage_rejected reason=bad_signature key={} action={}", base::Quote(req.KeyID),
              base::Quote(req.Action));
    return CodeReply(403, "lan_bad_signature");
  }
  // Has to follow the signature check: otherwise requests that merely name a key could fill its
  // book of 64, and its real requests would be refused until entries expire. A full book refuses
  // even a correctly signed request.
  if (!ProveNonce(req.KeyID, req.Nonce)) return CodeReply(403, "lan_nonce_invalid");
  // Status is open to each trusted role. The role is checked before the action is known to exist,
  // so a signer who is not a manager gets 403, not 400, for an unknown action.
  if (req.Action != "status" && signer.Role != kRoleManager) return CodeReply(403, "lan_forbidden_role");
  return ManageAction(ctx, req.Action, req.Arg, signer);
}

http::Response LanAPI::ManageAction(const base::Context& ctx, const std::string& action, const std::string& arg,
                                    const LanTrustEntry& signer) {
  const std::string key = signer.KeyID;
  const std::string name = base::Quote(signer.Name);
  if (action == "status") return ServeManageStatus(signer);
  if (action == "mode") {
    // Checked before it is logged, so arg can go into the log unquoted, unlike the server action's
    // free text.
    if (arg != "tunnel" && arg != "direct") return CodeReply(400, "lan_bad_request");
    // Logged before the attempt: a failed change leaves this line and the failure line after it.
    base::Log("guardian_lan_mutation action=mode arg={} key={} name={}", arg, key, name);
    if (auto set = parts_.set_mode(ctx, arg == "tunnel"); !set) {
      base::Log("guardian_lan_mutation_failed action=mode arg={} key={} err={}", arg, key, set.error().message());
      return CodeReply(500, "lan_mode_failed");
    }
    return GuardianJSON(200, json::Object().Add("mode", arg));
  }
  if (action == "remove") {
    auto removed = parts_.trust->Remove(arg);
    // Two levels of result: an error means the store could not be updated (500), a false value
    // that no entry had this key (404). Only an actual removal is logged.
    if (!removed) return CodeReply(500, "lan_trust_write_failed");
    if (!*removed) return CodeReply(404, "lan_unknown_key");
    base::Log("guardian_lan_mutation action=remove arg={} key={} name={}", arg, key, name);
    return GuardianJSON(200, json::Object().Add("removed", arg));
  }
  // Without a switch flag or a callback, the action falls through to lan_unknown_action at the
  // end; add_manager does the same without its callback.
  if (action == "server" && parts_.switch_flag != nullptr && parts_.switch_server) {
    // One token is shared by this function and the hook below, so the flag stays taken after the
    // return. A flag already taken is answered with 409 at once, without waiting.
    auto flag = std::make_shared<SwitchToken>(parts_.switch_flag->TryTake());
    if (!flag->held()) return CodeReply(409, "servers_switch_busy");
    base::Log("guardian_lan_mutation action=server arg={} key={} name={}", base::Quote(arg), key, name);
    http::Response reply = parts_.switch_server(ctx, arg, "lan_key=" + key);
    // The flag is handed back once the reply is written, on the thread that wrote it (or
    // wherever the reply is dropped, when it never is).
    reply.after_reply = [flag, earlier = std::move(reply.after_reply)] {
      // A hook that switch_server set itself runs first, while the flag is still held.
      if (earlier) earlier();
      flag->Release();
    };
    return reply;
  }
  if (action == "add_manager" && parts_.allow_next_manager_to_coexist) {
    parts_.allow_next_manager_to_coexist();
    base::Log("guardian_lan_mutation action=add_manager key={} name={}", key, name);
    return GuardianJSON(200, json::Object().Add("window_seconds", kAddManagerWindowSeconds));
  }
  return CodeReply(400, "lan_unknown_action");
}

http::Response LanAPI::ServeManageStatus(const LanTrustEntry& signer) {
  json::Object status;
  status.Add("you", ToJson(signer.Public()));
  json::Array servers;
  std::string current;
  // Neither list is required: if the servers or the trust entries cannot be read, or there is no
  // server callback, the reply is still a 200 with an empty array in that place.
  if (parts_.list_servers) {
    if (auto listed = parts_.list_servers()) {
      servers = json::ArrayOf(listed->names);
      current = listed->current;
    }
  }
  status.Add("servers", std::move(servers));
  status.AddOmitEmpty("current", current);
  json::Array trusted;
  if (auto entries = parts_.trust->List()) {
    trusted = json::ArrayOf(*entries, [](const LanTrustEntry& e) { return ToJson(e.Public()); });
  }
  status.Add("trusted", std::move(trusted));
  return GuardianJSON(200, status);
}

}  // namespace trelm::guardian::lan
