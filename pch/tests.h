// The headers that nearly every test file includes and that cost most to parse: the
// product's (library.h) and those of the tests. Precompiled once and shared by every test
// executable; a test file still includes what it uses. nlohmann/json is not here:
// tests_json.h adds it (see library_json.h for why).
#pragma once

#include "library.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
