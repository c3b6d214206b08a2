// The Core's side of the device hand-over: serves a duplicate of its utun device to every
// root peer that connects, until closed. A peer of another user gets nothing.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/device_handover.h"

namespace trelm::supervisor::detail {

class deviceShare {
 public:
  // Listens on `path` (0600, its folder made when missing) and serves `device`.
  static base::Result<std::unique_ptr<deviceShare>> Start(const std::string& path,
                                                          platform::OwnedDevice device);
  ~deviceShare();
  deviceShare(const deviceShare&) = delete;
  deviceShare& operator=(const deviceShare&) = delete;

  // Stops serving, removes the socket and closes the duplicate. Calling it again does nothing.
  void Close();

 private:
  struct State;
  explicit deviceShare(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace trelm::supervisor::detail
