/*
 * Runs the package reader, the path and mode rules and the asset check against archives built from
 * a bundle in a temporary folder. The fixture writes that bundle first; a test then describes the
 * entries in a packageSpec, turns it into archive bytes and compares the package or the error
 * text. Tests with several archives collect their specs, pass them to writePackages together and
 * pair packages with rows by index, so both lists must keep the same order. Error texts are
 * compared literally, so rewording one in the reader breaks rows here.
 */
#include "install/macos_package.h"

#include <gtest/gtest.h>

#include "base/compress.h"
#include "base/crypto.h"
#include "base/quote.h"
#include "base/file.h"
#include "install/package_fixture_test.h"

namespace trelm::install {
namespace {

using nlohmann::json;

TEST(ValidateMacOSPackagePath, JudgesEachNameWithoutOneTrailingSlash) {
  struct row {
    std::string name;
    bool ok;
  };
  // Only whole elements are judged, so "a..b/..c" passes while "a/../b" does not. One trailing
  // slash is dropped first: "Trelm.app/" becomes "Trelm.app", "/" becomes empty and is refused,
  // and "x//" still ends in an empty element. The NUL row gives its length, 3, because a plain
  // literal would stop at "a".
  const std::vector<row> rows = {
      {"trelm-macos-amd64/Trelm.app/Contents/Info.plist", true},
      {"Trelm.app/", true},
      {".", true},
      {"a..b/..c", true},
      {"/abs", false},
      {"a\\b", false},
      {"a//b", false},
      {"./x", false},
      {"a/./b", false},
      {"a/../b", false},
      {"../x", false},
      {"..", false},
      {"", false},
      {"/", false},
      {"x//", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\x7f", false},
  };
  for (const auto& [name, ok] : rows) {
    auto got = validateMacOSPackagePath(name);
    EXPECT_EQ(got.has_value(), ok) << base::Quote(name);
    if (!ok && !got) {
      // The message quotes the name as it was passed in, with any trailing slash, not the
      // shortened form that was judged.
      EXPECT_EQ(got.error().message(), "macOS package contains unsafe path " + base::Quote(name));
    }
  }
}

TEST(MacOSAppFileMode, MarksTheThreeExecutables) {
  EXPECT_EQ(MacOSAppFileMode("Contents/MacOS/TrelmMenu"), 0755u);
  EXPECT_EQ(MacOSAppFileMode("Contents/Resources/trelm-cli"), 0755u);
  EXPECT_EQ(MacOSAppFileMode("Contents/Resources/trelm-bridge"), 0755u);
  EXPECT_EQ(MacOSAppFileMode("Contents/Resources/release.json"), 0644u);
  // Paths are matched exactly, so a trailing slash is enough to lose the executable mode.
  EXPECT_EQ(MacOSAppFileMode("Contents/MacOS/TrelmMenu/"), 0644u);
}

class ExtractMacOSPackageTest : public ::testing::Test {
 protected:
  // The bundle has to be on disk before a test body runs, because specs refer to its files by path
  // and BundleBytes reads them back.
  void SetUp() override { bundle.Write(dir.Join("Trelm.app")); }

  base::Result<MacOSPackage> Extract(const packageSpec& spec, std::string_view arch = "amd64") {
    return ExtractMacOSPackage(spec.Write(dir), arch);
  }
  std::string Fails(std::string_view package) {
    auto got = ExtractMacOSPackage(package, "amd64");
    EXPECT_FALSE(got);
    // An unexpected success returns an empty string, so the caller's comparison with the expected
    // message fails too and prints its own row label.
    return got ? std::string() : got.error().message();
  }
  // The sum of the bundle's regular files.
  std::int64_t BundleBytes() const {
    std::int64_t total = 0;
    for (const auto& file : kBundleFiles) total += static_cast<std::int64_t>(base::ReadFile(bundle.path + "/" + file)->size());
    return total;
  }

  base::TempDir dir;
  testBundle bundle;
};

// The same entries go through three tar header formats. Besides the bundle they hold folders, "."
// itself, a file outside the bundle, a "._" companion and two "afile" entries. Of those two, the
// name with a trailing slash must be taken as a folder and the one without it as a regular file.
TEST_F(ExtractMacOSPackageTest, ReadsTheBundleInEveryHeaderForm) {
  // 19 + 180 = 199 bytes before the package prefix. A ustar header can split a name only at a
  // slash and has 100 bytes for the last part, so the 180-byte element fits only the pax and gnu
  // forms.
  const std::string long_name = "Contents/Resources/" + std::string(180, 'n');
  const std::vector<std::string> formats = {"pax", "gnu", "ustar"};
  std::vector<packageSpec> specs;
  for (const auto& format : formats) {
    packageSpec spec;
    spec.format = format;
    spec.Add({{"name", "trelm-macos-amd64/"}, {"type", "dir"}})
        .Add({{"name", "."}, {"type", "dir"}})
        .Bundle(bundle)
        .Add({{"name", "trelm-macos-amd64/guardian-update.json"}, {"data", "{}"}})
        .Add({{"name", "trelm-macos-amd64/Trelm.app/Contents/._Info.plist"}, {"data", "apple double"}})
        .Add({{"name", "trelm-macos-amd64/Trelm.app/Contents/Resources/"}, {"type", "afile"}})
        .Add({{"name", "trelm-macos-amd64/Trelm.app/Contents/Resources/old"}, {"type", "afile"}, {"data", "A"}});
    if (format != "ustar") spec.Add({{"name", packageSpec::Prefix() + long_name}, {"data", "long"}});
    specs.push_back(spec);
  }
  const auto packages = writePackages(dir, specs);
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const std::string& format = formats[i];
    auto got = ExtractMacOSPackage(packages[i], "amd64");
    ASSERT_TRUE(got) << format << ": " << got.error().message();
    EXPECT_EQ(got->CLI, bundle.cli);
    EXPECT_EQ(got->Bridge, bundle.bridge);
    EXPECT_EQ(got->Release.Version, bundle.version);
    EXPECT_EQ(got->App.at("Contents/Resources/old"), "A");
    EXPECT_FALSE(got->App.contains("Contents/._Info.plist"));
    EXPECT_FALSE(got->App.contains("Contents/Resources/"));
    // "old" adds one file to the bundle's own, and the long name a second one outside ustar.
    // Folders, the companion and guardian-update.json must add nothing.
    EXPECT_EQ(got->App.size(), kBundleFiles.size() + (format == "ustar" ? 1 : 2));
    if (format != "ustar") {
      EXPECT_EQ(got->App.at(long_name), "long");
    }
    EXPECT_TRUE(VerifyAssets(*got, "darwin", "amd64"));
  }
}

// Each kind of entry is tried inside the bundle and outside it, since the type is refused even
// where the reader would otherwise ignore the entry.
TEST_F(ExtractMacOSPackageTest, RefusesEntriesThatAreNotFilesOrFolders) {
  const std::string inside = packageSpec::Prefix() + "Contents/x";
  const std::vector<json> rows = {
      {{"name", inside}, {"type", "symlink"}, {"link", "/etc/passwd"}},
      {{"name", "outside"}, {"type", "symlink"}, {"link", "Trelm.app"}},
      {{"name", inside}, {"type", "hardlink"}, {"link", packageSpec::Prefix() + "Contents/Info.plist"}},
      {{"name", "outside"}, {"type", "hardlink"}, {"link", "elsewhere"}},
      {{"name", inside}, {"type", "chr"}},
      {{"name", "outside"}, {"type", "chr"}},
      {{"name", inside}, {"type", "fifo"}},
      {{"name", "outside"}, {"type", "fifo"}},
  };
  std::vector<packageSpec> specs;
  // The entry follows a complete bundle, so a missing required file cannot be what causes the
  // refusal.
  for (const auto& entry : rows) specs.push_back(packageSpec().Bundle(bundle).Add(entry));
  const auto packages = writePackages(dir, specs);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(Fails(packages[i]), "macOS package contains non-regular file " + base::Quote(rows[i]["name"].get<std::string>()))
        << rows[i].dump();
  }
}

TEST_F(ExtractMacOSPackageTest, RefusesWhatTheArchiveMustNotHold) {
  struct row {
    std::string what;
    json entry;
    std::string message;
  };
  const std::string info = packageSpec::Prefix() + "Contents/Info.plist";
  // A second Info.plist is an error, neither merged nor allowed to replace the first. The NUL name
  // travels in a pax "path" record because a plain header name ends at its first NUL. The last two
  // rows go past the size bounds: 4,097 bytes of name, and 70 KiB of extended header.
  const std::vector<row> rows = {
      {"a duplicate bundle file", {{"name", info}, {"data", "again"}},
       "macOS package has duplicate file " + base::Quote(info)},
      {"an unsafe name", {{"name", "trelm-macos-amd64/../x"}, {"data", "x"}},
       "macOS package contains unsafe path \"trelm-macos-amd64/../x\""},
      {"an unsafe folder name", {{"name", "/abs/"}, {"type", "dir"}},
       "macOS package contains unsafe path \"/abs/\""},
      {"a control character", {{"name", packageSpec::Prefix() + "a\tb"}, {"data", "x"}},
       "macOS package contains unsafe path " + base::Quote(packageSpec::Prefix() + "a\tb")},
      {"a NUL in a long name", {{"name", "x"}, {"data", "x"}, {"pax", {{"path", std::string("a\0b", 3)}}}},
       "macOS package contains unsafe path \"a\\x00b\""},
      {"a name over its bound", {{"name", std::string(4097, 'n')}, {"data", "x"}}, "macOS package is too large"},
      {"extended headers over their bound",
       {{"name", "x"}, {"data", "x"}, {"pax", {{"comment", std::string(70 * 1024, 'c')}}}},
       "macOS package is too large"},
  };
  std::vector<packageSpec> specs;
  for (const auto& r : rows) specs.push_back(packageSpec().Bundle(bundle).Add(r.entry));
  const auto packages = writePackages(dir, specs);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(Fails(packages[i]), rows[i].message) << rows[i].what;
}

// Counterpart of the two size rows above. A name of 4,096 bytes is the last length accepted, as
// 4,097 is refused. The extended header limit is only bracketed, between a 63 KiB and a 70 KiB
// comment, because a pax record also spends bytes on its length and key.
TEST_F(ExtractMacOSPackageTest, TakesNamesAndExtendedHeadersUpToTheirBounds) {
  packageSpec spec;
  spec.Bundle(bundle)
      .Add({{"name", std::string(4096, 'n')}, {"data", "x"}})
      .Add({{"name", "y"}, {"data", "y"}, {"pax", {{"comment", std::string(63 * 1024, 'c')}}}});
  auto got = Extract(spec);
  EXPECT_TRUE(got) << got.error().message();
}

TEST_F(ExtractMacOSPackageTest, NamesTheFirstMissingOrEmptyRequiredFile) {
  struct row {
    std::string what;
    std::string dropped;
    std::string emptied;
    std::string arch;
    std::string missing;
  };
  // An empty file counts as missing. The third row has two defects, no TrelmMenu and an empty
  // release.json, and must report the one checked first. The last row builds the archive under the
  // arm64 prefix while Fails asks for amd64, so no entry belongs to the bundle and the first
  // required file is named.
  const std::vector<row> rows = {
      {"zero-length Info.plist", "", "Contents/Info.plist", "amd64", "Contents/Info.plist"},
      {"no launcher", "Contents/Resources/trelm-bridge", "", "amd64", "Contents/Resources/trelm-bridge"},
      {"no menu, first checked", "Contents/MacOS/TrelmMenu", "Contents/Resources/release.json", "amd64",
       "Contents/MacOS/TrelmMenu"},
      {"another architecture", "", "", "arm64", "Contents/MacOS/TrelmMenu"},
  };
  std::vector<packageSpec> specs;
  for (const auto& r : rows) {
    packageSpec spec;
    for (const auto& file : kBundleFiles) {
      if (file == r.dropped) continue;
      json entry{{"name", packageSpec::Prefix(r.arch) + file}, {"from", bundle.path + "/" + file}};
      // The name stays in the archive with no content, unlike a dropped file, which has no entry
      // at all.
      if (file == r.emptied) entry = {{"name", packageSpec::Prefix(r.arch) + file}, {"data", ""}};
      spec.Add(entry);
    }
    specs.push_back(spec);
  }
  const auto packages = writePackages(dir, specs);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(Fails(packages[i]), "macOS package missing required file " + base::Quote(rows[i].missing)) << rows[i].what;
  }
}

TEST_F(ExtractMacOSPackageTest, RefusesAReleaseRecordItsReaderRefuses) {
  // The replacement is valid JSON and not empty, so it gets past the required-file check and is
  // refused for its content.
  ASSERT_TRUE(base::WriteFileAtomic(bundle.path + "/Contents/Resources/release.json", "{\"schema_version\": 1}"));
  packageSpec spec;
  spec.Bundle(bundle);
  const std::string message = Fails(spec.Write(dir));
  // Only the prefix is fixed here; the rest is the release reader's own wording.
  EXPECT_TRUE(message.starts_with("parse macOS release metadata: ")) << message;
}

TEST_F(ExtractMacOSPackageTest, CountsEveryRegularFileTowardTheLimit) {
  // The 3 bytes held back are the "abc" of the skipped companion, so bundle + room + 3 is exactly
  // 134,217,728 and must pass. The second row adds a byte to the filler, and the third has a
  // 4-byte companion, "abcd"; both reach 134,217,729 and must fail.
  const std::int64_t room = static_cast<std::int64_t>(kMaxMacOSPackageBytes) - BundleBytes() - 3;
  struct row {
    std::string what;
    std::int64_t outside;
    std::string skipped_name;
    bool ok;
  };
  // The companion file is skipped but counted; the outside file is never read but counted.
  const std::vector<row> rows = {
      {"exactly the limit", room, packageSpec::Prefix() + "._x", true},
      {"one byte more outside the bundle", room + 1, packageSpec::Prefix() + "._x", false},
      {"one byte more in a skipped companion", room, packageSpec::Prefix() + "Contents/._big", false},
  };
  std::vector<packageSpec> specs;
  for (const auto& r : rows) {
    specs.push_back(packageSpec()
                        .Bundle(bundle)
                        .Add({{"name", "trelm-macos-amd64/filler"}, {"zeros", r.outside}})
                        .Add({{"name", r.skipped_name}, {"data", r.skipped_name.ends_with("._x") ? "abc" : "abcd"}}));
  }
  const auto packages = writePackages(dir, specs);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    auto got = ExtractMacOSPackage(packages[i], "amd64");
    EXPECT_EQ(got.has_value(), r.ok) << r.what << (got ? "" : ": " + got.error().message());
    if (!r.ok && !got) {
      EXPECT_EQ(got.error().message(), "macOS package is too large") << r.what;
    }
  }
}

TEST_F(ExtractMacOSPackageTest, HasNoLimitOnTheNumberOfEntries) {
  packageSpec spec;
  spec.Bundle(bundle);
  // At one 512-byte header each, 100,000 empty files take 51,200,000 bytes, which stays under the
  // 67,108,864 bytes of header room. A much higher count would fail on that bound instead.
  for (int i = 0; i < 100'000; ++i) spec.Add({{"name", "empty/" + std::to_string(i)}, {"data", ""}});
  auto got = Extract(spec);
  ASSERT_TRUE(got) << got.error().message();
  // The extra files lie outside the bundle, so they are read past and not kept.
  EXPECT_EQ(got->App.size(), kBundleFiles.size());
}

TEST_F(ExtractMacOSPackageTest, FailsOnDamagedStreams) {
  packageSpec spec;
  spec.Bundle(bundle);
  const std::string good = spec.Write(dir);
  struct row {
    std::string what;
    std::string data;
    std::string message;
  };
  // The rows fail in different layers: the first two in gzip, the last in tar. 700 bytes fill one
  // whole 512-byte block, so the last row is judged as a bad header and not as a short read.
  const std::vector<row> rows = {
      {"not gzip", "plain text, no gzip header", "read macOS package gzip: gzip: invalid header"},
      {"empty", "", "read macOS package gzip: unexpected EOF"},
      {"cut short", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"gzip of no tar", *base::GzipCompress(std::string(700, 'x')), "read macOS package tar: invalid tar header"},
  };
  for (const auto& [what, data, message] : rows) {
    auto got = ExtractMacOSPackage(data, "amd64");
    ASSERT_FALSE(got) << what;
    // Prefix and ending are checked apart because the cut-short row leaves open which layer
    // reports the early end.
    EXPECT_TRUE(got.error().message().starts_with("read macOS package ")) << what << ": " << got.error().message();
    EXPECT_TRUE(got.error().message().ends_with(message)) << what << ": " << got.error().message();
  }
}

TEST_F(ExtractMacOSPackageTest, BoundsWhatTheHeadersInflateTo) {
  packageSpec spec;
  spec.Bundle(bundle);
  for (int i = 0; i < 3000; ++i) spec.Add({{"name", "d" + std::to_string(i) + "/"}, {"type", "dir"}});
  const std::string data = spec.Write(dir);
  // Each folder entry is one header block: 3,000 of them need about 1.5 MB of room.
  auto tight = detail::extractMacOSPackage(data, "amd64", {.files = 64 << 10, .header_room = 1 << 20});
  // 3,000 headers of 512 bytes are 1,536,000 bytes, more than the 1,048,576 of header room and the
  // 65,536 for files together.
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().message(), "macOS package is too large");
  // The same archive passes once the header room is 4,194,304 bytes, which shows that the 64 KiB
  // for files was not what stopped it.
  EXPECT_TRUE(detail::extractMacOSPackage(data, "amd64", {.files = 64 << 10, .header_room = 4 << 20}));
}

TEST_F(ExtractMacOSPackageTest, VerifyAssetsNamesWhatDoesNotMatch) {
  packageSpec spec;
  spec.Bundle(bundle);
  auto package = Extract(spec);
  ASSERT_TRUE(package) << package.error().message();
  struct row {
    std::string what;
    std::function<void(MacOSPackage&)> change;
    std::string message;
  };
  // The platform row changes nothing in the package; it fails because the loop below asks for
  // linux.
  const std::vector<row> rows = {
      {"platform", [](MacOSPackage&) {}, "release platform \"darwin/amd64\" does not match \"linux/amd64\""},
      {"no asset", [](MacOSPackage& p) { p.Release.Assets.erase("trelm-bridge"); }, "release has no asset \"trelm-bridge\""},
      {"bad digest", [](MacOSPackage& p) { p.Release.Assets["trelm-cli"] = "zz"; }, "release asset \"trelm-cli\" digest invalid"},
      {"changed program", [](MacOSPackage& p) { p.Bridge += "!"; }, "release asset \"trelm-bridge\" digest mismatch"},
      // Text whose digest the release names is still no program.
      {"text for a program",
       [](MacOSPackage& p) {
         p.CLI = "echo trelm v0.5";
         // Without the recomputed digest this row would stop at the digest mismatch, as the
         // changed program does, and would not reach the program check.
         p.Release.Assets["trelm-cli"] = base::Sha256Hex(p.CLI);
       },
       "the package's trelm-cli is not a program, so nothing was replaced"},
      {"a script for the launcher",
       [](MacOSPackage& p) {
         p.Bridge = "#!/bin/sh\nexec /bin/true\n";
         p.Release.Assets["trelm-bridge"] = base::Sha256Hex(p.Bridge);
       },
       "the package's trelm-bridge is not a program, so nothing was replaced"},
  };
  for (const auto& [what, change, message] : rows) {
    // Each row alters its own copy, so an erased asset or changed program does not carry over to
    // the next.
    MacOSPackage copy = *package;
    change(copy);
    auto got = VerifyAssets(copy, what == "platform" ? "linux" : "darwin", "amd64");
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().message(), message) << what;
  }
}

}  // namespace
}  // namespace trelm::install
