// The namespace harness itself: veth pairs carry traffic between two namespaces, the system
// paths are private per namespace, and everything is gone afterwards.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/netns.h"

namespace trelm {
namespace {

using testsupport::NetNamespace;

// Each test makes its namespaces with NetNamespace::Create, acts inside them through Exec, and
// compares the outcome with what the test process sees from the host. SetUp comes first and skips
// the test without root.
class NetnsHarnessTest : public testing::Test {
 protected:
  void SetUp() override { testsupport::SkipUnlessRoot(); }
};

TEST_F(NetnsHarnessTest, VethPairConnectsTwoNamespacesAndIsRemovedWithThem) {
  std::string name;
  {
    auto client = NetNamespace::Create();
    auto server = NetNamespace::Create();
    ASSERT_TRUE(client && server);
    // Copied out of the block, because the namespace objects are already destroyed when the
    // /run/netns entry is looked up.
    name = (*client)->name();
    ASSERT_TRUE((*client)->AddVeth({"tv-c", "10.201.0.1/24"}, {"tv-s", "10.201.0.2/24"},
                                   server->get()));
    auto pinged = (*client)->Exec({"ping", "-c", "1", "-W", "2", "10.201.0.2"});
    EXPECT_TRUE(pinged) << pinged.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name));
}

TEST_F(NetnsHarnessTest, SystemPathsArePrivateTmpfsFolders) {
  auto ns = NetNamespace::Create({.system_paths = true});
  ASSERT_TRUE(ns) << ns.error().message();
  for (const auto& path : testsupport::kSystemPaths) {
    SCOPED_TRACE(path);
    const std::string marker = path + "/written-inside";
    ASSERT_TRUE((*ns)->Exec({"touch", marker}));
    EXPECT_TRUE((*ns)->Exec({"test", "-f", marker}));
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the file leaked to the host";
  }
  // The first namespace is still alive with its marker files in place, so folders shared between
  // namespaces would show the marker here.
  auto other = NetNamespace::Create({.system_paths = true});
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->Exec({"test", "-f", "/var/lib/trelm/written-inside"}));
}

}  // namespace
}  // namespace trelm
