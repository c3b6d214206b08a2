// The user's one-line description of a failed Guardian request, in the menu's language.
#pragma once

#include <string>

#include "core/client/client_error.h"

namespace trelm::menu {

std::string errorDescription(const GuardianClientError& error);

}  // namespace trelm::menu
