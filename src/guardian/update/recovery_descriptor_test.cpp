/*
 * Tests the recovery record from four sides: the exact bytes written, the value checks, the strict
 * file reader and the handling of other schema numbers. One helper supplies a descriptor that
 * passes every check, and the cases alter it or its encoded text to see what is then refused. The
 * first two tests work in memory on the system paths, while the fixture tests use real files in a
 * temporary folder, because modes, owners and links matter there.
 */
#include "guardian/update/recovery_descriptor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json_writer.h"
#include "guardian/store/atomic_write.h"
#include "guardian/update/update_error.h"

namespace trelm::guardian {
namespace {

const std::string kDigest(64, 'b');
// The command and bundle fingerprints differ in kind and digest, so mixing up the two shows in the
// byte and equality tests.
const artifactFingerprint kFile{"file", std::string(64, '1')};
const artifactFingerprint kTree{"directory", std::string(64, '2')};

Paths SystemPaths() {
  return {.Staging = "/var/lib/trelm/update/staging", .Snapshots = "/var/lib/trelm/update/snapshots"};
}

// The folders follow the given paths, so the same record suits both the system paths and a
// temporary folder. The command path and runtime root keep their system values, which pass whether
// or not system destinations are demanded.
updateRecoveryDescriptor Descriptor(const Paths& paths) {
  return {.SchemaVersion = 1,
          .GuardianProtocol = 1,
          .TransactionID = "tx-1",
          .FromVersion = "0.5.21",
          .ToVersion = "0.5.22",
          .AssetDigest = kDigest,
          .CLIPath = "/usr/local/bin/trelm",
          .AppPath = "/Applications/Trelm.app",
          .AppUID = 501,
          .AppGID = 20,
          .SnapshotPath = paths.Snapshots + "/tx-1",
          .StagingPath = paths.Staging + "/tx-1",
          .Barrier = {.Gateway = "192.168.1.1", .ServerBypass = {"203.0.113.7/32"}},
          .RuntimeRoot = "/Library/Application Support/trelm/runtime",
          .FromRuntimeVersion = "0.5.21",
          .ToRuntimeVersion = "0.5.22",
          .HadCLI = true,
          .HadApp = true,
          .OldCLI = kFile,
          .NewCLI = kFile,
          .OldApp = kTree,
          .NewApp = kTree};
}

std::string Encoded(const updateRecoveryDescriptor& d) { return base::json::Encode(ToJson(d)).value(); }

TEST(RecoveryDescriptorTest, WrittenBytes) {
  updateRecoveryDescriptor d = Descriptor(SystemPaths());
  // An empty bypass list is written as null, not as [], which the expected text below pins down.
  d.Barrier.ServerBypass.clear();
  d.Barrier.BlockIPv6 = true;
  d.HadCLI = false;
  // An absent old command still yields an old_cli object, with two empty strings; the key is not
  // dropped.
  d.OldCLI = {};
  EXPECT_EQ(Encoded(d),
            R"({"schema_version":1,"guardian_protocol":1,"transaction_id":"tx-1","from_version":"0.5.21",)"
            R"("to_version":"0.5.22","asset_digest":")" + kDigest +
                R"(","cli_path":"/usr/local/bin/trelm","app_path":"/Applications/Trelm.app","app_uid":501,)"
                R"("app_gid":20,"snapshot_path":"/var/lib/trelm/update/snapshots/tx-1",)"
                R"("staging_path":"/var/lib/trelm/update/staging/tx-1","barrier_context":{"Gateway":"192.168.1.1",)"
                R"("ServerBypass":null,"BlockIPv6":true,"RouterMode":false},)"
                R"("runtime_root":"/Library/Application Support/trelm/runtime","from_runtime_version":"0.5.21",)"
                R"("to_runtime_version":"0.5.22","had_cli":false,"had_app":true,"old_cli":{"kind":"","sha256":""},)"
                R"("new_cli":{"kind":"file","sha256":")" + kFile.SHA256 +
                R"("},"old_app":{"kind":"directory","sha256":")" + kTree.SHA256 +
                R"("},"new_app":{"kind":"directory","sha256":")" + kTree.SHA256 + R"("}})");
  // Zero numbers and empty strings make the writer leave out the schema, protocol and runtime
  // keys, so the text starts directly with transaction_id.
  d.SchemaVersion = 0;
  d.GuardianProtocol = 0;
  d.RuntimeRoot = d.FromRuntimeVersion = d.ToRuntimeVersion = "";
  const std::string old = Encoded(d);
  EXPECT_TRUE(old.starts_with(R"({"transaction_id":"tx-1",)")) << old;
  EXPECT_EQ(old.find("runtime"), std::string::npos) << old;
}

TEST(RecoveryDescriptorTest, Checks) {
  // The system flag is passed on as system_destinations, which decides whether the command path
  // and runtime root are fixed.
  struct Case {
    std::string name;
    std::function<void(updateRecoveryDescriptor&)> change;
    bool system;
    std::string want;  // empty: accepted
  };
  const std::string metadata = "update_recovery_metadata_failed";
  // Several cases sit on an edge: an ID of 129 characters is one over the limit, and the runtime
  // version "-1" fails on its first character. "schema 2 and bad id" breaks two rules to show that
  // the schema is judged first. The "system" and "private" pairs make the same change and differ
  // only in the flag. The last three pass the static checks and fail only because the barrier
  // cannot be planned.
  const std::vector<Case> cases = {
      {"as built", [](auto&) {}, true, ""},
      {"schema 0", [](auto& d) { d.SchemaVersion = 0; }, true, ""},
      {"schema 2", [](auto& d) { d.SchemaVersion = 2; }, true, "update_recovery_version_unsupported"},
      {"schema 2 and bad id", [](auto& d) { d.SchemaVersion = 2, d.TransactionID = "a/b"; }, true,
       "update_recovery_version_unsupported"},
      {"no protocol", [](auto& d) { d.GuardianProtocol = 0; }, true, metadata},
      {"id with slash", [](auto& d) { d.TransactionID = "../tx"; }, true, metadata},
      {"id of 129", [](auto& d) { d.TransactionID = std::string(129, 't'); }, true, metadata},
      {"version with blank", [](auto& d) { d.ToVersion = "0.5 22"; }, true, metadata},
      {"version with plus", [](auto& d) { d.ToVersion = "0.5.22+build.1"; }, true, ""},
      {"short digest", [](auto& d) { d.AssetDigest.pop_back(); }, true, metadata},
      {"upper-case digest", [](auto& d) { d.AssetDigest = std::string(64, 'B'); }, true, ""},
      {"negative uid", [](auto& d) { d.AppUID = -1; }, true, metadata},
      {"other snapshot", [](auto& d) { d.SnapshotPath += "x"; }, true, metadata},
      {"other staging", [](auto& d) { d.StagingPath = "/tmp/tx-1"; }, true, metadata},
      {"relative command", [](auto& d) { d.CLIPath = "usr/local/bin/trelm"; }, true, metadata},
      {"bundle not Trelm.app", [](auto& d) { d.AppPath = "/Applications/Other.app"; }, true, metadata},
      {"other command, system", [](auto& d) { d.CLIPath = "/opt/bin/trelm"; }, true, metadata},
      {"other command, private", [](auto& d) { d.CLIPath = "/opt/bin/trelm"; }, false, ""},
      {"other runtime root, system", [](auto& d) { d.RuntimeRoot = "/opt/runtime"; }, true, metadata},
      {"other runtime root, private", [](auto& d) { d.RuntimeRoot = "/opt/runtime"; }, false, ""},
      {"no runtime fields", [](auto& d) { d.RuntimeRoot = d.FromRuntimeVersion = d.ToRuntimeVersion = ""; }, true, ""},
      {"no to runtime version", [](auto& d) { d.ToRuntimeVersion = ""; }, true, metadata},
      {"no runtime root", [](auto& d) { d.RuntimeRoot = ""; }, true, metadata},
      {"bad runtime version", [](auto& d) { d.FromRuntimeVersion = "-1"; }, true, metadata},
      {"no old command, none recorded", [](auto& d) { d.HadCLI = false, d.OldCLI = {}; }, true, ""},
      {"old bundle missing its fingerprint", [](auto& d) { d.OldApp = {}; }, true, metadata},
      {"new command missing", [](auto& d) { d.NewCLI = {}; }, true, metadata},
      {"new bundle of kind File", [](auto& d) { d.NewApp.Kind = "File"; }, true, metadata},
      {"IPv6 gateway", [](auto& d) { d.Barrier.Gateway = "fe80::1"; }, true, metadata},
      {"no bypass", [](auto& d) { d.Barrier.ServerBypass.clear(); }, true, metadata},
      {"bypass not a /32", [](auto& d) { d.Barrier.ServerBypass = {"203.0.113.0/24"}; }, true, metadata},
  };
  const Paths paths = SystemPaths();
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    updateRecoveryDescriptor d = Descriptor(paths);
    c.change(d);
    auto checked = validateUpdateRecoveryDescriptor(d, paths, c.system);
    if (c.want.empty()) {
      // The streamed part runs only when the expectation fails, so error() is not called on a
      // successful check.
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
    } else {
      // Must be an ASSERT, since the next line reads the error, which exists only on failure.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message(), c.want) << c.name;
    }
  }
}

// A staging folder of the Guardian's own under a temporary root.
class DescriptorFileTest : public ::testing::Test {
 public:  // the case tables set the fixture up
  // Creates the staging folder but not the transaction's own folder inside it; Plant or the writer
  // does that. StrictReader also calls this directly to start each case afresh.
  void SetUp() override {
    ASSERT_TRUE(EnsurePrivateDirectory(paths_.Staging));
    d_ = Descriptor(paths_);
  }
  std::string File() const { return d_.StagingPath + "/guardian-recovery.json"; }
  // Puts any text where the reader looks, without going through the descriptor writer. Folder and
  // file get the privacy the reader demands, so a refusal comes from the text or from what a case
  // changes afterwards.
  void Plant(const std::string& text) {
    ASSERT_TRUE(EnsurePrivateDirectory(d_.StagingPath));
    ASSERT_TRUE(base::WriteFileAtomic(File(), text));
    ASSERT_EQ(::chmod(File().c_str(), 0600), 0);
  }
  std::string Valid() const { return base::json::Encode(ToJson(d_)).value(); }

  // Must be declared before paths_, whose initialisers call Join on it; members are initialised in
  // declaration order.
  base::TempDir dir_;
  Paths paths_{.Staging = dir_.Join("staging"), .Snapshots = dir_.Join("snapshots")};
  updateRecoveryDescriptor d_;
};

TEST_F(DescriptorFileTest, WrittenDescriptorReadsBackEqual) {
  // These two barrier fields are not part of the JSON. They are set to values other than their
  // defaults to show that a round trip loses them.
  d_.Barrier.blockOnly = true;
  d_.Barrier.uplinkDev = "en0";
  ASSERT_TRUE(writeUpdateRecoveryDescriptor(d_));
  struct stat st{};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode has to be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(d_.StagingPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto read = readUpdateRecoveryDescriptor(File());
  ASSERT_TRUE(read) << read.error().message();
  // What should come back is the written descriptor with the two unwritten barrier fields at their
  // defaults.
  updateRecoveryDescriptor want = d_;
  want.Barrier.blockOnly = false;
  want.Barrier.uplinkDev = "";
  EXPECT_EQ(*read, want);
  // The file holds the plain encoding and nothing more, so the text planted by the other tests
  // matches what the writer produces.
  EXPECT_EQ(base::ReadFile(File()).value(), Valid());
}

TEST_F(DescriptorFileTest, StrictReader) {
  const std::string valid = Valid();
  // Changes the first occurrence only: the file fingerprint pattern, for example, hits old_cli and
  // leaves new_cli alone. The pattern must occur in the text, because replace throws when find
  // returns npos.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = valid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::function<void(DescriptorFileTest&)> plant;
  };
  // Each case spoils one thing about a good file. The oversized text is padded with spaces to
  // exactly 65,537 bytes; trailing blanks are legal JSON, so the size alone is at fault. The
  // duplicate case adds a second app_uid ahead of had_cli. The owner case needs a run that may
  // give files away, normally as root. "missing" plants nothing, so even the transaction folder is
  // absent.
  const std::vector<Case> cases = {
      {"mode 0644", [&](auto& t) { t.Plant(valid), ::chmod(t.File().c_str(), 0644); }},
      {"another owner", [&](auto& t) { t.Plant(valid), ::chown(t.File().c_str(), 1234, 0); }},
      {"over 65536 bytes", [&](auto& t) { t.Plant(valid + std::string(65537 - valid.size(), ' ')); }},
      {"link",
       [&](auto& t) {
         // The link leads to a valid private file in the same folder, so the refusal is due to the
         // link itself and not to its target.
         t.Plant(valid);
         ::rename(t.File().c_str(), (t.File() + ".real").c_str());
         ::symlink((t.File() + ".real").c_str(), t.File().c_str());
       }},
      {"staging folder 0755", [&](auto& t) { t.Plant(valid), ::chmod(t.d_.StagingPath.c_str(), 0755); }},
      {"unknown key at the top", [&](auto& t) { t.Plant(replaced(R"("had_cli")", R"("note":1,"had_cli")")); }},
      {"unknown key in the barrier", [&](auto& t) { t.Plant(replaced(R"("RouterMode")", R"("uplinkDev":"en0","RouterMode")")); }},
      {"unknown key in a fingerprint", [&](auto& t) { t.Plant(replaced(R"({"kind":"file")", R"({"size":3,"kind":"file")")); }},
      {"duplicate key", [&](auto& t) { t.Plant(replaced(R"("had_cli")", R"("app_uid":0,"had_cli")")); }},
      {"second object", [&](auto& t) { t.Plant(valid + "{}"); }},
      {"truncated", [&](auto& t) { t.Plant(valid.substr(0, valid.size() / 2)); }},
      {"not JSON", [&](auto& t) { t.Plant("guardian"); }},
      {"not an object", [&](auto& t) { t.Plant("[]"); }},
      {"wrong type", [&](auto& t) { t.Plant(replaced(R"("app_uid":501)", R"("app_uid":"501")")); }},
      {"missing", [](auto&) {}},
  };
  for (const auto& c : cases) {
    TearDown();
    // A link or a folder left at 0755 would carry over to the next case, so the whole staging tree
    // goes and SetUp builds it again.
    std::filesystem::remove_all(paths_.Staging);
    SetUp();
    c.plant(*this);
    auto read = readUpdateRecoveryDescriptor(File());
    ASSERT_FALSE(read) << c.name;
    // The message is the same for every cause, so the case name is what tells a failing case
    // apart.
    EXPECT_EQ(read.error().message(), "update_recovery_metadata_failed") << c.name;
  }
}

TEST_F(DescriptorFileTest, OlderSchemas) {
  struct Case {
    std::string name;
    std::function<void(updateRecoveryDescriptor&)> change;
    std::int64_t want_protocol;
    std::string want;  // the check's failure; empty: accepted
  };
  // Reading succeeds in all of these, even for schema 2; the refusal comes from the later check.
  // Protocol 3 under schema 0 is overwritten with 1, whereas schema 1 without a protocol keeps 0
  // and is refused for it.
  const std::vector<Case> cases = {
      {"schema 0 without protocol", [](auto& d) { d.SchemaVersion = 0, d.GuardianProtocol = 0; }, 1, ""},
      {"schema 0 with protocol 3", [](auto& d) { d.SchemaVersion = 0, d.GuardianProtocol = 3; }, 1, ""},
      {"schema 1 without protocol", [](auto& d) { d.GuardianProtocol = 0; }, 0, "update_recovery_metadata_failed"},
      {"schema 2", [](auto& d) { d.SchemaVersion = 2; }, 1, "update_recovery_version_unsupported"},
  };
  for (const auto& c : cases) {
    d_ = Descriptor(paths_);
    c.change(d_);
    Plant(Valid());
    auto read = readUpdateRecoveryDescriptor(File());
    ASSERT_TRUE(read) << c.name << ": " << read.error().message();
    EXPECT_EQ(read->GuardianProtocol, c.want_protocol) << c.name;
    // Needs the same paths the descriptor was made from, since the check rebuilds both transaction
    // folders from them.
    auto checked = validateUpdateRecoveryDescriptor(*read, paths_, false);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace trelm::guardian
