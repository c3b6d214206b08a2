// The leak check's side of the helper protocol over one connected unix socket: requests
// numbered 1, 2, ... per connection, any number in flight at once, each answer handed to the
// request it names.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "hostnet/dialer.h"
#include "leakhelper/protocol.h"

namespace trelm::leakhelper {

// The helper is gone: the client is dead, a request could not be written, or the stream
// ended while a request waited.
inline const base::Sentinel ErrHelperGone{"the deep-test helper is no longer running"};

class Client {
 public:
  // Writes the nonce line and starts reading answers; waits for nothing from the helper.
  // A failed write closes the connection and is returned.
  static base::Result<std::unique_ptr<Client>> Dial(hostnet::Socket conn, std::string_view nonce);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request under the next id and waits for its answer or the end of ctx. A refused
  // or failed operation is an answer with OK false, not an error.
  base::Result<Response> Do(const base::Context& ctx, Request request);
  // False once the helper's stream has ended.
  bool Alive() const;
  // Asks the helper to end the session and returns its clean-up report; the connection is
  // closed whatever the answer.
  base::Result<RestoreReport> Quit(const base::Context& ctx);
  // Ends the session without waiting: a farewell "quit" (id 0) while the helper lives, then
  // the connection is closed.
  base::Status Close();

 private:
  struct ReplySlot;

  explicit Client(hostnet::Socket conn);
  void ReadLoop();
  // Taken whole: a full capture's answer holds 100,000 packets.
  void Deliver(Response response);
  void Forget(std::int64_t id);
  base::Status WriteLine(std::string_view line);
  void CloseConnection();

  hostnet::Socket conn_;
  std::mutex write_mu_;  // keeps request lines whole

  mutable std::mutex mu_;
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, std::shared_ptr<ReplySlot>> waiting_;
  bool dead_ = false;

  std::once_flag closed_;
  base::Thread reader_;
};

}  // namespace trelm::leakhelper
