/*
 * Seals the configuration's rules and puts them in the sync store, one pass per tick. A pass goes
 * from cheap checks to costly ones: protection, back-off, the file's modification time, then
 * parsing, the digest and the network. Two memories stop repeats: lastMod_ within the process, and
 * the state file's digest per blob identifier across restarts. The members are changed without a
 * lock, so passes on one pusher must not overlap.
 */
#include "guardian/fleet/policy_pusher.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/time_text.h"
#include "config/config.h"
#include "guardian/match/running_server.h"
#include "policysync/policy.h"

namespace trelm::guardian {
namespace {

constexpr std::size_t kMaxStateBytes = std::size_t{1} << 20;

// Seconds and nanoseconds joined in one integer, so two saves within the same second still differ.
// A path that cannot be examined gives nullopt, which pass treats as nothing to do.
std::optional<std::int64_t> ModTimeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Every rule's direct and proxy patterns, in order; addresses, egress rules and the
// fleet's shared rules stay on the Mac.
policysync::Policy PolicyOf(const config::Config& config) {
  // version and updated_at stay unset here; pass fills them in after taking the digest.
  policysync::Policy policy{.global = config.global};
  for (const auto& rule : config.rules) {
    policy.direct.insert(policy.direct.end(), rule.direct.begin(), rule.direct.end());
    policy.proxy.insert(policy.proxy.end(), rule.proxy.begin(), rule.proxy.end());
  }
  return policy;
}

}  // namespace

namespace detail {

// One failure skips the loop and gives 60 s, three give 240 s. Seven double to 3840 s and are cut
// to 3600 s. The loop ends once the cap is reached, so a large count cannot overflow the wait.
base::Duration policySyncBackoff(int failures) {
  base::Duration wait = kPolicySyncTick;
  for (int i = 1; i < failures && wait < policySyncMaxBackoff; ++i) wait *= 2;
  return std::min(wait, policySyncMaxBackoff);
}

// An empty result costs one repeated push, as pass then finds no digest to compare with.
std::map<std::string, std::string> loadPolicySyncState(const std::string& path) {
  auto text = base::ReadFileLimited(path, kMaxStateBytes);
  if (!text) return {};
  nlohmann::json tree;
  auto fields = base::json::ParseFields(*text, "policySyncState", tree);
  if (!fields) return {};
  auto pushed = fields->Get<std::map<std::string, std::string>>("pushed");
  return pushed ? std::move(*pushed) : std::map<std::string, std::string>{};
}

base::Status savePolicySyncState(const std::string& path, const std::map<std::string, std::string>& pushed) {
  base::json::Object map = base::json::Map();
  // std::map iterates in key order, so equal maps are written as equal bytes.
  for (const auto& [id, digest] : pushed) map.Add(id, digest);
  auto text = base::json::Encode(base::json::Object().Add("pushed", std::move(map)));
  if (!text) return base::Fail(text.error());
  // Written whole through a temporary file, so a crash mid-write leaves the old map.
  return base::WriteFileAtomic(path, *text, {.mode = 0600});
}

}  // namespace detail

policyPusher::policyPusher(PolicyPusherOptions options) : options_(std::move(options)) {}

void policyPusher::Run(const base::Context& ctx) {
  base::Ticker ticker(*options_.clock, options_.tick);
  do {
    if (auto done = pass(ctx); !done) base::Log("guardian_policy_sync_failed err={}", done.error());
  } while (ticker.Wait(ctx));
  ticker.Stop();
}

// Ok means there is nothing to log, not that a push took place.
base::Status policyPusher::pass(const base::Context& ctx) {
  const bool on = options_.protection_on && options_.protection_on();
  const bool just_on = on && !wasProtected_;
  wasProtected_ = on;
  if (!on) return base::Ok();
  // Also true on the first protected pass, since wasProtected_ starts false. Forgetting lastMod_
  // makes the pass read the file again; the stored digest still prevents a needless push.
  if (just_on) {
    lastMod_.reset();
    retryAt_.reset();
  }
  if (retryAt_ && options_.clock->Now() < *retryAt_) return base::Ok();
  // Taken before the file is read: an edit landing in between has a newer time than the one
  // recorded, so the next pass picks it up.
  const auto modified = ModTimeOf(options_.config_path);
  if (!modified) return base::Ok();
  if (lastMod_ && *lastMod_ == *modified) return base::Ok();

  auto text = config::ReadFile(options_.config_path);
  if (!text) return base::Fail(text.error());
  auto config = config::Parse(*text, options_.config_path);
  // This return and the next two leave lastMod_ alone, so a later tick tries the same file again.
  if (!config) return base::Ok();
  auto keys = policysync::Derive(config->server);
  if (!keys) return base::Ok();
  if (tunnelLeadsElsewhere(ctx, *config)) return base::Ok();

  policysync::Policy policy = PolicyOf(*config);
  // Must come before version and updated_at are set, or the digest would change with the clock and
  // unchanged rules would go out again.
  const std::string digest = policysync::Digest(policy);
  auto pushed = detail::loadPolicySyncState(options_.state_path);
  if (auto found = pushed.find(keys->BlobID); found != pushed.end() && found->second == digest) {
    lastMod_ = modified;
    return base::Ok();
  }
  const auto now = options_.clock->Now();
  policy.version = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  policy.updated_at = base::FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(now));
  auto blob = policysync::Seal(*keys, policy);
  if (!blob) return base::Fail(blob.error());
  if (auto put = putBlob(ctx, options_.dial, keys->BlobID, *blob); !put) return failedPut(put.error());

  failures_ = 0;
  retryAt_.reset();
  lastErr_.clear();
  // Recorded only after the put succeeded. If the save fails, lastMod_ still holds back a repeat
  // here, but a restarted pusher would send these rules again.
  pushed[keys->BlobID] = digest;
  (void)detail::savePolicySyncState(options_.state_path, pushed);
  lastMod_ = modified;
  base::Log("guardian_policy_sync_pushed blob={}… version={} direct={} proxy={}",
            keys->BlobID.substr(0, 8), policy.version, policy.direct.size(), policy.proxy.size());
  return base::Ok();
}

// Unknown is not elsewhere: with no Core state or no configured server to match, the push
// goes as it always did.
bool policyPusher::tunnelLeadsElsewhere(const base::Context& ctx, const config::Config& config) const {
  if (!options_.running_state) return false;
  const coreapi::RuntimeState runtime = options_.running_state(ctx);
  const auto running =
      RunningServerForTransport(config.servers, config.udp.mode, runtime.ServerHost, runtime.TransportDigest);
  const auto current = config.CurrentServer();
  return running && current && running->name != current->name;
}

// Counts the failure before computing the wait, so the first one waits 60 s. A repeated message
// returns Ok, which keeps Run from logging it; a successful push clears lastErr_, so the same
// failure is reported afresh afterwards.
base::Status policyPusher::failedPut(const base::Error& err) {
  failures_ += 1;
  retryAt_ = options_.clock->Now() + detail::policySyncBackoff(failures_);
  if (err.message() == lastErr_) return base::Ok();
  lastErr_ = err.message();
  return base::Fail(err);
}

}  // namespace trelm::guardian
