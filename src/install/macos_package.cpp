/*
 * Turns a gzip-compressed tar held in memory into a map of the app bundle's files, then fills a
 * package with the two programs, the parsed release metadata and the map. Entries are handled in
 * one pass: each is checked, its size is counted against a limit, and it is kept if it lies in the
 * bundle directory of the requested architecture. Required files are looked for after the archive
 * has ended. Extraction compares neither digests nor platform; VerifyAssets does so as a separate
 * call on the finished package, before its programs are put to use.
 */
#include "install/macos_package.h"

#include <array>
#include <optional>

#include "base/quote.h"
#include "install/gzip_stream.h"
#include "install/tar_stream.h"

namespace trelm::install {
namespace {

// Relative to the bundle directory, the same form as the keys of the map. Each must be present and
// not empty.
constexpr std::array<std::string_view, 5> kRequiredMacOSAppFiles = {
    "Contents/MacOS/TrelmMenu", "Contents/Info.plist", "Contents/Resources/trelm-cli",
    "Contents/Resources/trelm-bridge", "Contents/Resources/release.json"};

base::Error packageTooLarge() { return base::Error("macOS package is too large"); }

std::string quotedEntry(std::string_view name) { return base::Quote(base::CutForMessage(name)); }

// A bound of the stream or of a header is the package's size limit, whatever the step.
base::Error packageReadFailure(const base::Error& cause, std::string_view step) {
  if (base::Is(cause, ErrGzipStreamTooLong) || base::Is(cause, ErrTarHeaderTooLarge)) return packageTooLarge();
  return base::Errorf("{}: {}", step, cause);
}

// Looks at the last path component alone: "Contents/._Info.plist" matches, "._dir/file" does not.
// macOS archivers put extended attributes into such companion files.
bool appleDoubleCompanion(std::string_view name) {
  const auto slash = name.rfind('/');
  return name.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with("._");
}

// The state carried across the entries of one archive; tar is borrowed and must outlive it. The
// running total never exceeds the limit, so "limit - total" cannot wrap around.
struct packageBundleReader {
  tarStream& tar;
  std::string prefix;
  std::uint64_t limit;
  std::uint64_t total = 0;
  std::map<std::string, std::string> app;

  // One entry; the bundle map keeps it when it is a bundle file.
  base::Status Take(const tarEntry& entry) {
    // The path check comes first, so a bad name is refused even on a directory or on a file
    // outside the bundle.
    if (auto valid = validateMacOSPackagePath(entry.name); !valid) return valid;
    if (entry.kind == tarKind::kDirectory) return base::Ok();
    // Links and special files are refused wherever they lie in the archive, not just inside the
    // bundle.
    if (entry.kind != tarKind::kRegular) {
      return base::Fail(base::Errorf("macOS package contains non-regular file {}", quotedEntry(entry.name)));
    }
    // Comparing with the room left avoids an overflow in total plus size. With a limit of 100 and
    // a total of 90, a file of 10 passes and one of 11 is refused, before its content is read.
    if (entry.size < 0 || static_cast<std::uint64_t>(entry.size) > limit - total) {
      return base::Fail(packageTooLarge());
    }
    total += static_cast<std::uint64_t>(entry.size);
    // Files skipped here are already in the total, so content outside the bundle uses up the limit
    // too.
    if (!entry.name.starts_with(prefix) || appleDoubleCompanion(entry.name)) return base::Ok();
    const std::string key = entry.name.substr(prefix.size());
    // Without this check, emplace would silently keep the first copy and ignore the second.
    if (app.contains(key)) {
      return base::Fail(base::Errorf("macOS package has duplicate file {}", quotedEntry(entry.name)));
    }
    auto content = tar.ReadContent();
    if (!content) {
      return base::Fail(packageReadFailure(content.error(), fmt::format("read macOS package file {}", quotedEntry(entry.name))));
    }
    if (content->size() != static_cast<std::uint64_t>(entry.size)) {
      return base::Fail(base::Errorf("macOS package file {} is truncated", quotedEntry(entry.name)));
    }
    app.emplace(key, std::move(*content));
    return base::Ok();
  }
};

base::Result<MacOSPackage> assemblePackage(std::map<std::string, std::string> app) {
  for (auto required : kRequiredMacOSAppFiles) {
    auto found = app.find(std::string(required));
    if (found == app.end() || found->second.empty()) {
      return base::Fail(base::Errorf("macOS package missing required file {}", base::Quote(required)));
    }
  }
  // The lookups with at cannot throw, because the loop above has found each key used here.
  auto info = release::Parse(app.at("Contents/Resources/release.json"));
  if (!info) return base::Fail(base::Errorf("parse macOS release metadata: {}", info.error()));
  // These fields are filled while the map still has its entries. Moving it into App first would
  // leave nothing for the lookups to find.
  MacOSPackage package{.CLI = app.at("Contents/Resources/trelm-cli"),
                       .Bridge = app.at("Contents/Resources/trelm-bridge"),
                       .Release = std::move(*info),
                       .App = {}};
  package.App = std::move(app);
  return package;
}

}  // namespace

namespace detail {

base::Result<MacOSPackage> extractMacOSPackage(std::string_view data, std::string_view arch,
                                               const packageLimits& limits) {
  // The unpacked stream may be larger than the files alone, since tar adds headers and padding.
  // The reader applies the tighter limit to the file sizes.
  auto gzip = gzipStream::Open(data, limits.files + limits.header_room);
  if (!gzip) return base::Fail(base::Errorf("read macOS package gzip: {}", gzip.error()));
  tarStream tar(*gzip);
  // For "arm64" the prefix is "trelm-macos-arm64/Trelm.app/", and an entry "Contents/Info.plist"
  // below it is stored under that short key. The final slash keeps a sibling such as
  // "Trelm.app.old" out.
  packageBundleReader reader{.tar = tar,
                      .prefix = "trelm-macos-" + std::string(arch) + "/Trelm.app/",
                      .limit = limits.files,
                      .app = {}};
  while (true) {
    auto entry = tar.Next();
    if (!entry) return base::Fail(packageReadFailure(entry.error(), "read macOS package tar"));
    // A result without an entry is the end of the archive, unlike the failure handled above.
    if (!*entry) break;
    if (auto taken = reader.Take(**entry); !taken) return base::Fail(taken.error());
  }
  return assemblePackage(std::move(reader.app));
}

}  // namespace detail

base::Result<MacOSPackage> ExtractMacOSPackage(std::string_view data, std::string_view arch) {
  return detail::extractMacOSPackage(data, arch, {});
}

namespace {

// The headers an executable of this platform begins with: 64-bit Mach-O (either byte order),
// a universal Mach-O, and ELF, the format of the Linux build that stands in for the Mac.
bool executableHeader(std::string_view bytes) {
  // The last literal is split because E is a hex digit and would otherwise be read as part of the
  // escape before it.
  constexpr std::string_view kHeaders[] = {"\xcf\xfa\xed\xfe", "\xfe\xed\xfa\xcf", "\xca\xfe\xba\xbe", "\x7f" "ELF"};
  for (std::string_view header : kHeaders) {
    if (bytes.starts_with(header)) return true;
  }
  return false;
}

}  // namespace

base::Status VerifyAssets(const MacOSPackage& package, std::string_view goos, std::string_view goarch) {
  if (auto platform = release::MatchesPlatform(package.Release, goos, goarch); !platform) return platform;
  if (auto cli = release::VerifyAsset(package.Release, "trelm-cli", package.CLI); !cli) return cli;
  if (auto bridge = release::VerifyAsset(package.Release, "trelm-bridge", package.Bridge); !bridge) return bridge;
  // A digest proves the bytes are the release's, not that they can run: text in place of a
  // program would leave every later trelm command and Guardian start failing.
  for (const auto& [name, bytes] : {std::pair{"trelm-cli", &package.CLI}, std::pair{"trelm-bridge", &package.Bridge}}) {
    // Content shorter than a header matches none of them, so an empty program is refused as well.
    if (!executableHeader(*bytes)) {
      return base::Fail(base::Errorf("the package's {} is not a program, so nothing was replaced", name));
    }
  }
  return base::Ok();
}

}  // namespace trelm::install
