// The connection and dial interface of the SOCKS5 client are the product's one dial
// interface; these names keep the client's own spelling of them.
#pragma once

#include "hostnet/dialer.h"

namespace trelm::socks5 {

using hostnet::Conn;
using hostnet::ContextDialer;
using hostnet::ErrClosed;
using hostnet::ErrEOF;
using hostnet::ErrIOTimeout;
using hostnet::ErrUnexpectedEOF;
using hostnet::ErrWouldBlock;

}  // namespace trelm::socks5
