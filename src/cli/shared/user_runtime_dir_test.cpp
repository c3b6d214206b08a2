/*
 * Checks the choice of folder on invented facts, so the machine's real ids, environment and
 * folders do not matter.
 */
#include "cli/shared/user_runtime_dir.h"

#include <gtest/gtest.h>

namespace trelm::cli {
namespace {

TEST(UserRuntimeDir, RootUsesTheDataDirectoryOthersTheirCacheUnlessSomeoneElseOwnsIt) {
  // euid doubles as uid, and owner is what the status read would report; nullopt plays a folder
  // whose status cannot be read.
  auto facts = [](unsigned euid, std::optional<unsigned> owner) {
    return runtimeDirFacts{
        .euid = euid,
        .uid = euid,
        .cacheDir = []() -> base::Result<std::string> { return std::string("/home/u/.cache"); },
        .statDirOwner = [owner](const std::string&) { return owner; },
    };
  };
  // Owner 501 differs from uid 0, yet root passes because the owner is never compared.
  EXPECT_EQ(userRuntimeDirWith(facts(0, 501)).value(), "/var/lib/trelm");
  EXPECT_EQ(userRuntimeDirWith(facts(501, std::nullopt)).value(), "/home/u/.cache/trelm");
  EXPECT_EQ(userRuntimeDirWith(facts(501, 501)).value(), "/home/u/.cache/trelm");
  EXPECT_EQ(userRuntimeDirWith(facts(501, 0)).error().message(),
            "the cache directory /home/u/.cache/trelm is owned by uid 0, not by you (uid 501) — most likely trelm "
            "probe/doctor was run under sudo at some point, and an ordinary user cannot touch the files root created "
            "then. Fix: sudo chown -R $(id -u):$(id -g) /home/u/.cache/trelm");
  // The cache lookup's own error must come through unchanged, before the owner is asked for.
  runtimeDirFacts homeless = facts(501, std::nullopt);
  homeless.cacheDir = []() -> base::Result<std::string> { return base::Fail(base::Error("$HOME is not defined")); };
  EXPECT_EQ(userRuntimeDirWith(homeless).error().message(), "$HOME is not defined");
}

}  // namespace
}  // namespace trelm::cli
