// The HTTP client of a sync store, over connections made by a given dial (through a tunnel's
// SOCKS5 port): one connection pool per session, so a batch reuses one connection; every
// request limited in time and in the reply body it reads. The Core's relay and the
// Guardian's blob transport share it.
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

namespace trelm::syncstore {

// A reply body longer than the request allowed; nothing of it is returned.
inline const base::Sentinel ErrReplyTooLarge{"the store's reply is larger than the caller reads"};

// (context) → a connection to the store.
using DialFn =
    std::function<base::Result<std::unique_ptr<hostnet::Conn>>(const base::Context&)>;

struct Reply {
  int status = 0;
  // The status line after the protocol: "204 No Content", as the store wrote it.
  std::string status_line;
  std::string body;
};

// Whether the store is asked to keep a connection for the session's next request. A session
// of one request asks it to close once it has answered: a proxy between the two holds the
// store's end of a connection until the store closes it, and the store serves a bounded
// number at once.
enum class Reuse { kKeep, kOneRequest };

class Session {
 public:
  // Requests go to "http://" + store_addr + path; each one within request_timeout and ctx.
  Session(const base::Context& ctx, DialFn dial, std::string store_addr, base::Duration request_timeout,
          Reuse reuse = Reuse::kKeep);
  // Closes the idle connections.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // method "GET", "PUT" (sends body) or "DELETE"; target the path with its query. A reply
  // body beyond max_body fails with ErrReplyTooLarge; any status is a reply.
  base::Result<Reply> Do(std::string_view method, const std::string& target,
                              const std::string& body, std::size_t max_body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trelm::syncstore
