/*
 * Translates this system's errno values into macOS numbers, by a fixed table except on Apple
 * builds, where the value is returned as it is.
 */
#include "platform/mac_numbers.h"

#include <cerrno>

namespace trelm::platform {

// Convert a value only once: on common Linux systems EINPROGRESS becomes 36, which is Linux's own
// ENAMETOOLONG, so a second pass would make it 63.
int MacErrno(int native) {
#ifdef __APPLE__
  return native;
#else
  switch (native) {
    case EAGAIN: return 35;
    case EINPROGRESS: return 36;
    case EALREADY: return 37;
    case ENOTSOCK: return 38;
    case EDESTADDRREQ: return 39;
    case EMSGSIZE: return 40;
    case EPROTOTYPE: return 41;
    case ENOPROTOOPT: return 42;
    case EPROTONOSUPPORT: return 43;
    case ESOCKTNOSUPPORT: return 44;
    case EOPNOTSUPP: return 45;
    case EPFNOSUPPORT: return 46;
    case EAFNOSUPPORT: return 47;
    case EADDRINUSE: return 48;
    case EADDRNOTAVAIL: return 49;
    case ENETDOWN: return 50;
    case ENETUNREACH: return 51;
    case ENETRESET: return 52;
    case ECONNABORTED: return 53;
    case ECONNRESET: return 54;
    case ENOBUFS: return 55;
    case EISCONN: return 56;
    case ENOTCONN: return 57;
    case ESHUTDOWN: return 58;
    case ETOOMANYREFS: return 59;
    case ETIMEDOUT: return 60;
    case ECONNREFUSED: return 61;
    case ELOOP: return 62;
    case ENAMETOOLONG: return 63;
    case EHOSTDOWN: return 64;
    case EHOSTUNREACH: return 65;
    case ENOTEMPTY: return 66;
    // Covers the shared low numbers too, such as EPIPE, 32 on both.
    default: return native;
  }
#endif
}

}  // namespace trelm::platform
