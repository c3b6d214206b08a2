/*
 * Binds sockets to interfaces and translates between interface names and indexes. Names pass
 * through LinuxInterfaceName on the way to the kernel and through MacInterfaceName on the way
 * back.
 */
#include "platform/socket_options.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/system_error.h"
#include "platform/interface_names.h"

namespace trelm::platform {
namespace {

base::Error NoSuchInterface() {
  return base::Errorf("route ip+net: {}", base::Error(ErrNoSuchInterface));
}

}  // namespace

base::Status BindSocketToInterface(int fd, unsigned interface_index, bool /*ipv6*/) {
  const int index = static_cast<int>(interface_index);
  // Set at socket level by index, so one call serves IPv4 and IPv6 alike and the family argument
  // is not needed.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) < 0) {
    return base::Fail(base::Errorf("bind socket to interface {}: {}", interface_index,
                                   base::ErrnoError(errno)));
  }
  return base::Ok();
}

base::Result<unsigned> InterfaceIndex(std::string_view name) {
  const unsigned index = ::if_nametoindex(LinuxInterfaceName(name).c_str());
  // No interface has index 0, so it can stand for failure.
  if (index == 0) {
    return base::Fail(NoSuchInterface());
  }
  return index;
}

base::Result<std::string> InterfaceName(unsigned index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name) == nullptr) {
    return base::Fail(NoSuchInterface());
  }
  return MacInterfaceName(name);
}

}  // namespace trelm::platform
