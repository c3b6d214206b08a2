// The deploying process's side: a unix socket in a private folder that answers each ssh or
// scp process of this user once with the password.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace trelm::sshpass {

// A silent or slow askpass client is dropped after this long.
inline constexpr int kExchangeSeconds = 5;
// Connections held open at once; more are closed on arrival.
inline constexpr std::size_t kMaxOpenConnections = 1024;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // SSH_ASKPASS, SSH_ASKPASS_REQUIRE, DISPLAY, TRELM_ASKPASS_SOCKET, TRELM_ASKPASS_NONCE.
  std::vector<std::string> Env() const;
  const std::string& SocketPath() const;
  const std::string& Nonce() const;

  // Forgets the password, stops answering and removes the folder; again does nothing.
  void Close();

  struct State;

 private:
  friend base::Result<std::unique_ptr<Server>> Serve(std::string password, std::string askpass);
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the server for `password`, telling ssh to run `askpass` (this executable).
base::Result<std::unique_ptr<Server>> Serve(std::string password, std::string askpass);

}  // namespace trelm::sshpass
