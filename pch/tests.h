// The headers that nearly every test file includes and that cost most to parse. Precompiled
// once and shared by every test executable; a test file still includes what it uses.
// nlohmann/json is not here: tests_json.h adds it (see library_json.h for why).
#pragma once

#include <utility>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
