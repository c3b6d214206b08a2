#include "launchctl.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::standin {
namespace {

constexpr const char* kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.orvane.trelm</string>
	<key>ProgramArguments</key>
	<array>
		<string>/bin/sleep</string>
		<string>300</string>
	</array>
	<key>KeepAlive</key>
	<true/>
</dict>
</plist>
)";

TEST(LaunchdPlist, ReadsTheLabelAndProgram) {
  auto job = ParseLaunchdPlist(kPlist);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->label, "com.orvane.trelm");
  EXPECT_EQ(job->program, (std::vector<std::string>{"/bin/sleep", "300"}));
  EXPECT_FALSE(ParseLaunchdPlist("<plist><dict></dict></plist>"));
}

bool Runs(long pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return stat && stat->find(") Z") == std::string::npos;
}

TEST(Launchctl, BootstrapStartsARealProcessThatBootoutStops) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("launchctl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("TRELM_STANDIN_STATE_DIR", dir.c_str(), 1);
  std::ofstream(dir / "legacy.plist") << kPlist;

  EXPECT_EQ(Launchctl({"print", "system/com.orvane.trelm"}), 113);
  ASSERT_EQ(Launchctl({"bootstrap", "system", (dir / "legacy.plist").string()}), 0);
  EXPECT_EQ(Launchctl({"bootstrap", "system", (dir / "legacy.plist").string()}), 5) << "already loaded";
  EXPECT_EQ(Launchctl({"print", "system/com.orvane.trelm"}), 0);
  auto record = base::ReadFile((dir / "launchd" / "com.orvane.trelm.json").string());
  ASSERT_TRUE(record);
  const long pid = std::stol(record->substr(record->find("\"pid\":") + 6));
  EXPECT_TRUE(Runs(pid));

  EXPECT_EQ(Launchctl({"bootout", "system/com.orvane.trelm"}), 0);
  for (int i = 0; i < 200 && Runs(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Runs(pid));
  EXPECT_EQ(Launchctl({"print", "system/com.orvane.trelm"}), 113);
  EXPECT_EQ(Launchctl({"bootout", "system/com.orvane.trelm"}), 3);
  EXPECT_EQ(Launchctl({"kickstart", "com.orvane.trelm"}), 64);
  ::unsetenv("TRELM_STANDIN_STATE_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trelm::standin
