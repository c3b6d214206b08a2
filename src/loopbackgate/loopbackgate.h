// The access check of the one-shot page the leak check serves on a loopback port: only
// the browser tab the program opened (same host, same origin, secret token) may use it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace trelm::loopbackgate {

// Returns n random bytes, or nothing when the source failed.
using RandomSource = std::function<std::optional<std::string>(size_t)>;

class Gate {
 public:
  // Records the "host:port" the page server listens on; called once before serving.
  void BindTo(std::string address) { addr_ = std::move(address); }
  const std::string& Token() const { return token_; }

  // True when the request may proceed; otherwise refusal holds the plain-text answer.
  bool Allow(base::http::Response& refusal, const base::http::Request& request, bool require_origin) const;

 private:
  friend Gate New(const RandomSource& random);
  std::string token_;
  std::string addr_;
};

// A gate with a fresh 43-character token, or with none (refusing everything) when the
// random source fails.
Gate New(const RandomSource& random = {});

}  // namespace trelm::loopbackgate
