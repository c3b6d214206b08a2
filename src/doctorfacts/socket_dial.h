// Whether something accepts connections on a unix socket, without talking to it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace trelm::doctorfacts {

// Connects and closes at once; the connect or close error, or the context's when it ended.
base::Status DialControlSocket(const base::Context& ctx, const std::string& path);

}  // namespace trelm::doctorfacts
