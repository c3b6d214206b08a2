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

// The standard headers nlohmann/json brings, which this header held with it: a file that
// uses one of them without naming it still builds as it did (they cost a file 0.2 s).
#include <any>
#include <array>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <forward_list>
#include <initializer_list>
#include <iomanip>
#include <ios>
#include <iosfwd>
#include <istream>
#include <iterator>
#include <limits>
#include <numeric>
#include <ostream>
#include <ranges>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <valarray>
#include <version>

#include <fmt/format.h>
