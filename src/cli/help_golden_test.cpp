// The help of the whole tree, byte for byte: the application's help (categories and their
// order) and every command's and subcommand's own help (usage, arguments, category, flags
// with their defaults), each kept as a file under testdata/help. TRELM_UPDATE_GOLDENS=1
// rewrites the files from the tree, for a change that is meant.
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/file.h"
#include "cli/tree.h"
#include "trelm_test_paths.h"

namespace trelm::cli {
namespace {

const std::string kGoldenDir = std::string(TRELM_SOURCE_DIR) + "/src/cli/testdata/help";

struct HelpCase {
  std::string file;
  std::string text;
};

void collect(const App& app, std::vector<const Command*>& path,
             const std::vector<Command>& commands, std::vector<HelpCase>& out) {
  for (const auto& command : commands) {
    path.push_back(&command);
    std::string file = "trelm";
    for (const Command* step : path) file += "_" + step->word;
    out.push_back({file + ".txt", CommandHelp(app, path)});
    collect(app, path, command.subcommands, out);
    path.pop_back();
  }
}

std::vector<HelpCase> helpCases() {
  const App app = New();
  std::vector<HelpCase> cases{{"trelm.txt", AppHelp(app)}};
  std::vector<const Command*> path;
  collect(app, path, app.commands, cases);
  return cases;
}

TEST(HelpGolden, EveryHelpTextMatchesItsFile) {
  const auto cases = helpCases();
  const bool update = std::getenv("TRELM_UPDATE_GOLDENS") != nullptr;
  std::set<std::string> expected_files;
  for (const auto& c : cases) {
    expected_files.insert(c.file);
    const std::string path = kGoldenDir + "/" + c.file;
    if (update) {
      ASSERT_TRUE(base::WriteFileAtomic(path, c.text));
      continue;
    }
    auto golden = base::ReadFile(path);
    ASSERT_TRUE(golden) << path << ": " << golden.error().message();
    EXPECT_EQ(c.text, *golden) << c.file;
  }
  // A golden without a command is a command that went missing from the tree.
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(kGoldenDir)) {
    files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(files, expected_files);
}

TEST(HelpGolden, TheTreeHasTheFortyFourCommands) {
  EXPECT_EQ(New().commands.size(), 44u);
}

}  // namespace
}  // namespace trelm::cli
