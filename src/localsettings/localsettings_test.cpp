/*
 * Checks the settings file through real temporary directories: defaults, exact bytes, permissions
 * and refusal of broken content.
 */
#include "localsettings/localsettings.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::localsettings {
namespace {

// The marker text lets a comparison fail readably when the file cannot be read.
std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

TEST(LocalSettings, MissingFileMeansDefaults) {
  base::TempDir dir;
  auto settings = Load(dir.Join("settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->AutoUpdateOn());
  EXPECT_FALSE(settings->servers_auto_switch);
  EXPECT_EQ(Path(), "/var/lib/trelm/settings.json");
}

TEST(LocalSettings, UpdateWritesOnlySetKeysInOrderWithPrivateMode) {
  base::TempDir dir;
  // The "state" directory does not exist yet, so Update has to create it.
  std::string path = dir.Join("state/settings.json");
  ASSERT_TRUE(Update(path, [](Settings& s) { s.servers_auto_switch = true; }));
  EXPECT_EQ(Slurp(path), "{\n  \"servers_auto_switch\": true\n}");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(dir.Join("state").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);

  // An explicit true stays written; keys this record does not know are dropped.
  { std::ofstream(path) << R"({"future":1,"tunnel_probe":"legacy","servers_auto_switch":true})"; }
  // The file now holds an unknown key, which goes, and tunnel_probe, which this change does not
  // touch and which must survive.
  ASSERT_TRUE(Update(path, [](Settings& s) { s.auto_update = true; }));
  EXPECT_EQ(Slurp(path),
            "{\n  \"auto_update\": true,\n  \"servers_auto_switch\": true,\n  \"tunnel_probe\": \"legacy\"\n}");
  ASSERT_TRUE(Update(path, [](Settings& s) { s.auto_update = false; }));
  EXPECT_FALSE(Load(path)->AutoUpdateOn());
}

TEST(LocalSettings, BrokenFileFailsAndStaysUntouched) {
  base::TempDir dir;
  std::string path = dir.Join("settings.json");
  { std::ofstream(path) << "not json"; }
  // The stream above sits in its own block so that the text is flushed before this read.
  EXPECT_FALSE(Load(path));
  // The change is never applied, since loading fails first.
  EXPECT_FALSE(Update(path, [](Settings& s) { s.servers_auto_switch = true; }));
  EXPECT_EQ(Slurp(path), "not json");

  { std::ofstream(path) << R"({"servers_auto_switch":"yes"})"; }
  // A string where a boolean belongs is an error and is not converted.
  EXPECT_FALSE(Load(path));
}

}  // namespace
}  // namespace trelm::localsettings
