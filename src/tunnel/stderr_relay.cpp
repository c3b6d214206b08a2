/*
 * Redacts, shortens and folds the lines a child writes to standard error, then logs them under a
 * label. linkSecrets gathers the texts to hide, and startWithStderr gives them to a sink created
 * through the child's hook. In the sink each line is cleaned first, then stored and judged for
 * repetition under one mutex, and the resulting messages are logged after the mutex is released.
 * Counts of folded lines wait in the repeat table until the line's window has passed or the stream
 * is flushed.
 */
#include "tunnel/stderr_relay.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"

namespace trelm::tunnel::detail {
namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would match at every position and the loop would
// not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

void addWithDecoded(std::vector<std::string>& out, std::string_view text) {
  if (text.empty()) return;
  out.emplace_back(text);
  // Text that cannot be decoded is kept in its raw form only, and a decoding that changes nothing
  // is not added twice.
  if (auto decoded = base::QueryUnescape(text); decoded && *decoded != text) {
    out.push_back(std::move(*decoded));
  }
}

// "password" counts anywhere in the key and in any letter case, so "Obfs-Password" matches. The
// short forms must be the whole key, which keeps "bypass" out.
bool isPasswordKey(std::string_view key) {
  const std::string lower = base::ToLower(key);
  return lower.find("password") != std::string::npos || lower == "pass" || lower == "pwd";
}

}  // namespace

std::vector<std::string> linkSecrets(std::string_view link) {
  std::vector<std::string> secrets;
  // The whole link comes first because the sink replaces in this order: once a password inside it
  // was replaced, the full link would no longer match. It is also covered when parsing fails.
  addWithDecoded(secrets, link);
  auto url = base::ParseURL(link);
  if (!url) return secrets;
  if (url->user) {
    addWithDecoded(secrets, url->user->username);
    if (url->user->password) addWithDecoded(secrets, *url->user->password);
  }
  // The raw query, so that the values are kept as written as well as decoded.
  for (const auto& pair : base::Split(url->raw_query, "&")) {
    const auto equals = pair.find('=');
    if (equals == std::string::npos) continue;
    const auto key = base::QueryUnescape(pair.substr(0, equals));
    if (key && isPasswordKey(*key)) addWithDecoded(secrets, pair.substr(equals + 1));
  }
  return secrets;
}

std::string foldSummary(std::string_view line, int count) {
  return fmt::format("{} [同一行重复 {} 次已折叠]", line, count);
}

stderrSink::stderrSink(std::string label, const std::vector<std::string>& secrets,
                       const base::Clock& clock)
    : label_(std::move(label)), clock_(clock) {
  for (const auto& secret : secrets) {
    if (!base::TrimSpace(secret).empty()) secrets_.push_back(secret);
  }
}

// Redaction comes before the cut. A secret lying across the 512-byte limit would otherwise lose
// its end, no longer match, and leave its beginning in the line.
std::string stderrSink::clean(std::string_view raw) const {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string line(raw);
  for (const auto& secret : secrets_) replaceAll(line, secret, kRedactedSecret);
  if (line.size() > kStderrLineBytes) line.resize(kStderrLineBytes);
  return line;
}

void stderrSink::WriteLine(std::string_view raw) {
  std::string line = clean(raw);
  if (line.empty()) return;
  std::vector<std::string> messages;
  {
    std::lock_guard lock(mu_);
    recent_.push_back(line);
    if (recent_.size() > kRecentStderrLines) {
      recent_.erase(recent_.begin(), recent_.end() - kRecentStderrLines);
    }
    messages = admit(line);
  }
  logAll(messages);
}

std::vector<std::string> stderrSink::admit(const std::string& line) {
  const auto now = clock_.Now();
  if (auto it = repeats_.find(line); it != repeats_.end()) {
    repeatState& state = it->second;
    // The window runs from the last time the line was logged, not last seen, so a line that never
    // pauses still shows up once per window.
    if (now - state.lastLogged < kFoldWindow) {
      ++state.folded;
      return {};
    }
    const int count = state.folded;
    state.lastLogged = now;
    state.folded = 0;
    // The summary stands in for the current line, which is not counted in it: logged at 0 s and
    // repeated each second, the line has 59 folded copies when it returns at 60 s.
    return {count == 0 ? line : foldSummary(line, count)};
  }
  std::vector<std::string> out;
  // A full table first drops the entries whose window has passed, giving out their pending counts
  // so that none is lost.
  if (repeats_.size() >= kRememberedLines) {
    std::erase_if(repeats_, [&](const auto& entry) {
      if (now - entry.second.lastLogged < kFoldWindow) return false;
      if (entry.second.folded > 0) out.push_back(foldSummary(entry.first, entry.second.folded));
      return true;
    });
  }
  // With no room left the line is still logged but not remembered, so its repeats are not folded.
  if (repeats_.size() < kRememberedLines) repeats_.emplace(line, repeatState{now, 0});
  out.push_back(line);
  return out;
}

void stderrSink::Flush() {
  std::vector<std::string> summaries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [line, state] : repeats_) {
      if (state.folded > 0) summaries.push_back(foldSummary(line, state.folded));
    }
    repeats_.clear();
  }
  logAll(summaries);
}

std::vector<std::string> stderrSink::RecentStderr() const {
  std::lock_guard lock(mu_);
  return recent_;
}

void stderrSink::logAll(const std::vector<std::string>& messages) const {
  for (const auto& message : messages) base::Log("{}: {}", label_, message);
}

base::Result<std::shared_ptr<Runner>> startWithStderr(ChildCommand command, std::string label,
                                                      std::vector<std::string> secrets) {
  // The hook builds a new sink on each call, so the captured label and secrets are copied and stay
  // usable for a further call.
  command.stderr_hook = [label = std::move(label), secrets = std::move(secrets)] {
    return std::make_shared<stderrSink>(label, secrets);
  };
  return StartChild(command);
}

}  // namespace trelm::tunnel::detail
