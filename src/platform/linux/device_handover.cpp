// The TUN stand-in of a utun device: a descriptor of /dev/net/tun names its device through
// TUNGETIFF, and fails it when it holds none.
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "base/system_error.h"
#include "platform/device_handover.h"

namespace trelm::platform {

base::Result<std::string> HeldDeviceName(int fd) {
  ifreq request{};
  if (::ioctl(fd, TUNGETIFF, &request) != 0) {
    return base::Fail(base::Errorf("not a utun device: {}", base::ErrnoError(errno)));
  }
  return std::string(request.ifr_name, ::strnlen(request.ifr_name, sizeof request.ifr_name));
}

}  // namespace trelm::platform
