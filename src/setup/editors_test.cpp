// What every editor of the configuration shares: a file that is no mapping is refused with one
// message and left as it was (EditRules passes on the rule editor's own reading of the file), and a configuration path that is a symbolic link is replaced by
// the edited file, never written through.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "setup/egress.h"
#include "setup/first_config.h"
#include "setup/rules.h"
#include "setup/servers.h"

namespace trelm::setup {
namespace {

template <typename T>
base::Status Dropped(const base::Result<T>& result) {
  if (!result) return base::Fail(result.error());
  return base::Ok();
}

using Edit = std::function<base::Status(const std::string& path)>;

const struct {
  const char* name;
  Edit edit;
} kEditors[] = {
    {"SetCurrentServer", [](auto& p) { return SetCurrentServer(p, "a"); }},
    {"AddServer", [](auto& p) { return Dropped(AddServer(p, "a", "trojan://pw@a.example:443", "")); }},
    {"MigrateLegacyServer", [](auto& p) { return MigrateLegacyServer(p, "a"); }},
    {"ReplaceServerLink", [](auto& p) { return ReplaceServerLink(p, "a", "trojan://pw@a.example:443", ""); }},
    {"RenameServer", [](auto& p) { return RenameServer(p, "a", "b"); }},
    {"RemoveServer", [](auto& p) { return RemoveServer(p, "a"); }},
    {"UpdateTransports", [](auto& p) { return Dropped(UpdateTransports(p, {"trojan://pw@a.example:443"}, "")); }},
    {"ApplyGroup", [](auto& p) { return ApplyGroup(p, "direct", {"a.example"}, true); }},
    {"AddEgress", [](auto& p) { return AddEgress(p, "e", "127.0.0.1:1080"); }},
    {"RouteViaEgress", [](auto& p) { return RouteViaEgress(p, "e", "10.0.0.0/8"); }},
    {"RemoveEgress", [](auto& p) { return RemoveEgress(p, "e"); }},
    {"SetRouterMode", [](auto& p) { return SetRouterMode(p, {"10.0.0.0/8"}); }},
    {"SetUDPMode", [](auto& p) { return Dropped(SetUDPMode(p, "block")); }},
};

TEST(ConfigEditors, RefuseAFileThatIsNoMappingAndLeaveItAsItWas) {
  base::TempDir dir;
  const std::string path = dir.Join("config.yaml");
  for (const auto& editor : kEditors) {
    for (const std::string text : {"- a\n- b\n", "", "# only a comment\n"}) {
      SCOPED_TRACE(std::string(editor.name) + " on " + testing::PrintToString(text));
      ASSERT_TRUE(base::WriteFileAtomic(path, text));
      auto edited = editor.edit(path);
      ASSERT_FALSE(edited);
      EXPECT_EQ(edited.error().message(), "the config " + path + " is not a YAML mapping");
      EXPECT_EQ(base::ReadFile(path).value(), text);
    }
  }
}

// Every editor replaces a configuration path that is a symbolic link with the edited file and
// leaves what the link pointed at as it was.
TEST(ConfigEditors, ReplaceASymbolicLinkInsteadOfWritingThroughIt) {
  base::TempDir dir;
  const std::string path = dir.Join("config.yaml");
  const std::string target = dir.Join("elsewhere.yaml");
  // A file every editor of the table changes: servers "a" and "c" (current), the egress "e".
  ASSERT_TRUE(base::WriteFileAtomic(path, "servers:\n  - name: a\n    link: trojan://pw@a1.example:443\n"
                                          "  - name: c\n    link: trojan://pw@c.example:443\ncurrent: c\n"));
  ASSERT_TRUE(AddEgress(path, "e", "127.0.0.1:1081"));
  const std::string listed = base::ReadFile(path).value();
  const std::string legacy = "server: trojan://pw@old.example:443\nglobal: true\n";
  for (const auto& editor : kEditors) {
    SCOPED_TRACE(editor.name);
    const std::string original = std::string_view(editor.name) == "MigrateLegacyServer" ? legacy : listed;
    std::filesystem::remove(path);
    ASSERT_TRUE(base::WriteFileAtomic(target, original));
    std::filesystem::create_symlink(target, path);
    auto edited = editor.edit(path);
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_NE(base::ReadFile(path).value(), original) << "the edit changed nothing";
    EXPECT_EQ(base::ReadFile(target).value(), original) << "written through the link";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
}

}  // namespace
}  // namespace trelm::setup
