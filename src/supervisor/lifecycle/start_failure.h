// Why a Core start failed, as a stable code the Guardian reads without parsing messages:
// each start step that fails for a known reason marks its error with one sentinel.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::supervisor {

inline const base::Sentinel ErrTunnelUnreachable{
    "the server is unreachable: that port is not answering"};
inline const base::Sentinel ErrTunnelHandshakeFailed{
    "the server is answering, but the tunnel could not be established"};
inline const base::Sentinel ErrTunnelLocalRoute{
    "the server answers on the physical interface, but not along the route the tunnel takes "
    "on this machine"};
inline const base::Sentinel ErrTunnelUndeterminedUDPTransport{
    "this kind of transport does not listen on TCP, so a single TCP dial cannot observe that "
    "server"};
inline const base::Sentinel ErrTunnelUndeterminedLocalDial{
    "the diagnostic dial failed on this machine: the SYN never left it"};
inline const base::Sentinel ErrTunnelUnhealthy{"the tunnel could not be established"};
inline const base::Sentinel ErrTUNOpen{"could not open the TUN device"};
inline const base::Sentinel ErrHijack{"could not hijack the default route"};
inline const base::Sentinel ErrProvision{"could not prepare the transport binary"};
inline const base::Sentinel ErrConfig{"the config is unusable"};
inline const base::Sentinel ErrConfigUnreadable{"the config file could not be read"};

struct StartFailureSentinel {
  const base::Sentinel* sentinel;
  std::string_view code;
};

// In matching order: a diagnosis wraps the health wait's failure, so the more specific
// sentinel must come first.
std::span<const StartFailureSentinel> startFailureSentinels();

// The code of the first sentinel the error matches through its whole chain, else "other".
std::string StartFailureCode(const base::Error& err);

// The error with its own text, matching both its own chain and the sentinel.
base::Error taggedStartFailure(base::Error err, const base::Sentinel& sentinel);

// The file's bytes, or "reading the config <path>: <cause>" tagged ErrConfigUnreadable.
base::Result<std::string> ReadConfigFile(const std::string& path);

}  // namespace trelm::supervisor
