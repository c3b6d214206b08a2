// library.h and nlohmann/json, for the files that include nlohmann/json (directly or
// through our headers; cmake/json_users.py finds them). Kept apart because a precompiled
// nlohmann/json costs every file about two seconds at its end, used or not: g++ finishes
// the header's pending template instantiations in each file, not once in the header.
#pragma once

#include "library.h"

#include <nlohmann/json.hpp>
