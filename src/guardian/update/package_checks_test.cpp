/*
 * Tests what a staged package must pass before use: the reader's checks of path, file and digest,
 * the check for private folders, and the protocol number read from the archive. The tables run on
 * real files and folders in a temporary directory, and each refused reader case starts from a
 * freshly built fixture. The cases with another owner call chown, so the tests need a user who may
 * give files away, usually root.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/compress.h"
#include "base/crypto.h"
#include "base/file.h"
#include "guardian/update/guardian_owned.h"
#include "guardian/update/guardian_protocol.h"
#include "guardian/update/package_reader.h"
#include "guardian/update/test_disk_tree.h"
#include "guardian/update/test_package.h"
#include "guardian/update/update_error.h"

namespace trelm::guardian {
namespace {

namespace fs = std::filesystem;

// The umask cuts down the mode given to mkdir, so chmod sets it exactly. Under a umask of 077, a
// folder asked for as 0750 would otherwise come out as 0700 and pass as private.
void Make(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Also replaces a file that is already there, which SizeBound uses to write the same path twice.
void Put(const std::string& path, std::string_view content, mode_t mode = 0600) {
  ASSERT_TRUE(base::WriteFileAtomic(path, content)) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A staging folder with transactions "tx-1" and "tx-2", each holding a private package.
class PackageReaderTest : public ::testing::Test {
 public:  // the case tables set the fixture up
  // Expects no staging folder, since mkdir fails on an existing one. Whoever calls this a second
  // time must remove the old tree first.
  void SetUp() override {
    Make(paths_.Staging, 0700);
    for (const char* id : {"tx-1", "tx-2"}) {
      Make(paths_.Staging + "/" + id, 0700);
      Put(paths_.Staging + "/" + id + "/trelm.tar.gz", kBytes);
    }
  }
  // The hook is a global and would outlive the test that set it, so it is cleared before another
  // test opens a package.
  void TearDown() override { detail::before_package_open = nullptr; }

  // The ID and the digest always fit tx-1 and kBytes, so a refusal comes from the path or from the
  // file behind it.
  guardianapi::UpdateRequest Request(std::string path) const {
    return {.TransactionID = "tx-1",
            .FromVersion = "0.5.21",
            .ToVersion = "0.5.22",
            .AssetSHA256 = base::Sha256Hex(kBytes),
            .PackagePath = std::move(path)};
  }
  std::string Tx(std::string_view name = "") const { return paths_.Staging + "/tx-1" + std::string(name); }

  static constexpr std::string_view kBytes = "package bytes";
  base::TempDir dir_;
  // Must stay below dir_: members are initialised in the order of their declaration, and these
  // paths are built from it.
  Paths paths_{.Staging = dir_.Join("staging"), .Snapshots = dir_.Join("snapshots")};
};

TEST_F(PackageReaderTest, ReadsThePrivatePackage) {
  auto bytes = readVerifiedUpdatePackage(Request(Tx("/trelm.tar.gz")), paths_);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, kBytes);
  // Folders between the transaction root and the package are allowed, as long as each is private
  // too.
  Make(Tx("/nested"), 0700);
  Put(Tx("/nested/pkg"), kBytes);
  EXPECT_TRUE(readVerifiedUpdatePackage(Request(Tx("/nested/pkg")), paths_));
}

TEST_F(PackageReaderTest, RefusesWhatRootAloneDidNotPutThere) {
  struct Case {
    std::string name;
    // Runs on a fresh fixture, breaks one thing in it and names the path to request. It may also
    // set the hook.
    std::function<std::string(PackageReaderTest&)> setup;  // returns the package path
    std::string want;
  };
  const std::string invalid = "update_package_path_invalid";
  const std::vector<Case> cases = {
      {"sibling transaction", [](auto& t) { return t.paths_.Staging + "/tx-2/trelm.tar.gz"; }, invalid},
      {"staging folder itself", [](auto& t) { return t.paths_.Staging; }, invalid},
      {"transaction root itself", [](auto& t) { return t.Tx(); }, invalid},
      {"dot-dot out of the root", [](auto& t) { return t.Tx("/../tx-2/trelm.tar.gz"); }, invalid},
      {"outside staging", [](auto& t) { return t.dir_.Join("trelm.tar.gz"); }, invalid},
      {"group-readable file",
       [](auto& t) {
         ::chmod(t.Tx("/trelm.tar.gz").c_str(), 0640);
         return t.Tx("/trelm.tar.gz");
       },
       invalid},
      {"another owner's file",
       [](auto& t) {
         ::chown(t.Tx("/trelm.tar.gz").c_str(), 1234, 1234);
         return t.Tx("/trelm.tar.gz");
       },
       invalid},
      {"linked folder inside the root",
       [](auto& t) {
         ::symlink(t.paths_.Staging.c_str(), t.Tx("/via").c_str());
         // The path leads back to the genuine private package, so the link on the way is the only
         // thing wrong with it.
         return t.Tx("/via/tx-1/trelm.tar.gz");
       },
       invalid},
      {"linked file",
       [](auto& t) {
         ::symlink("trelm.tar.gz", t.Tx("/link").c_str());
         return t.Tx("/link");
       },
       invalid},
      {"open staging folder",
       [](auto& t) {
         ::chmod(t.paths_.Staging.c_str(), 0755);
         // The transaction folder and the file are still private here; an open folder above them
         // is enough for a refusal.
         return t.Tx("/trelm.tar.gz");
       },
       invalid},
      {"open transaction folder",
       [](auto& t) {
         ::chmod(t.Tx().c_str(), 0750);
         return t.Tx("/trelm.tar.gz");
       },
       invalid},
      {"missing file", [](auto& t) { return t.Tx("/absent"); }, invalid},
      {"file where a folder is needed", [](auto& t) { return t.Tx("/trelm.tar.gz/inner"); }, invalid},
      {"fifo",
       [](auto& t) {
         ::mkfifo(t.Tx("/fifo").c_str(), 0600);
         // A private fifo passes the walk along the path, which does not ask for the type of the
         // last component. It is refused once it is open, and the opening must not wait for a
         // writer.
         return t.Tx("/fifo");
       },
       invalid},
      {"file swapped before the opening",
       [](auto& t) {
         detail::before_package_open = [&t] {
           // The link leads to the very same private file, so the opened file looks right. Only
           // the look at the name afterwards shows that a link now stands there.
           fs::rename(t.Tx("/trelm.tar.gz"), t.Tx("/old"));
           ::symlink(t.Tx("/old").c_str(), t.Tx("/trelm.tar.gz").c_str());
         };
         return t.Tx("/trelm.tar.gz");
       },
       invalid},
      {"file gone before the opening",
       [](auto& t) {
         // The path was fine when it was checked, so the failure is reported as one of reading and
         // not as an invalid path.
         detail::before_package_open = [&t] { fs::remove(t.Tx("/trelm.tar.gz")); };
         return t.Tx("/trelm.tar.gz");
       },
       "update_package_read_failed"},
  };
  for (const auto& c : cases) {
    // Clears the hook of the case before, which would otherwise run again in this one.
    TearDown();
    fs::remove_all(paths_.Staging);
    SetUp();
    const std::string path = c.setup(*this);
    // The cases that swap the file themselves change the tree; the reader never does.
    const bool swaps = static_cast<bool>(detail::before_package_open);
    // Taken after the setup, so the changes a case makes to the fixture are not blamed on the
    // reader.
    const auto before = testing::DiskTree({dir_.path()});
    auto read = readVerifiedUpdatePackage(Request(path), paths_);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message(), c.want) << c.name;
    EXPECT_EQ(updateErrorCode(read.error()), c.want) << c.name;
    if (!swaps) {
      EXPECT_EQ(testing::TreeChanges(before, testing::DiskTree({dir_.path()})), "") << c.name;
    }
  }
}

TEST_F(PackageReaderTest, DigestIsComparedAsWritten) {
  auto request = Request(Tx("/trelm.tar.gz"));
  // The same digest in capital letters. It names the same bytes, yet it is refused because the two
  // texts are compared character by character.
  std::string upper = request.AssetSHA256;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto before = testing::DiskTree({dir_.path()});
  for (const std::string& digest : {upper, std::string(64, '0')}) {
    request.AssetSHA256 = digest;
    auto read = readVerifiedUpdatePackage(request, paths_);
    ASSERT_FALSE(read) << digest;
    EXPECT_EQ(read.error().message(), "update_package_digest_mismatch");
  }
  EXPECT_EQ(testing::TreeChanges(before, testing::DiskTree({dir_.path()})), "");
}

// A package of exactly 134,217,728 bytes is read and one of 134,217,729 is not. The digest is
// computed anew for the larger one, so the size alone refuses it.
TEST_F(PackageReaderTest, SizeBound) {
  std::string bytes(maxUpdatePackageBytes, 'p');
  Put(Tx("/big"), bytes);
  auto request = Request(Tx("/big"));
  request.AssetSHA256 = base::Sha256Hex(bytes);
  auto read = readVerifiedUpdatePackage(request, paths_);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->size(), maxUpdatePackageBytes);

  bytes.push_back('p');
  Put(Tx("/big"), bytes);
  request.AssetSHA256 = base::Sha256Hex(bytes);
  auto over = readVerifiedUpdatePackage(request, paths_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "update_package_read_failed");
}

TEST(PrivateOwnedDirectoryTest, OnlyPrivateGuardianFolders) {
  base::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"private", [](const std::string& p) { Make(p, 0700); }, true},
      {"group-readable", [](const std::string& p) { Make(p, 0750); }, false},
      {"other owner",
       [](const std::string& p) {
         Make(p, 0700);
         ::chown(p.c_str(), 1234, 0);
       },
       false},
      {"link to a private folder",
       [](const std::string& p) {
         // The folder behind the link would pass by itself, so this case shows that the link is
         // not followed.
         Make(p + ".real", 0700);
         ::symlink((p + ".real").c_str(), p.c_str());
       },
       false},
      {"file", [](const std::string& p) { Put(p, "x"); }, false},
      {"missing", [](const std::string&) {}, false},
  };
  for (const auto& c : cases) {
    // The index comes from the element's address, which works because `c` is a reference into the
    // vector. The folders are named case-0 to case-5.
    const std::string path = dir.Join("case-" + std::to_string(&c - cases.data()));
    c.make(path);
    auto checked = requirePrivateOwnedDirectory(path);
    EXPECT_EQ(static_cast<bool>(checked), c.ok) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "invalid Guardian-owned directory") << c.name;
    }
  }
}

using testing::GzipTar;
using Entry = testing::tarEntrySpec;

std::string Package(const std::vector<Entry>& entries) { return GzipTar(entries); }

TEST(GuardianProtocolTest, ReadsTheMetadataEntry) {
  const std::string meta = "trelm-macos-amd64/guardian-update.json";
  const Entry cli{"trelm-macos-amd64/trelm", "binary"};
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    // Zero can mark a refusal because it is no valid protocol number itself.
    std::int64_t want;  // 0: "guardian_protocol_metadata_invalid"
  };
  // A package without the entry for the requested processor counts as protocol 1, but an entry
  // that is present must be exact. The object in the size cases is 24 bytes long, so 4072 spaces
  // make 4096, which passes, and 4096 spaces make 4120, which does not.
  const std::vector<Case> cases = {
      {"no entry", {cli}, 1},
      {"protocol 2", {cli, {meta, R"({"guardian_protocol": 2})"}}, 2},
      {"trailing white space", {{meta, "{\"guardian_protocol\":3}\n \t"}}, 3},
      {"other processor's entry", {{"trelm-macos-arm64/guardian-update.json", R"({"guardian_protocol": 9})"}}, 1},
      {"extra key", {{meta, R"({"guardian_protocol": 2, "note": 1})"}}, 0},
      {"zero", {{meta, R"({"guardian_protocol": 0})"}}, 0},
      {"negative", {{meta, R"({"guardian_protocol": -1})"}}, 0},
      {"missing key", {{meta, R"({})"}}, 0},
      {"a text", {{meta, R"({"guardian_protocol": "2"})"}}, 0},
      {"two objects", {{meta, R"({"guardian_protocol": 2}{"guardian_protocol": 2})"}}, 0},
      {"not an object", {{meta, "2"}}, 0},
      {"empty entry", {{meta, ""}}, 0},
      {"second entry later", {{meta, R"({"guardian_protocol": 2})"}, cli, {meta, R"({"guardian_protocol": 2})"}}, 0},
      {"not a regular file", {{meta, "", '5'}}, 0},
      {"over 4096 bytes", {{meta, R"({"guardian_protocol": 2})" + std::string(4096, ' ')}}, 0},
      {"exactly 4096 bytes", {{meta, R"({"guardian_protocol": 2})" + std::string(4096 - 24, ' ')}}, 2},
  };
  for (const auto& c : cases) {
    auto protocol = requiredGuardianProtocol(Package(c.entries), "amd64");
    if (c.want == 0) {
      ASSERT_FALSE(protocol) << c.name;
      EXPECT_EQ(protocol.error().message(), "guardian_protocol_metadata_invalid") << c.name;
    } else {
      ASSERT_TRUE(protocol) << c.name << ": " << protocol.error().message();
      EXPECT_EQ(*protocol, c.want) << c.name;
    }
  }
}

TEST(GuardianProtocolTest, DecompressorFailuresPassThrough) {
  auto plain = requiredGuardianProtocol("not gzip at all, but long enough", "amd64");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "gzip: invalid header");
  // The error carries no update code, so a caller can tell a broken archive from bad metadata.
  EXPECT_EQ(updateErrorCode(plain.error()), std::nullopt);
}

}  // namespace
}  // namespace trelm::guardian
