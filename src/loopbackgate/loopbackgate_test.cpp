/*
 * Exercises the gate with hand-built requests and no server. A valid request is made from the
 * gate's own token, each case spoils one part of it, and the refusal's status and body show which
 * check stopped it.
 */
#include "loopbackgate/loopbackgate.h"

#include <gtest/gtest.h>

namespace trelm::loopbackgate {
namespace {

constexpr const char* kAddr = "127.0.0.1:48123";

// Passes all the checks when the gate is bound to the same host and no origin is required.
base::http::Request PageRequest(const Gate& gate, std::string host = kAddr) {
  base::http::Request request;
  request.host = std::move(host);
  request.raw_query = "t=" + gate.Token();
  return request;
}

struct Refusal {
  int status;
  std::string body;
};

// Nothing means the request was allowed.
std::optional<Refusal> Check(const Gate& gate, const base::http::Request& request, bool require_origin) {
  base::http::Response refusal;
  if (gate.Allow(refusal, request, require_origin)) return std::nullopt;
  return Refusal{refusal.status, refusal.body};
}

TEST(LoopbackGate, TokenIsUrlSafeAndFresh) {
  Gate a = New();
  Gate b = New();
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(a.Token().size(), 43u);
  EXPECT_EQ(a.Token().find_first_of("+/="), std::string::npos);
  EXPECT_NE(a.Token(), b.Token());
}

TEST(LoopbackGate, ChecksHostOriginAndTokenInOrder) {
  Gate gate = New();
  gate.BindTo(kAddr);
  std::string token = gate.Token();

  // Starts each case from a valid request, so that only the given change can cause a refusal.
  auto with = [&](auto change) {
    base::http::Request request = PageRequest(gate);
    change(request);
    return request;
  };
  // The Host and Origin cases carry a valid token, so their messages come from the earlier checks.
  // In "last char differs" the final character becomes B if it was A, and A otherwise, so it
  // cannot match by chance. The malformed pair must not stop the valid token beside it from being
  // found.
  struct Case {
    const char* name;
    base::http::Request request;
    bool require_origin;
    std::optional<std::string> refusal;
  } cases[] = {
      {"plain", PageRequest(gate), false, std::nullopt},
      {"localhost host", PageRequest(gate, "localhost:48123"), false, "unexpected Host\n"},
      {"missing origin", PageRequest(gate), true, "missing Origin\n"},
      {"same origin", with([&](auto& r) { r.headers.Set("Origin", std::string("http://") + kAddr); }), true,
       std::nullopt},
      {"foreign origin", with([](auto& r) { r.headers.Set("Origin", "http://evil.example"); }), false,
       "unexpected Origin\n"},
      {"last char differs",
       with([&](auto& r) { r.raw_query = "t=" + token.substr(0, 42) + (token[42] == 'A' ? "B" : "A"); }), false,
       "bad token\n"},
      {"one char short", with([&](auto& r) { r.raw_query = "t=" + token.substr(0, 42); }), false, "bad token\n"},
      {"a malformed neighbour pair", with([&](auto& r) { r.raw_query = "x=%zz&t=" + token; }), false, std::nullopt},
      {"no token", with([](auto& r) { r.raw_query.clear(); }), false, "bad token\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = Check(gate, c.request, c.require_origin);
    // Asserted first, because the expected text is dereferenced below.
    ASSERT_EQ(refusal.has_value(), c.refusal.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->status, 403);
      EXPECT_EQ(refusal->body, *c.refusal);
    }
  }
}

TEST(LoopbackGate, UnavailableWithoutTokenOrAddress) {
  // Has a token but no address, so even its own token is turned away with 503 and not 403.
  Gate unbound = New();
  auto refusal = Check(unbound, PageRequest(unbound), false);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 503);

  // The opposite case: an address is bound, but the failed random source left no token.
  Gate broken = New([](size_t) { return std::optional<std::string>(); });
  broken.BindTo(kAddr);
  EXPECT_TRUE(broken.Token().empty());
  refusal = Check(broken, PageRequest(broken), false);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 503);
  EXPECT_EQ(refusal->body, "leak check gate unavailable\n");
}

}  // namespace
}  // namespace trelm::loopbackgate
