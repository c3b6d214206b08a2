// An update of v0.5.21 to v0.5.22 left needing the user, as the Guardian's hand-over leaves one
// whose restore failed: the package prepared over the installed layout and bound to the barrier
// as the hand-over does, its journal in needs-attention with "update_restore_failed", and
// protection wanted on. The Guardian that starts next finds it and holds the machine behind its
// barrier until the user turns protection off.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/dir.h"
#include "guardian/store/store.h"
#include "guardian/update/journal.h"
#include "guardian/update/macos_preparer.h"
#include "guardian/update/test_package.h"
#include "guardianapi/requests.h"

namespace trelm::e2e {

inline constexpr char kUpdateTx[] = "20261217T140000-v0.5.22";

// Runs on a thread inside the Mac's mount namespace (InMountsOf); `server_ip` is the proxy
// server the barrier admits.
inline void LeaveTheUpdateNeedingAttention(const std::string& server_ip) {
  const guardian::Paths paths = guardian::DefaultPaths();
  ASSERT_TRUE(base::MkdirAll(paths.Staging + "/" + kUpdateTx, 0700));
  ASSERT_TRUE(base::MkdirAll(paths.Snapshots, 0700));
  const std::string package = guardian::testing::MacOSPackageOf("v0.5.22");
  const guardianapi::UpdateRequest request{.TransactionID = kUpdateTx,
                                           .FromVersion = "v0.5.21",
                                           .ToVersion = "v0.5.22",
                                           .AssetSHA256 = base::Sha256Hex(package),
                                           .PackagePath = paths.Staging + "/" + kUpdateTx + "/package.tgz"};
  auto prepared = guardian::macOSUpdatePreparer("", guardian::testing::ChecksTestedElsewhere()).Prepare(base::Context::Background(), request, package, paths);
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_TRUE((*prepared)->BindBarrierContext(
      {.Gateway = server_ip, .ServerBypass = {server_ip + "/32"}, .BlockIPv6 = true}));
  guardian::Store store(paths);
  ASSERT_TRUE(store.SaveDesired("on"));
  const base::TimePoint now = base::RealClock().Now();
  const guardian::Transaction journal{.TransactionID = kUpdateTx,
                                      .FromVersion = "v0.5.21",
                                      .ToVersion = "v0.5.22",
                                      .Phase = guardian::kPhaseNeedsAttention,
                                      .BarrierInstallIntent = false,
                                      .AssetDigest = request.AssetSHA256,
                                      .SnapshotPath = (*prepared)->SnapshotPath(),
                                      .StartedAt = now,
                                      .UpdatedAt = now,
                                      .LastError = "update_restore_failed"};
  ASSERT_TRUE(store.SaveTransaction(ToJson(journal)));
}

}  // namespace trelm::e2e
