// The headers that most of the product's files include and that cost most to parse.
// Precompiled once and shared by every package's library; a file still includes what it
// uses. nlohmann/json is not here: library_json.h adds it for the files that include it.
#pragma once

#include <utility>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
