// tests.h and nlohmann/json, for the test files that include nlohmann/json (see
// library_json.h).
#pragma once

#include "tests.h"

#include <nlohmann/json.hpp>
