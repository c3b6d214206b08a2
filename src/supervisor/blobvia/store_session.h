// The requests of one relay to a sync store, over connections made by a given dial (through
// the relay tunnel's SOCKS5 port): one connection pool for the relay, so a batch reuses one
// connection; every request limited in time and in the reply body it reads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "hostnet/dialer.h"

namespace trelm::supervisor::detail {

// A reply body longer than the request allowed; nothing of it is returned.
inline const base::Sentinel errStoreReplyTooLarge{"the store's reply is larger than the relay reads"};

// (context) → a connection to the store.
using storeDialFn =
    std::function<base::Result<std::unique_ptr<hostnet::Conn>>(const base::Context&)>;

struct storeReply {
  int status = 0;
  std::string body;
};

class storeSession {
 public:
  // Requests go to "http://" + store_addr + path; each one within request_timeout and ctx.
  storeSession(const base::Context& ctx, storeDialFn dial, std::string store_addr,
               base::Duration request_timeout);
  // Closes the idle connections.
  ~storeSession();
  storeSession(const storeSession&) = delete;
  storeSession& operator=(const storeSession&) = delete;

  // method "GET", "PUT" (sends body) or "DELETE"; target the path with its query. A reply
  // body beyond max_body fails with errStoreReplyTooLarge; any status is a reply.
  base::Result<storeReply> Do(std::string_view method, const std::string& target,
                              const std::string& body, std::size_t max_body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trelm::supervisor::detail
