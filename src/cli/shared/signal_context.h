// Long-running commands end on SIGINT and SIGTERM through their context, so they finish what
// they do (a daemon's shutdown, the watch's last line) instead of dying mid-way.
#pragma once

#include <functional>
#include <initializer_list>

#include "base/context.h"
#include "base/error.h"

namespace trelm::cli {

// `also` names further signals that end the context the same way (SIGHUP, SIGQUIT).
base::Status runUntilSignalled(const base::Context& parent,
                               const std::function<base::Status(const base::Context&)>& body,
                               std::initializer_list<int> also = {});

}  // namespace trelm::cli
