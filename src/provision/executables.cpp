/*
 * Provides a usable path to a proxy-core executable from the first source that is set: a local
 * override, bytes carried in the program, or a download. EnsureSingbox and EnsureBrook pass a Core
 * description to the shared Ensure, which compares a marker file with the wanted key and installs
 * again when they differ. An override is returned where it lies, while the other sources end up in
 * the data directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "provision/download.h"
#include "provision/provision.h"
#include "provision/write.h"
#include "provision/zip.h"

namespace trelm::provision {

namespace {

// Markers are a few dozen bytes; anything longer is not one of ours.
constexpr std::size_t kMaxMarkerBytes = 4096;

struct Core {
  std::string_view name;
  // Only sing-box comes as a release archive.
  bool zipped_releases;
  std::string_view sha256_field;
  std::string_view version_marker;
  std::string_view source_marker;
};

constexpr Core kSingbox{"sing-box", true, "singbox_sha256", ".singbox-version", ".singbox-src"};
constexpr Core kBrook{"brook", false, "brook_sha256", ".brook-version", ".brook-src"};

// stat follows symbolic links, so a link whose target is gone counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Content must match to the byte, and a missing or unreadable marker counts as no match, which
// leads to a new install.
bool MarkerHolds(const std::string& path, std::string_view key) {
  auto content = base::ReadFileLimited(path, kMaxMarkerBytes);
  return content && *content == key;
}

base::Status CheckOverride(const Core& core, const std::string& path, const Environment& env) {
  auto refuse = [&](base::Error cause) {
    return base::Fail(base::Errorf("指定的 {} 路径不可用 {}: {}", core.name, base::Quote(path), cause));
  };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return refuse(base::PathError("stat", path, errno));
  // With no running_as_root function set, the stricter root rules apply.
  bool as_root = !env.running_as_root || env.running_as_root();
  // A process running as root would execute this file with full rights, so no other user may be
  // able to replace its content: root's 0755 passes, while 0775 fails on the group write bit and
  // any other owner fails outright.
  if (as_root && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    return refuse(base::Errorf("{}(属主 uid {},权限 {:04o})", base::Error(ErrUnsafeOverride),
                               st.st_uid, st.st_mode & 07777));
  }
  return base::Ok();
}

base::Result<std::string> Download(const Core& core, const std::string& url,
                                   const ExecutableSource& source, const Environment& env) {
  auto body = detail::DownloadBinary(url, source.sha256, std::string(core.name),
                                     env.download_timeout);
  // The digest was checked on the body as downloaded, so for a zip it is the archive's digest, not
  // that of the executable inside.
  if (!body || !core.zipped_releases || !base::ToLower(url).ends_with(".zip")) return body;
  auto executable =
      detail::ExtractZipEntry(*body, env.os == "windows" ? "sing-box.exe" : "sing-box");
  if (!executable) return base::Fail(base::Errorf("解压 sing-box: {}", executable.error()));
  return executable;
}

// Writes the executable, then its marker; a marker that cannot be written only costs a
// rewrite at the next start.
base::Result<std::string> Install(const std::string& target, std::string_view bytes,
                                  const std::string& marker, const std::string& key,
                                  const Environment& env) {
  // The order matters: stopping between the two writes leaves an old marker and so a repeat
  // install, whereas the reverse order could leave a new marker vouching for an old executable.
  if (auto written = detail::AtomicWrite(target, bytes, 0755, env.free_space); !written) {
    return base::Fail(written.error());
  }
  (void)detail::AtomicWrite(marker, key, 0644, env.free_space);
  return target;
}

base::Result<std::string> Ensure(const Core& core, const ExecutableSource& source,
                                 const Environment& env) {
  if (!source.override_path.empty()) {
    if (auto usable = CheckOverride(core, source.override_path, env); !usable) {
      return base::Fail(usable.error());
    }
    return source.override_path;
  }
  if (auto made = base::MkdirAll(source.data_dir, 0755); !made) return base::Fail(made.error());
  std::string target = source.data_dir + "/" + std::string(core.name);

  if (!source.carried.empty()) {
    // The key looks like "1.14.3:" plus 12 hex digits, so different bytes under an unchanged
    // version are still installed.
    std::string key = source.carried_version + ":" + base::Sha256Hex(source.carried).substr(0, 12);
    std::string marker = source.data_dir + "/" + std::string(core.version_marker);
    if (MarkerHolds(marker, key) && Exists(target)) return target;
    return Install(target, source.carried, marker, key, env);
  }

  std::string url = source.download_url;
  if (url.empty()) {
    auto fallback = detail::DefaultDownloadURL(core.name, source.carried_version, env.os, env.arch);
    if (!fallback) return base::Fail(fallback.error());
    url = std::move(*fallback);
  }
  // Comes before the marker check, since an empty marker file would otherwise match an empty
  // digest.
  if (source.sha256.empty()) {
    return base::Fail(base::Errorf("拒绝下载 {}: 未配置 {},无法校验下载的文件", core.name,
                                   core.sha256_field));
  }
  std::string marker = source.data_dir + "/" + std::string(core.source_marker);
  // The key is the digest alone, so changing just the address does not cause a new download.
  if (MarkerHolds(marker, source.sha256) && Exists(target)) return target;
  auto executable = Download(core, url, source, env);
  if (!executable) return base::Fail(executable.error());
  return Install(target, *executable, marker, source.sha256, env);
}

}  // namespace

std::string MissingCoreSentence(std::string_view link_kind, std::string_view core) {
  // Any core name other than "sing-box" gets brook's build option and settings.
  const bool singbox = core == "sing-box";
  return fmt::format(
      "this {} link is carried by the {} proxy core, and this build of trelm carries none. Add "
      "one: build trelm with -D{}=<path to a {} executable>, or name a local one in the "
      "configuration ({}: <path>), or a download of it ({}_url and {}_sha256)",
      link_kind, core, singbox ? "TRELM_SINGBOX_BIN" : "TRELM_BROOK_BIN", core,
      singbox ? "singbox_bin" : "brook", singbox ? "singbox" : "brook",
      singbox ? "singbox" : "brook");
}

// Uses the effective user, so a setuid-root program counts as root even when an ordinary user
// starts it.
bool RunningAsRoot() { return ::geteuid() == 0; }

base::Result<std::string> EnsureSingbox(const ExecutableSource& source, const Environment& env) {
  return Ensure(kSingbox, source, env);
}

base::Result<std::string> EnsureBrook(const ExecutableSource& source, const Environment& env) {
  return Ensure(kBrook, source, env);
}

}  // namespace trelm::provision
